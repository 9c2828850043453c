// The Windows options and text builders: the shared ones and those of the packaged install.
#include "orvane/install/routine/windows/texts.hpp"

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "orvane/install/windows_steps/texts.hpp"
#include "support/win_sandbox.hpp"

namespace orvane::install::routine::windows_os {
namespace {

using orvane::testing::WinSandbox;
using Words = std::vector<std::string>;

// The shared options with both folders at their usual places. Everything else keeps its default,
// so a config built from this unchanged must show loopback and port 3600, as the exact text in
// ConfigText expects.
Options sample() {
    Options o;
    o.program_dir = "C:\\Program Files\\Orvane";
    o.data_dir = "C:\\ProgramData\\Orvane";
    return o;
}

// The packaged options for one sandbox. `local` maps a Windows path to the sandbox's own file, so
// lookups on disk never reach the real machine. It captures `box` by reference: the sandbox must
// be declared before the options and outlive them.
ProductOptions in(const WinSandbox& box, std::string program = "C:\\Program Files\\Orvane") {
    ProductOptions o;
    o.program_dir = std::move(program);
    o.data_dir = "C:\\ProgramData\\Orvane";
    o.local = [&box](const std::string& p) { return box.local(p); };
    return o;
}

TEST(ProductOptions, Paths) {
    WinSandbox box;
    ProductOptions o = in(box);
    o.dev_source = "D:\\checkout";  // plays no part in a packaged install
    EXPECT_EQ(o.app_dir(), "C:\\Program Files\\Orvane\\app");
    EXPECT_EQ(o.runtime_exe(), "C:\\Program Files\\Orvane\\app\\orvane-core.exe");
    // The console and windowless paths are one and the same program here.
    EXPECT_EQ(o.runtime_exe_windowless(), "C:\\Program Files\\Orvane\\app\\orvane-core.exe");
    EXPECT_EQ(o.uninstall_dir(), "C:\\Program Files\\Orvane\\uninstall");
    EXPECT_EQ(o.uninstaller(), "C:\\Program Files\\Orvane\\uninstall\\orvane-installer.exe");
    // Inherited unchanged.
    EXPECT_EQ(o.service_dir(), "C:\\Program Files\\Orvane\\service");
    EXPECT_EQ(o.winsw_exe(), "C:\\Program Files\\Orvane\\service\\OrvaneService.exe");
    EXPECT_EQ(o.config(), "C:\\ProgramData\\Orvane\\config.toml");
    // Through the base record too.
    const Options& base = o;
    // The reference matters: copying into an `Options` would slice off the packaged part, and the
    // folder asked for would no longer be the packaged one.
    EXPECT_EQ(base.app_dir(), "C:\\Program Files\\Orvane\\app");
}

TEST(ProductOptions, TrayProgramOnceItIsAFile) {
    WinSandbox box;
    const ProductOptions o = in(box);
    const std::string core = "C:\\Program Files\\Orvane\\app\\orvane-core.exe";
    // With no orvane.exe on disk the core program stands in. The same const object is asked three
    // times in this test, so the answer has to come from the disk at each call and must not be
    // cached.
    EXPECT_EQ(o.tray_exe(), core);
    box.mkdirs("C:\\Program Files\\Orvane\\app\\orvane.exe");  // a folder of that name is no program
    EXPECT_EQ(o.tray_exe(), core);
    // The folder has to go before a file can take its path. `remove` deletes a directory only when
    // it is empty, as this one is.
    std::filesystem::remove(box.local("C:\\Program Files\\Orvane\\app\\orvane.exe"));
    box.write("C:\\Program Files\\Orvane\\app\\orvane.exe", "MZ");
    EXPECT_EQ(o.tray_exe(), "C:\\Program Files\\Orvane\\app\\orvane.exe");
}

TEST(ProductConfigText, DropsOnlyTheWebBundleLine) {
    WinSandbox box;
    const ProductOptions o = in(box);
    const std::string full = config_text(o);
    // A single-quoted TOML string takes backslashes as they are; the doubling is only C++
    // escaping. The newline belongs to the searched text, so erasing it leaves no blank line
    // behind.
    const std::string line = "web_bundle_dir = 'C:\\ProgramData\\Orvane\\web_dist'\n";
    // Fatal on purpose: with the line absent, the `erase` below would get `npos` and throw.
    ASSERT_NE(full.find(line), std::string::npos);
    std::string expected = full;
    expected.erase(expected.find(line), line.size());
    EXPECT_EQ(product_config_text(o), expected);
    // The [paths] header must still be followed by its comment, and plugins_dir must survive: an
    // erase that took a neighbouring line would show here.
    EXPECT_NE(expected.find("[paths]\n# "), std::string::npos);
    EXPECT_NE(expected.find("plugins_dir = 'C:\\ProgramData\\Orvane\\plugins'\n"), std::string::npos);
}

TEST(StripWebBundleDir, Cases) {
    const std::string d = "C:\\ProgramData\\Orvane";
    // The exact text for folder `d`. Matching is on this text and not on parsed TOML, so the cases
    // with double quotes or without spaces around `=` keep their line although they name the same
    // folder.
    const std::string target = "web_bundle_dir = 'C:\\ProgramData\\Orvane\\web_dist'";
    struct Case {
        const char* name;
        std::string in, out;
    };
    // A removed line takes its own line end along, whichever kind it is. In "indented and
    // repeated" three lines match: one with leading spaces and a trailing tab, one plain, and a
    // last one with no line end at all. Only "[x]\n" is left.
    const Case cases[] = {
        {"CR LF kept", "a = 1\r\n" + target + "\r\nb = 2\r\n", "a = 1\r\nb = 2\r\n"},
        {"CR alone is a line end", "a = 1\r" + target + "\rb = 2", "a = 1\rb = 2"},
        {"indented and repeated", "  " + target + "\t\n" + target + "\n[x]\n" + target, "[x]\n"},
        {"another folder kept", "web_bundle_dir = 'D:\\web_dist'\n", "web_bundle_dir = 'D:\\web_dist'\n"},
        {"double quotes kept", "web_bundle_dir = \"C:\\\\ProgramData\\\\Orvane\\\\web_dist\"\n",
         "web_bundle_dir = \"C:\\\\ProgramData\\\\Orvane\\\\web_dist\"\n"},
        {"other spacing kept", "web_bundle_dir='C:\\ProgramData\\Orvane\\web_dist'\n",
         "web_bundle_dir='C:\\ProgramData\\Orvane\\web_dist'\n"},
        {"no such line", "a = 1\n", "a = 1\n"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_web_bundle_dir(c.in, d), c.out) << c.name;
}

TEST(ProductWinswXml, SuperviseAloneAndTheInstallerAsWriter) {
    WinSandbox box;
    const ProductOptions o = in(box);
    // Both texts come from the same options, so a difference between them can only stem from the
    // two builders.
    const std::string dev = windows_steps::winsw_xml(o);
    const std::string xml = product_winsw_xml(o);
    // Both tags are part of the search, so `supervise` must be the whole argument list and not
    // just one word of it.
    EXPECT_NE(xml.find("<arguments>supervise</arguments>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("-m orvane"), std::string::npos) << xml;
    EXPECT_NE(xml.find("the Orvane installer"), std::string::npos) << xml;
    EXPECT_EQ(xml.find('`'), std::string::npos) << xml;
    EXPECT_NE(xml.find("<executable>C:\\Program Files\\Orvane\\app\\orvane-core.exe</executable>"), std::string::npos)
        << xml;
    // Every other line as the development text has it.
    auto lines = [](const std::string& s) {
        std::vector<std::string> out;
        std::size_t start = 0, nl;
        // `start` moves one past each newline, so "a\nb\n" gives {"a", "b"}.
        while ((nl = s.find('\n', start)) != std::string::npos) {
            out.push_back(s.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    };
    const auto a = lines(dev), b = lines(xml);
    // Fatal because the loop below uses indexes of `a` to read `b`.
    ASSERT_EQ(a.size(), b.size());
    int differing = 0;
    // The comparison yields 0 or 1, so the sum counts differing lines. Exactly two may differ:
    // this catches an unrelated change that the searches above would let through.
    for (std::size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
    EXPECT_EQ(differing, 2);
}

TEST(ProductShortcutScript, SevenStatementsWithQuotedValues) {
    WinSandbox box;
    // The apostrophe tests the quoting. Inside a single-quoted PowerShell string it must be
    // doubled, or the string would end after `It`.
    const ProductOptions o = in(box, "C:\\It's\\Orvane");
    // Target and icon name the same program, here the core one because the sandbox holds no
    // orvane.exe. `Save()` has to come last, since the properties set before it reach the .lnk
    // file only then.
    EXPECT_EQ(product_shortcut_script(o, "C:\\It's\\x.lnk"),
              "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('C:\\It''s\\x.lnk'); "
              "$s.TargetPath = 'C:\\It''s\\Orvane\\app\\orvane-core.exe'; "
              "$s.Arguments = 'tray --open-ui'; "
              "$s.WorkingDirectory = 'C:\\It''s\\Orvane\\app'; "
              "$s.IconLocation = 'C:\\It''s\\Orvane\\app\\orvane-core.exe,0'; "
              "$s.Description = 'Open Orvane and its tray icon'; "
              "$s.Save()");
    // The same options now give another target, so the script follows the disk at the time it is
    // built.
    box.write("C:\\It's\\Orvane\\app\\orvane.exe", "MZ");
    EXPECT_NE(product_shortcut_script(o, "C:\\x.lnk").find("$s.TargetPath = 'C:\\It''s\\Orvane\\app\\orvane.exe'"),
              std::string::npos);
}

TEST(IsCustomInstallDir, ComparedAsWindowsNamesFolders) {
    // Answers for ProgramFiles alone, so the default folder, that value plus \Orvane, does not
    // depend on the machine running the test.
    const EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
        if (name == "ProgramFiles") return "C:\\Program Files";
        return std::nullopt;
    };
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> dir;
        bool custom;
    };
    // Paths are normalised before they are compared: in `x\..\.\Orvane` the `x` and `..` cancel
    // out and the `.` drops, which leaves the default. The comparison is for equality and not for
    // a prefix, so a subfolder of the default counts as custom. No answer means the default.
    const Case cases[] = {
        {"none answered", std::nullopt, false},
        {"the default", "C:\\Program Files\\Orvane", false},
        {"slashes, case, trailing separator", "c:/program files/orvane/", false},
        {"dot and dot-dot parts", "C:\\Program Files\\x\\..\\.\\Orvane", false},
        {"doubled separators", "C:\\\\Program Files\\\\Orvane", false},
        {"another drive", "D:\\Orvane", true},
        {"a subfolder", "C:\\Program Files\\Orvane\\sub", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_custom_install_dir(Answers(AnswersFields{.install_dir = c.dir}), env), c.custom) << c.name;
    // The default moves with ProgramFiles: with E:\Apps the usual C: folder becomes a custom one,
    // while e:\apps\ORVANE is the default in another case.
    const EnvLookup elsewhere = [](const std::string& name) -> std::optional<std::string> {
        if (name == "ProgramFiles") return "E:\\Apps";
        return std::nullopt;
    };
    EXPECT_TRUE(is_custom_install_dir(Answers(AnswersFields{.install_dir = "C:\\Program Files\\Orvane"}), elsewhere));
    EXPECT_FALSE(is_custom_install_dir(Answers(AnswersFields{.install_dir = "e:\\apps\\ORVANE"}), elsewhere));
}

TEST(AclCommands, ProgramFolderAndStaging) {
    const std::string icacls = "C:\\Windows\\system32\\icacls.exe";
    const auto cmds = program_acl_cmds("D:\\Orvane", icacls);
    ASSERT_EQ(cmds.size(), 2u);
    // The leading `*` tells icacls that a SID follows, so the command does not depend on account
    // names, which vary with the Windows language.
    EXPECT_EQ(cmds[0], (Words{icacls, "D:\\Orvane", "/setowner", "*S-1-5-32-544", "/Q"}));
    // `/inheritance:r` drops the inherited entries, so only the three granted here remain.
    // (OI)(CI) passes each on to files and subfolders. The third SID may only read and execute.
    EXPECT_EQ(cmds[1], (Words{icacls, "D:\\Orvane", "/inheritance:r", "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "/grant:r",
                              "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-545:(OI)(CI)RX", "/Q"}));
    const auto staging = staging_acl_cmd("C:\\ProgramData\\orvane-payload-x", icacls);
    // The staging folder gets the same two full-control entries but none for the third SID. With
    // inheritance removed, nothing from the parent folder lets that group in either.
    EXPECT_EQ(staging, (Words{icacls, "C:\\ProgramData\\orvane-payload-x", "/inheritance:r", "/grant:r",
                              "*S-1-5-32-544:(OI)(CI)F", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/Q"}));
    for (const auto& w : staging) EXPECT_EQ(w.find("S-1-5-32-545"), std::string::npos);
}

TEST(ServiceAce, OperatorsEntryAndItsInsertion) {
    EXPECT_EQ(operators_ace("S-1-5-32-545"), "(A;;CCLCSWRPWPDTLORC;;;S-1-5-32-545)");
    const std::string ace = "(A;;RP;;;S-1-5-11)";
    struct Case {
        const char* label;
        std::string sddl, want;
    };
    // The entry must join the discretionary list, so it goes right before `S:` where a system list
    // follows, and at the end otherwise. An entry already present leaves the text unchanged,
    // wherever in the list it stands.
    const Case cases[] = {
        {"before the system list", "D:(A;;CC;;;SY)S:(AU;FA;CCDC;;;WD)",
         "D:(A;;CC;;;SY)(A;;RP;;;S-1-5-11)S:(AU;FA;CCDC;;;WD)"},
        {"only a discretionary list", "D:(A;;CC;;;SY)", "D:(A;;CC;;;SY)(A;;RP;;;S-1-5-11)"},
        {"empty descriptor", "", "(A;;RP;;;S-1-5-11)"},
        {"starts with the system list", "S:(AU;FA;CCDC;;;WD)", "(A;;RP;;;S-1-5-11)S:(AU;FA;CCDC;;;WD)"},
        {"present already", "D:(A;;RP;;;S-1-5-11)(A;;CC;;;SY)", "D:(A;;RP;;;S-1-5-11)(A;;CC;;;SY)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(add_ace(c.sddl, ace), c.want) << c.label;
        // Adding twice must equal adding once, or repeated installs would pile up copies of the
        // entry.
        EXPECT_EQ(add_ace(add_ace(c.sddl, ace), ace), c.want) << c.label << " (twice)";
    }
}

TEST(ConfigText, ReadBackByATomlParser) {
    struct Case {
        const char* label;
        std::string data_dir;
        bool lan;
        std::int64_t port;
    };
    const Case cases[] = {
        {"loopback", "C:\\ProgramData\\Orvane", false, 3600},
        {"lan", "C:\\ProgramData\\Orvane", true, 8080},
        {"apostrophe", "C:\\Data\\Ann's Orvane", false, 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Options o = sample();
        o.data_dir = c.data_dir;
        o.lan = c.lan;
        o.port = c.port;
        // Parsing compares the values a reader gets, so the apostrophe case must yield the plain
        // path although it is quoted differently.
        const std::string text = config_text(o);
        auto doc = toml::parse(text);
        // `value<T>()` returns an optional, so a missing key or one of another type fails the
        // comparison and does not throw.
        EXPECT_EQ(doc["server"]["host"].value<std::string>(), c.lan ? "0.0.0.0" : "127.0.0.1") << c.label;
        EXPECT_EQ(doc["server"]["port"].value<std::int64_t>(), c.port) << c.label;
        EXPECT_EQ(doc["paths"]["web_bundle_dir"].value<std::string>(), c.data_dir + "\\web_dist") << c.label;
        EXPECT_EQ(doc["paths"]["plugins_dir"].value<std::string>(), c.data_dir + "\\plugins") << c.label;
    }
    Options o = sample();
    EXPECT_EQ(config_text(o),
              "# Written by install-windows. Every key is documented in config/example.toml.\n"
              "[server]\nhost = \"127.0.0.1\"\nport = 3600\n\n[paths]\n"
              "# Built by the elevated installer and read by the service: fixed, not probed per "
              "account.\n"
              "web_bundle_dir = 'C:\\ProgramData\\Orvane\\web_dist'\n"
              "plugins_dir = 'C:\\ProgramData\\Orvane\\plugins'\n");
    o.data_dir = "C:\\Data\\Ann's";
    // A single-quoted TOML string cannot hold an apostrophe, so this path is written in double
    // quotes with each backslash doubled.
    EXPECT_NE(config_text(o).find("web_bundle_dir = \"C:\\\\Data\\\\Ann's\\\\web_dist\"\n"), std::string::npos);
}

TEST(ConfigText, WebBundleLineIsStrippedWithTheSameQuoting) {
    // The two folders bring out both quoting forms. The stripper has to quote the folder just as
    // `config_text` does; if only one of them changed, the line would stay in the file.
    for (const std::string dir : {"C:\\ProgramData\\Orvane", "C:\\Data\\Ann's"}) {
        SCOPED_TRACE(dir);
        Options o = sample();
        o.data_dir = dir;
        const std::string stripped = strip_web_bundle_dir(config_text(o), dir);
        EXPECT_EQ(stripped.find("web_bundle_dir"), std::string::npos) << dir;
        EXPECT_NE(stripped.find("plugins_dir"), std::string::npos) << dir;
    }
    EXPECT_EQ(strip_web_bundle_dir("  web_bundle_dir = 'C:\\D\\web_dist'  \nkeep = 1\n", "C:\\D"), "keep = 1\n");
    EXPECT_EQ(strip_web_bundle_dir("web_bundle_dir = 'D:\\other'\n", "C:\\D"), "web_bundle_dir = 'D:\\other'\n");
}

}  // namespace
}  // namespace orvane::install::routine::windows_os
