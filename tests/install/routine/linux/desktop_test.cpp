// The Linux menu entries, icons and the tray start.
#include <gtest/gtest.h>

#include <algorithm>

#include "install/routine/linux/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/linux/texts.hpp"

namespace orvane::install::routine::testing {
namespace {

// The backend gets nothing but a stub for running commands, so every path below comes from the
// default system folders. _icon_paths and _menu_files only work out names, and the checks hold
// whether or not such files exist on the machine.
TEST(LinuxMenu, IconAndMenuPathsWithTheDefaultFolders) {
    LinuxBackendOptions o;
    o.execute = orvane::platform::execute_from([](const orvane::platform::Argv&, const orvane::platform::RunOptions&) {
        return orvane::platform::CommandResult{};
    });
    LinuxBackend b(o);
    auto icons = b._icon_paths();
    // The list runs from the 16x16 PNG at index 0 to the 512x512 PNG at index 8, and the scalable
    // SVG closes it at index 9.
    ASSERT_EQ(icons.size(), 10u);
    EXPECT_EQ(icons.front(), "/usr/share/icons/hicolor/16x16/apps/orvane.png");
    EXPECT_EQ(icons[8], "/usr/share/icons/hicolor/512x512/apps/orvane.png");
    EXPECT_EQ(icons.back(), "/usr/share/icons/hicolor/scalable/apps/orvane.svg");
    auto menu = b._menu_files("/opt/orvane");
    // Order matters to the indexes below: 4 system files at 0 to 3, the 10 icons from index 4 to
    // 13, then 3 files in the program folder at 14 to 16, so 4 + 10 + 3 = 17.
    ASSERT_EQ(menu.size(), 17u);
    EXPECT_EQ(menu[0], "/etc/xdg/autostart/orvane-tray.desktop");
    EXPECT_EQ(menu[1], "/usr/share/applications/orvane.desktop");
    EXPECT_EQ(menu[2], "/usr/share/applications/orvane-uninstall.desktop");
    EXPECT_EQ(menu[3], "/usr/local/bin/orvane");
    EXPECT_EQ(menu[4], icons[0]);
    EXPECT_EQ(menu[14], "/opt/orvane/orvane-installer");
    EXPECT_EQ(menu[15], "/opt/orvane/install.json");
    EXPECT_EQ(menu[16], "/opt/orvane/icon-folders.json");
}

TEST(LinuxMenu, IconsOfThePayloadAreInstalled) {
    Scene s;
    const fs::path icons = s.payload / "orvane-icons";
    // The payload files are 0600 while the installed ones must be 0644: the install sets the mode
    // itself, since icons copied with the payload's mode would be unreadable to other accounts.
    put(icons / "48x48" / "apps" / "orvane.png", "png", 0600);
    put(icons / "scalable" / "apps" / "orvane.svg", "svg", 0600);
    // This name is not among the fixed icon names, so it must not reach the theme folder.
    put(icons / "48x48" / "apps" / "other.png", "no");
    const fs::path app = s.install / "app";
    // The app folder carries its own copy of the icon folder, which _desktop has to clear away.
    put(app / "orvane-icons" / "48x48" / "apps" / "orvane.png");
    s.b()._desktop(s.answers({.tray = true}), app, s.payload, s.install);
    auto& b = s.b();
    EXPECT_EQ(read_file(b.icons_dir / "48x48" / "apps" / "orvane.png"), "png");
    EXPECT_EQ(file_mode(b.icons_dir / "48x48" / "apps" / "orvane.png"), 0644u);
    EXPECT_EQ(file_mode(b.icons_dir / "scalable" / "apps" / "orvane.svg"), 0644u);
    EXPECT_FALSE(fs::exists(b.icons_dir / "48x48" / "apps" / "other.png"));
    EXPECT_FALSE(fs::exists(app / "orvane-icons"));
    // One refresh of the icon cache covers the whole theme folder, however many icons were put
    // there.
    EXPECT_EQ(s.exec.count({"gtk-update-icon-cache", "-f", "-t", b.icons_dir.string()}), 1u);
    EXPECT_EQ(read_file(b.autostart_dir / "orvane-tray.desktop"), desktop_entry(app / "orvane-core", true));
    // No installer program: no uninstall action and no uninstall entry.
    EXPECT_EQ(read_file(b.applications_dir / "orvane.desktop"), desktop_entry(app / "orvane-core", false));
    EXPECT_FALSE(fs::exists(b.applications_dir / "orvane-uninstall.desktop"));
}

// Whatever the payload's icon folder holds, an uninstall takes away every icon file the install put
// there: only the fixed names are installed.
TEST(LinuxMenu, UninstallRemovesExactlyTheInstalledIcons) {
    Scene s;
    const fs::path icons = s.payload / "orvane-icons";
    // The first three names are ones the install knows. The rest miss by a little: a size beyond
    // the largest, another extension, another theme folder, a suffix after .png. None of those
    // four may be copied, because an uninstall would not know to take them away.
    for (const char* rel :
         {"16x16/apps/orvane.png", "512x512/apps/orvane.png", "scalable/apps/orvane.svg", "1024x1024/apps/orvane.png",
          "48x48/apps/orvane.xpm", "symbolic/apps/orvane.svg", "48x48/apps/orvane.png.orig"})
        put(icons / rel, rel);
    fs::create_directories(icons / "64x64" / "apps");
    // A link in the payload is not installed either, though the file it leads to is a real icon:
    // 64x64 does not appear in the list expected below.
    fs::create_symlink(icons / "16x16" / "apps" / "orvane.png", icons / "64x64" / "apps" / "orvane.png");
    auto& b = s.b();
    // Another program's icon in a theme folder that was there before.
    put(b.icons_dir / "16x16" / "apps" / "other.png", "theirs");
    b._desktop(s.answers({.tray = false}), s.install / "app", s.payload, s.install);
    std::vector<std::string> installed;
    // Folders are left out here and anything else counts, so a link copied by mistake would show
    // up as well.
    for (const auto& e : fs::recursive_directory_iterator(b.icons_dir))
        if (!e.is_directory()) installed.push_back(fs::relative(e.path(), b.icons_dir).string());
    // A directory iterator promises no order, so the names are sorted before they are compared.
    std::sort(installed.begin(), installed.end());
    EXPECT_EQ(installed, (std::vector<std::string>{"16x16/apps/orvane.png", "16x16/apps/other.png",
                                                   "512x512/apps/orvane.png", "scalable/apps/orvane.svg"}));
    // A second run (an upgrade) keeps the record of the folders the first one made.
    b._desktop(s.answers({.tray = false}), s.install / "app", s.payload, s.install);
    // Only _desktop has run, not a whole install, so the program folder gets its install.json by
    // hand before the uninstall is planned.
    put(s.install / "install.json", R"({"format": "orvane-install"})");
    AnswersFields f;
    f.action = "uninstall";
    f.install_dir = s.install;
    f.data_dir = s.data;
    // The steps are performed in the order of the plan, as one uninstall run.
    for (auto& step : plan_of(b, Answers(f))) step.perform();
    // What was there before stays; the folders the install made are gone with its icons.
    std::vector<std::string> left;
    // This time folders are listed too, so an empty one left behind by the uninstall would fail
    // the comparison.
    for (const auto& e : fs::recursive_directory_iterator(b.icons_dir))
        left.push_back(fs::relative(e.path(), b.icons_dir).string());
    std::sort(left.begin(), left.end());
    // 512x512 and scalable were made by the install and are gone. 16x16 and its apps folder were
    // there before the first run, so they stay together with the other program's icon.
    EXPECT_EQ(left, (std::vector<std::string>{"16x16", "16x16/apps", "16x16/apps/other.png"}));
    EXPECT_FALSE(fs::exists(s.install));
}

// A theme folder the install made, swapped for a link before the uninstall: the empty folder the link
// leads to is not the one made, and stays.
TEST(LinuxMenu, TheFoldersMadeAreNotRemovedThroughALink) {
    Scene s;
    put(s.payload / "orvane-icons" / "512x512" / "apps" / "orvane.png", "png");
    auto& b = s.b();
    b._desktop(s.answers({.tray = false}), s.install / "app", s.payload, s.install);
    ASSERT_TRUE(fs::exists(b.icons_dir / "512x512" / "apps" / "orvane.png"));
    // The real folder goes and a link takes its name. The target has an empty apps folder, so a
    // removal that simply followed the path 512x512/apps would succeed and take the wrong folder;
    // only a refusal to pass through the link keeps it.
    fs::remove_all(b.icons_dir / "512x512");
    fs::create_directories(s.tmp / "elsewhere" / "apps");
    fs::create_directory_symlink(s.tmp / "elsewhere", b.icons_dir / "512x512");
    put(s.install / "install.json", R"({"format": "orvane-install"})");
    AnswersFields f;
    f.action = "uninstall";
    f.install_dir = s.install;
    f.data_dir = s.data;
    for (auto& step : plan_of(b, Answers(f))) step.perform();
    EXPECT_TRUE(fs::is_directory(s.tmp / "elsewhere" / "apps"));
}

TEST(LinuxMenu, PayloadWithoutIconsAndNoTray) {
    Scene s;
    const fs::path app = s.install / "app";
    // The old icon folder in the app folder is removed even when the payload brings no icons to
    // replace it.
    put(app / "orvane-icons" / "x");
    // 127 is what a shell gives for a command it cannot find. A system without this tool must
    // still get its menu entry, so the failure does not stop _desktop.
    s.exec.on_prefix({"update-desktop-database"}).returns(127, "not found");
    // A tray entry left from earlier has to go when the answers say no tray.
    put(s.sys / "autostart" / "orvane-tray.desktop");
    // The second run finds the icon folder and the tray entry already gone, and must end in the
    // same state.
    for (int run = 0; run < 2; ++run) s.b()._desktop(s.answers({.tray = false}), app, s.payload, s.install);
    EXPECT_TRUE(s.logged("warn: this payload carries no icons; the menu entry will have none"));
    // With no icon installed there is nothing to refresh, so the cache tool is not called.
    EXPECT_FALSE(s.exec.ran_prefix({"gtk-update-icon-cache"}));
    EXPECT_FALSE(fs::exists(app / "orvane-icons"));
    EXPECT_TRUE(fs::exists(s.b().applications_dir / "orvane.desktop"));
    EXPECT_FALSE(fs::exists(s.b().autostart_dir / "orvane-tray.desktop"));
}

// A tray-start scene: one person, a display, scripted session answers.
struct TrayScene : Scene {
    // Stops, starts and waits share one list, so a test checks their order as well as their
    // number.
    std::vector<std::string> events;
    // One element for each call of restart_trays: an empty list means it was not called, while one
    // empty element means it was called with nobody to skip.
    std::vector<std::vector<unsigned>> skips;
    // What restart_trays reports back, one result for each other person's tray.
    std::vector<TrayRestart> others;
    bool answers_port = true;
    session_linux::StartResult start_result{true, "started"};
    bool unknown_user = false;

    // The hooks go into the options before make() builds the backend. They read the fields through
    // this at the time of the call, so a test can change an answer after construction, but the
    // scene must stay where it is while the backend is in use.
    TrayScene() {
        options.environment = Env{{"DISPLAY", ":0"}};
        // Every known name gets the same uid: "ann" gives 1000 and "/home/ann". That is where the
        // 1000 in the stop events and skip lists comes from.
        options.session.user_ids = [this](const std::string& name) -> std::pair<unsigned, std::string> {
            if (unknown_user) throw SessionError("no such user: " + name);
            return {1000u, "/home/" + name};
        };
        options.session.stop_user_programs = [this](const fs::path&, unsigned uid) {
            events.push_back("stop " + std::to_string(uid));
        };
        // The command is flattened into one line, such as "start ann <program> tray --open-ui", so
        // a missing or extra argument shows in the comparison.
        options.session.start_detached = [this](const std::string& name, const std::vector<std::string>& argv,
                                                const Env&) {
            std::string line = "start " + name;
            for (const auto& a : argv) line += " " + a;
            events.push_back(line);
            return start_result;
        };
        // Port and time limit are ignored and the answer comes at once, so even the silent service
        // costs no waiting.
        options.session.wait_for_port = [this](int, double) {
            events.push_back("wait");
            return answers_port;
        };
        options.restart_trays = [this](const fs::path&, const std::vector<unsigned>& skip) {
            skips.push_back(skip);
            return others;
        };
    }
    RunOutcome outcome;
    std::vector<std::string> users;  // the accounts the tray start serves
    // The usual case of one signed-in person; a test that needs no users calls make() itself.
    LinuxBackend& ready() {
        users = {"ann"};
        return make();
    }
    std::string exe() const { return (install / "app" / "orvane-core").string(); }
};

// On a fresh install the service is waited for first, since --open-ui is passed only once it
// answers. The one person is served by that start, so restart_trays is not called at all.
TEST(LinuxTray, FreshInstallWithTheServiceAnswering) {
    TrayScene s;
    auto& b = s.ready();
    b._start_tray(s.answers(), s.install / "app", s.users, s.outcome);
    EXPECT_EQ(s.events, (std::vector<std::string>{"wait", "start ann " + s.exe() + " tray --open-ui"}));
    EXPECT_EQ(s.outcome.service_ready, true);
    EXPECT_EQ(s.outcome.opened_browser, true);
    EXPECT_TRUE(s.skips.empty());
    EXPECT_TRUE(s.logged("Started the tray icon for ann."));
}

// A service that does not answer holds back only the browser: the tray still starts, without
// --open-ui.
TEST(LinuxTray, FreshInstallWithASilentService) {
    TrayScene s;
    s.answers_port = false;
    auto& b = s.ready();
    b._start_tray(s.answers(), s.install / "app", s.users, s.outcome);
    EXPECT_EQ(s.events.back(), "start ann " + s.exe() + " tray");
    EXPECT_EQ(s.outcome.service_ready, false);
    EXPECT_EQ(s.outcome.opened_browser, false);
}

// An upgrade neither waits for the port nor opens the browser. It stops the person's old tray
// before starting the new one, then hands over uid 1000 to be skipped, so that the same tray is
// not restarted twice. Each result for the others gets its own line in the log, and a failure for
// cy does not hide the success for bob.
TEST(LinuxTray, UpgradeStopsTheOldTrayAndRestartsTheOthers) {
    TrayScene s;
    s.others = {{"bob", true, "started"}, {"cy", false, "exit 1"}};
    auto& b = s.ready();
    b._start_tray(s.answers({.action = "upgrade"}), s.install / "app", s.users, s.outcome);
    EXPECT_EQ(s.events, (std::vector<std::string>{"stop 1000", "start ann " + s.exe() + " tray"}));
    EXPECT_FALSE(s.outcome.service_ready);
    EXPECT_FALSE(s.outcome.opened_browser);
    EXPECT_EQ(s.skips, (std::vector<std::vector<unsigned>>{{1000u}}));
    EXPECT_TRUE(s.logged("Started the tray icon for bob."));
    EXPECT_TRUE(s.logged("warn: could not start the tray icon for cy now (exit 1); it starts at the next sign-in"));
}

// Either lack is enough: no users with a display set, or a user with DISPLAY empty, which counts
// as no display. Nothing is stopped, waited for or started, yet restart_trays is still called
// once, with an empty skip list because nobody was served.
TEST(LinuxTray, NoDisplayOrNoUsers) {
    for (bool no_users : {true, false}) {
        SCOPED_TRACE(no_users ? "no users" : "users");
        TrayScene s;
        // The environment is changed before make(), as it is part of the options the backend is
        // built from.
        if (!no_users) s.options.environment = Env{{"DISPLAY", ""}};
        auto& b = s.make();
        if (!no_users) s.users = {"ann"};
        b._start_tray(s.answers(), s.install / "app", s.users, s.outcome);
        EXPECT_TRUE(s.events.empty());
        EXPECT_FALSE(s.outcome.service_ready);
        EXPECT_EQ(s.skips, (std::vector<std::vector<unsigned>>{{}}));
        EXPECT_TRUE(
            s.logged("No desktop session is signed in (or none was found); the tray starts at the next sign-in."));
    }
}

// The SessionError from looking up the name becomes a warning and does not leave _start_tray.
// Nobody was served, so the skip list is empty and the restart covers everyone, even on a fresh
// install.
TEST(LinuxTray, UnknownFirstUserRestartsEveryone) {
    TrayScene s;
    s.unknown_user = true;
    auto& b = s.ready();
    b._start_tray(s.answers(), s.install / "app", s.users, s.outcome);
    EXPECT_TRUE(s.logged("warn: could not start the tray icon now (no such user: ann); it starts at the next sign-in"));
    EXPECT_EQ(s.skips, (std::vector<std::vector<unsigned>>{{}}));
    EXPECT_FALSE(s.outcome.service_ready);
}

// A start that was tried and failed differs from an unknown user: the person counts as served and
// is not tried again through restart_trays. An install therefore makes no such call, and an
// upgrade still skips uid 1000. The port answers here, but without a running tray no browser was
// opened.
TEST(LinuxTray, AFailedFirstStartStillCountsAsServed) {
    for (const char* action : {"install", "upgrade"}) {
        TrayScene s;
        s.start_result = {false, "exited with 1"};
        auto& b = s.ready();
        b._start_tray(s.answers({.action = action}), s.install / "app", s.users, s.outcome);
        EXPECT_TRUE(s.logged("warn: could not start the tray icon now (exited with 1); it starts at the next sign-in"));
        if (std::string(action) == "install") {
            EXPECT_TRUE(s.skips.empty());
            EXPECT_EQ(s.outcome.opened_browser, false);
        } else {
            EXPECT_EQ(s.skips, (std::vector<std::vector<unsigned>>{{1000u}}));
        }
    }
}

}  // namespace
}  // namespace orvane::install::routine::testing
