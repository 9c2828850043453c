/*
 * Pins the exact text that a Linux install generates for systemd, the desktop menu and polkit, so
 * a changed byte shows up as a failed test. The builders take paths and return strings, and most
 * tests compare those strings directly. Two tests go further: they write the text for an awkward
 * path into a temporary folder and hand it to systemd-analyze or desktop-file-validate, which must
 * be installed. Escaping differs between the formats and even between lines of one unit, so the
 * same path is expected in several spellings.
 */
#include "orvane/install/routine/linux/texts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/text/text.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine {
namespace {
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;
namespace fs = std::filesystem;

// The program folder ends up in WorkingDirectory and ExecStart, the data folder in WORKER_CONFIG.
// Plain paths must come out without quotes.
TEST(UnitText, GoldenText) {
    EXPECT_EQ(unit_text("/opt/orvane/app", "/var/lib/orvane"),
              "# Written by the Orvane installer; run the installer's repair to rewrite it.\n"
              "[Unit]\n"
              "Description=Orvane (audio capture and web server)\n"
              "After=network-online.target sound.target chrony.service chrony-wait.service\n"
              "Wants=network-online.target\n"
              "StartLimitIntervalSec=600\n"
              "StartLimitBurst=5\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "User=orvane\n"
              "SupplementaryGroups=audio\n"
              "WorkingDirectory=/opt/orvane/app\n"
              "Environment=WORKER_CONFIG=/var/lib/orvane/config.toml\n"
              "Environment=PYTHONUNBUFFERED=1\n"
              "MemoryMax=5G\n"
              "MemoryLow=1536M\n"
              "Restart=on-failure\n"
              "RestartSec=10\n"
              "ExecStart=/opt/orvane/app/orvane-core supervise\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

TEST(UnitText, AwkwardPathsAreEscapedForSystemd) {
    // systemd parses the three directives differently. WorkingDirectory takes the rest of the
    // line, so just the % is doubled. Environment splits at spaces, so the whole assignment is
    // quoted. ExecStart splits and unescapes words, so inner quotes and backslashes get a
    // backslash too.
    std::string unit = unit_text("/opt/my \"app\" $x %y\\z", "/var/lib/or vane");
    EXPECT_NE(unit.find("WorkingDirectory=/opt/my \"app\" $x %%y\\z\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Environment=\"WORKER_CONFIG=/var/lib/or vane/config.toml\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ExecStart=\"/opt/my \\\"app\\\" $x %%y\\\\z/orvane-core\" supervise\n"), std::string::npos)
        << unit;
    // A line break would end the directive and let the rest of the path be read as a new one, so
    // such a path is refused.
    EXPECT_THROW(unit_text("/opt/a\nb", "/d"), ValueError);
}

TEST(UnitText, PassesSystemdVerify) {
    // A missing tool fails the test instead of skipping it.
    ASSERT_EQ(std::system("command -v systemd-analyze >/dev/null 2>&1"), 0)
        << "systemd-analyze is missing (scripts/setup.sh installs systemd)";
    TempDir tmp;
    fs::path app = tmp / "my app $x %y";
    fs::create_directories(app);
    // The verifier looks for the ExecStart program on disk, so a stub with the execute bit must
    // exist at the path that systemd reads back after unescaping.
    write_file(app / "orvane-core", "#!/bin/sh\n");
    ::chmod((app / "orvane-core").c_str(), 0755);
    write_file(tmp / "orvane.service", unit_text(app, tmp / "data"));
    std::string cmd = "SYSTEMD_LOG_LEVEL=err systemd-analyze verify --man=no '" + (tmp / "orvane.service").string() +
                      "' > '" + (tmp / "out").string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::string out = read_file(tmp / "out");
    // Fatal parse errors fail; an account or target this machine lacks is only reported.
    EXPECT_EQ(out.find("Failed to parse"), std::string::npos) << out;
    EXPECT_EQ(out.find("Invalid"), std::string::npos) << out;
    EXPECT_EQ(out.find("not executable"), std::string::npos) << out;
    (void)rc;
}

// Two layers apply to a reserved character: quoting puts a backslash before it, then the desktop
// file's string rule doubles that backslash. So a quote ends up behind two backslashes, and one
// backslash becomes four. A % is doubled but does not by itself call for quotes.
TEST(QuoteExec, Table) {
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"/opt/orvane/app/orvane-core", "/opt/orvane/app/orvane-core"},
        {"/opt/my app/orvane-core", "\"/opt/my app/orvane-core\""},
        {"/opt/100%/core", "/opt/100%%/core"},
        {"/opt/100% x/core", "\"/opt/100%% x/core\""},
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
        {"/opt/$HOME", "\"/opt/\\\\$HOME\""},
        {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::_quote_exec(c.path), c.want) << c.path;
}

TEST(DesktopEntry, MenuAutostartAndUninstall) {
    std::string menu = desktop_entry("/opt/orvane/app/orvane-core", false);
    EXPECT_EQ(
        menu,
        "[Desktop Entry]\nType=Application\nName=Orvane\nComment=Open Orvane in the browser and show its tray "
        "icon\nExec=/opt/orvane/app/orvane-core tray --open-ui\nIcon=orvane\nTerminal=false\nCategories=Utility;\n");
    // An uninstaller path adds an Actions key and a second group. The key has to stand before the
    // new group header to belong to the main entry, which is why the result is the plain menu text
    // plus a tail.
    std::string with =
        desktop_entry("/opt/orvane/app/orvane-core", false, fs::path("/opt/orvane/uninstall/orvane-installer"));
    EXPECT_EQ(with, menu +
                        "Actions=Uninstall;\n\n[Desktop Action Uninstall]\nName=Uninstall Orvane\nExec="
                        "/opt/orvane/uninstall/orvane-installer --action uninstall\nIcon=orvane\n");
    // The autostart entry ignores the uninstaller path: /x appears nowhere in the result.
    std::string tray = desktop_entry("/opt/orvane/app/orvane-core", true, fs::path("/x"));
    EXPECT_EQ(tray,
              "[Desktop Entry]\nType=Application\nName=Orvane tray\nComment=Orvane service status and control\n"
              "Exec=/opt/orvane/app/orvane-core tray\nIcon=orvane\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(uninstall_desktop_entry("/opt/orvane/uninstall/orvane-installer"),
              "[Desktop Entry]\nType=Application\nName=Uninstall Orvane\nComment=Remove Orvane from this computer\n"
              "Exec=/opt/orvane/uninstall/orvane-installer --action uninstall\nIcon=orvane\nTerminal=false\n"
              "Categories=System;Settings;\n");
    // The entries of an install name its program folder, so their uninstall removes that install.
    const std::string with_dir =
        desktop_entry("/srv/ov/app/orvane-core", false, fs::path("/srv/ov/orvane-installer"), fs::path("/srv/my ov"));
    // The folder with a space is quoted as a word of its own, while the plain installer path
    // beside it stays bare.
    EXPECT_NE(with_dir.find("\nExec=/srv/ov/orvane-installer --action uninstall --install-dir \"/srv/my ov\"\n"),
              std::string::npos)
        << with_dir;
    EXPECT_EQ(uninstall_desktop_entry("/srv/ov/orvane-installer", fs::path("/srv/ov")),
              "[Desktop Entry]\nType=Application\nName=Uninstall Orvane\nComment=Remove Orvane from this computer\n"
              "Exec=/srv/ov/orvane-installer --action uninstall --install-dir /srv/ov\nIcon=orvane\nTerminal=false\n"
              "Categories=System;Settings;\n");
}

TEST(DesktopEntry, AwkwardPathsPassTheValidator) {
    ASSERT_EQ(std::system("command -v desktop-file-validate >/dev/null 2>&1"), 0)
        << "desktop-file-validate is missing (scripts/setup.sh installs desktop-file-utils)";
    TempDir tmp;
    // One path with a space, quotes, $, % and a backslash fills the program, installer and install
    // folder slots, so the validator sees the escaping in each.
    fs::path weird = "/opt/my \"app\" $x %y\\z/orvane-core";
    struct File {
        const char* name;
        std::string text;
    } files[] = {{"orvane.desktop", desktop_entry(weird, false, weird, weird.parent_path())},
                 {"orvane-tray.desktop", desktop_entry(weird, true)},
                 {"orvane-uninstall.desktop", uninstall_desktop_entry(weird, weird.parent_path())}};
    for (const auto& f : files) {
        write_file(tmp / f.name, f.text);
        std::string cmd =
            "desktop-file-validate '" + (tmp / f.name).string() + "' >'" + (tmp / "out").string() + "' 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << f.name << "\n" << read_file(tmp / "out") << f.text;
    }
}

TEST(PolkitRule, FixedText) {
    // polkit rules are JavaScript, so the text has to open with a comment in that syntax.
    EXPECT_EQ(std::string(POLKIT_RULE).substr(0, 3), "// ");
    // Counting lines pins the size without repeating the text; adding or removing a line means
    // changing this number.
    EXPECT_EQ(std::count(POLKIT_RULE.begin(), POLKIT_RULE.end(), '\n'), 12);
}

TEST(PolkitTooOld, Table) {
    // Old means below 0.106, the first polkit with JavaScript rules. The parts are compared as
    // whole numbers: 0.99 is old because 99 is less than 106, though as a decimal it would be
    // larger. A version without a dot, empty output and no output count as not old, and a lone 12
    // before 0.105 is passed over.
    struct Case {
        std::optional<std::string> out;
        bool old;
    } cases[] = {{"pkaction version 0.105", true},
                 {"pkaction version 0.106", false},
                 {"0.99", true},
                 {"1.0", false},
                 {"pkaction version 124", false},
                 {"", false},
                 {std::nullopt, false},
                 {"v 12 then 0.105", true}};
    for (const auto& c : cases) EXPECT_EQ(polkit_too_old(c.out), c.old) << c.out.value_or("<none>");
}

}  // namespace
}  // namespace orvane::install::routine
