// The macOS uninstall plan against recorded commands and a temporary root.
#include <gtest/gtest.h>

#include "install/routine/macos/scene.hpp"
#include "orvane/install/routine/manifest.hpp"

namespace orvane::install::routine::macos_os::testing {
namespace {

// Performs the steps in plan order and stops at the first one that throws, so a test using this
// also checks that every step completes.
void run_all(Steps steps) {
    for (auto& step : steps) step.perform();
}

// The plan is built from the scene as it stands at this call, so files, a changed install path and
// launchctl answers must be set up before it.
Steps uninstall(Scene& s, bool remove_data) {
    return plan_of(s.b(), s.answers({.action = "uninstall", .remove_data = remove_data}));
}

// Lays down what a finished install leaves behind: the current and previous app, the installer
// bundle, manifest, data, both launchd plists, the app link folder and the command. The contents
// are dummies, since the tests mostly check whether paths exist.
void installed(Scene& s, const std::vector<std::string>& users = {"ann"}) {
    put(s.install / "app" / "orvane-core", "core", 0755);
    put(s.install / "app.old" / "orvane-core", "old", 0755);
    put(s.install / "Orvane Installer.app" / "Contents" / "MacOS" / "orvane-installer", "inst", 0755);
    // The manifest ties the data folder and the users to this install. Uninstall relies on both:
    // the first allows the data to be deleted, the second names the sessions whose tray job is
    // booted out.
    write_manifest(s.install, s.data, s.answers(), users);
    put(s.data / "config.toml", "cfg");
    put(s.data / "logs" / "supervisor.out.log", "log");
    put(s.sys / "LaunchDaemons" / "com.orvane.supervisor.plist", "d");
    put(s.sys / "LaunchAgents" / "com.orvane.tray.plist", "a");
    put(s.sys / "Applications" / "Orvane.app" / "Contents" / "Info.plist", "i");
    put(s.sys / "bin" / "orvane", "w", 0755);
}

// An empty folder with neither manifest nor app is not taken for an install, so it stays even with
// data removal chosen. The exact command list also shows that no bootout follows when the daemon
// is not loaded, while both accounts are still deleted.
TEST(MacUninstall, NothingInstalledEveryStepSucceedsAndTheFolderStays) {
    Scene s;
    fs::create_directories(s.install);
    run_all(uninstall(s, true));
    EXPECT_TRUE(fs::is_directory(s.install));
    EXPECT_EQ(s.commands(), (std::vector<std::string>{
                                "/bin/launchctl print system/com.orvane.supervisor",
                                "/usr/bin/pkill -f ^" + s.install.string() + "/app/orvane-core tray( |$)",
                                "/usr/bin/dscl . -delete /Users/_orvane",
                                "/usr/bin/dscl . -delete /Groups/orvane",
                            }));
}

TEST(MacUninstall, FullRemovalWithData) {
    Scene s;
    installed(s, {"ann", "zed"});
    s.loaded_for(1);
    run_all(uninstall(s, true));
    EXPECT_FALSE(fs::exists(s.install));
    EXPECT_FALSE(fs::exists(s.data));
    EXPECT_FALSE(fs::exists(s.sys / "LaunchDaemons" / "com.orvane.supervisor.plist"));
    EXPECT_FALSE(fs::exists(s.sys / "LaunchAgents" / "com.orvane.tray.plist"));
    EXPECT_FALSE(fs::exists(s.sys / "Applications" / "Orvane.app"));
    EXPECT_FALSE(fs::exists(s.sys / "bin" / "orvane"));
    auto lines = s.commands();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "/bin/launchctl bootout system/com.orvane.supervisor"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "/bin/launchctl bootout gui/501/com.orvane.tray"), lines.end());
    // One bootout for the system daemon plus one for ann's session makes 2. A third would mean
    // that zed, though recorded, had been given a session.
    EXPECT_EQ(s.exec.count({"/bin/launchctl", "bootout", "*"}), 2u);  // zed has no account
    // Stops the test here if the list is too short, because size() is unsigned and size() - 2
    // would wrap to a huge index.
    ASSERT_GE(lines.size(), 2u);
    // The accounts go last, user before group, so the user never points at a primary group that is
    // already gone.
    EXPECT_EQ(lines[lines.size() - 2], "/usr/bin/dscl . -delete /Users/_orvane");
    EXPECT_EQ(lines.back(), "/usr/bin/dscl . -delete /Groups/orvane");
}

TEST(MacUninstall, KeepDataLeavesDataAndAccounts) {
    Scene s;
    installed(s);
    run_all(uninstall(s, false));
    EXPECT_TRUE(fs::exists(s.data / "config.toml"));
    // Matches on the program alone, so even a dscl query would fail this. Keeping the data means
    // leaving the accounts untouched.
    EXPECT_FALSE(s.exec.ran_prefix({"/usr/bin/dscl"}));
    EXPECT_TRUE(
        s.logged("Kept the data in " + s.data.string() + ". To delete it, delete that folder as an administrator."));
}

// The app folder alone is enough to recognise an install. Losing install.json must not leave the
// program folder behind.
TEST(MacUninstall, MissingManifestWithAppStillRemovesEverything) {
    Scene s;
    installed(s);
    fs::remove(s.install / "install.json");
    run_all(uninstall(s, false));
    EXPECT_FALSE(fs::exists(s.install));
}

// Uninstall deletes its own entries by name and drops the folder itself only if nothing else is in
// it. Deleting the whole tree would take notes.txt with it.
TEST(MacUninstall, OtherFilesKeepTheProgramFolder) {
    Scene s;
    installed(s);
    put(s.install / "notes.txt", "mine");
    run_all(uninstall(s, false));
    EXPECT_TRUE(fs::exists(s.install / "notes.txt"));
    for (const char* gone : {"app", "app.old", "Orvane Installer.app", "install.json"})
        EXPECT_FALSE(fs::exists(s.install / gone)) << gone;
    EXPECT_TRUE(s.logged("Left " + s.install.string() + ": it still holds other files."));
}

TEST(MacUninstall, PkillPatternIsEscapedAndAnchored) {
    Scene s;
    // Set before the plan is built, because the pattern comes from the install path. The name
    // holds characters that have a meaning in a regular expression.
    s.install = s.tmp / "a.b (c)+$" / "orvane";
    run_all(uninstall(s, false));
    auto calls = s.exec.calls();
    auto it = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.argv[0] == "/usr/bin/pkill"; });
    // The iterator is dereferenced next, so a missing pkill call has to end the test here.
    ASSERT_NE(it, calls.end());
    // pkill -f reads its argument as an extended regular expression. The folder "a.b (c)+$" must
    // therefore become "a\.b \(c\)\+\$", with the space left alone; unescaped, the dot would match
    // any character and the parentheses would vanish as a group.
    EXPECT_EQ(it->argv[2], "^" + s.tmp.path().string() + "/a\\.b \\(c\\)\\+\\$/orvane/app/orvane-core tray( |$)");
}

// Both removed paths are links to a folder outside the install. A recursive delete that followed
// either one would destroy keep.txt.
TEST(MacUninstall, LinksAreRemovedAsLinks) {
    Scene s;
    put(s.tmp / "precious" / "keep.txt", "keep");
    fs::create_directories(s.sys / "Applications");
    fs::create_directory_symlink(s.tmp / "precious", s.sys / "Applications" / "Orvane.app");
    fs::create_directories(s.install);
    fs::create_directory_symlink(s.tmp / "precious", s.install / "app");
    run_all(uninstall(s, false));
    EXPECT_EQ(read_file(s.tmp / "precious" / "keep.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(s.sys / "Applications" / "Orvane.app"));
    // exists() follows links and the target is still there, so false proves that the link itself
    // is gone.
    EXPECT_FALSE(fs::exists(s.install / "app"));
}

// Either proof of ownership is enough: the manifest records the folder, or config.toml lies inside
// it. With neither, the folder stays and a warning is logged.
TEST(MacUninstall, DataFolderIsRemovedOnlyWhenItIsTheInstallsOwn) {
    struct Row {
        const char* name;
        bool recorded, marker;
        bool removed;
    };
    for (const auto& r : std::vector<Row>{
             {"recorded", true, false, true},
             {"marker", false, true, true},
             {"neither", false, false, false},
         }) {
        Scene s;
        // Present in every row, so the folder exists and holds a foreign file even when no proof
        // of ownership does.
        put(s.data / "photo.jpg", "mine");
        if (r.marker) put(s.data / "config.toml", "cfg");
        if (r.recorded) write_manifest(s.install, s.data, s.answers(), {});
        run_all(plan_of(s.b(), s.answers({.action = "uninstall", .remove_data = true})));
        EXPECT_EQ(!fs::exists(s.data), r.removed) << r.name;
        if (!r.removed) {
            EXPECT_TRUE(s.logged_part("warn: Left " + s.data.string())) << r.name;
        }
        // The service user is deleted in all three rows, so leaving the data folder in place does
        // not hold back the rest of the removal.
        EXPECT_TRUE(s.exec.ran({"/usr/bin/dscl", ".", "-delete", "/Users/_orvane"})) << r.name;
    }
}

// No plist is written here, so the decision to boot out must come from what launchctl reports and
// not from the file on disk. It must also happen exactly once.
TEST(MacUninstall, LoadedDaemonWithoutItsListIsStillBootedOut) {
    Scene s;
    s.loaded_for(2);
    run_all(uninstall(s, false));
    EXPECT_EQ(s.exec.count({"/bin/launchctl", "bootout", "system/com.orvane.supervisor"}), 1u);
}

}  // namespace
}  // namespace orvane::install::routine::macos_os::testing
