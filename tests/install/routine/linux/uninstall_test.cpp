// The Linux uninstall plan.
#include <gtest/gtest.h>

#include "install/routine/linux/scene.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"

#include <cstdlib>

namespace orvane::install::routine::testing {
namespace {

std::string title(const char* key) { return t(std::string("installer.steps.") + key); }

Steps uninstall(Scene& s, bool remove_data) {
    AnswersFields f;
    f.action = "uninstall";
    f.remove_data = remove_data;
    f.install_dir = s.install;
    f.data_dir = s.data;
    // The steps themselves: the plan refuses to uninstall where no install is found at all.
    return s.b()._uninstall_steps(Answers(f), s.install, s.data, s.b().unit_dir / "orvane.service");
}

TEST(LinuxUninstall, NothingInstalled) {
    Scene s;
    auto steps = uninstall(s, true);
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[3].title, title("remove_data"));
    for (auto& step : steps) step.perform();
    EXPECT_EQ(s.commands(), (std::vector<std::string>{"gtk-update-icon-cache -f -t " + s.b().icons_dir.string(),
                                                      "id -u orvane", "groupdel orvane"}));
}

TEST(LinuxUninstall, EverythingInstalledIsRemoved) {
    Scene s;
    s.exec.simulate_accounts({"orvane"}, {"orvane"});
    auto& b = s.make();
    put(b.unit_dir / "orvane.service");
    put(b.unit_dir / "orvane-update.path");
    put(b.unit_dir / "orvane-update.service");
    put(b.polkit_dir / "50-orvane.rules");
    put(b.polkit_dir / "51-orvane-update.rules");
    put(b.udev_rule_path());
    put(b.applications_dir / "orvane.desktop");
    put(b.applications_dir / "orvane-uninstall.desktop");
    put(b.autostart_dir / "orvane-tray.desktop");
    put(b.bin_dir / "orvane");
    for (auto& p : b._icon_paths()) put(p);
    put(s.install / "install.json", R"({"format": "orvane-install"})");
    put(s.install / "app" / "orvane-core");
    put(s.install / "app.old" / "orvane-core");
    put(s.install / "update" / "x");
    put(s.install / "update-request" / "new" / "r");
    put(s.install / "orvane-installer");
    put(s.data / "config.toml", "# Written by the Orvane installer; every key is documented in config/example.toml.\n");
    s.exec.on({"systemctl", "stop", "orvane.service"}).returns(5);
    for (auto& step : uninstall(s, true)) step.perform();
    EXPECT_FALSE(fs::exists(s.install));
    EXPECT_FALSE(fs::exists(s.data));
    for (auto& p : b._menu_files(s.install)) EXPECT_FALSE(fs::exists(p)) << p;
    for (auto& p : b._service_files(s.install)) EXPECT_FALSE(fs::exists(p)) << p;
    const std::vector<std::string> want = {
        "systemctl disable --now orvane-update.path",
        "systemctl stop orvane.service",
        "systemctl disable orvane.service",
        "systemctl daemon-reload",
        "udevadm control --reload-rules",
        "gtk-update-icon-cache -f -t " + b.icons_dir.string(),
        "id -u orvane",
        "userdel orvane",
        "groupdel orvane",
    };
    EXPECT_EQ(s.commands(), want);
}

// A `systemctl disable` that fails leaves the enablement links: the step removes those that lead to the
// unit files it removes (never following a link), and leaves every other link as it is.
TEST(LinuxUninstall, LinksAFailedDisableLeftGoWithTheUnit) {
    Scene s;
    auto& b = s.make();
    const fs::path unit = b.unit_dir / "orvane.service", path_unit = b.unit_dir / "orvane-update.path";
    put(unit);
    put(path_unit);
    put(b.unit_dir / "other.service");
    const fs::path wants = b.unit_dir / "multi-user.target.wants", paths = b.unit_dir / "paths.target.wants";
    fs::create_directories(wants);
    fs::create_directories(paths);
    fs::create_symlink(unit, wants / "orvane.service");
    fs::create_symlink("../orvane.service", b.unit_dir / "sockets.target.requires-not");
    fs::create_directories(b.unit_dir / "default.target.requires");
    fs::create_symlink("../orvane.service", b.unit_dir / "default.target.requires" / "orvane.service");
    fs::create_symlink(path_unit, paths / "orvane-update.path");
    fs::create_symlink(b.unit_dir / "other.service", wants / "other.service");
    // A ".wants" name that is a link to a folder elsewhere is not entered.
    const fs::path outside = s.tmp / "outside";
    fs::create_directories(outside);
    fs::create_symlink(unit, outside / "orvane.service");
    fs::create_directory_symlink(outside, b.unit_dir / "timers.target.wants");
    s.exec.on({"systemctl", "disable", "orvane.service"}).returns(1);
    s.exec.on({"systemctl", "disable", "--now", "orvane-update.path"}).returns(1);
    uninstall(s, false)[0].perform();
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(fs::exists(path_unit));
    for (const fs::path& gone : {wants / "orvane.service", paths / "orvane-update.path",
                                 b.unit_dir / "default.target.requires" / "orvane.service"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    for (const fs::path& kept :
         {wants / "other.service", outside / "orvane.service", b.unit_dir / "sockets.target.requires-not"})
        EXPECT_TRUE(fs::is_symlink(kept)) << kept;
    EXPECT_TRUE(s.logged("Removed " + (wants / "orvane.service").string() + ", which systemctl disable left."));
}

TEST(LinuxUninstall, OnlyThePathUnitGivesNoReload) {
    Scene s;
    put(s.b().unit_dir / "orvane-update.path");
    uninstall(s, false)[0].perform();
    EXPECT_EQ(s.commands(), (std::vector<std::string>{"systemctl disable --now orvane-update.path"}));
}

TEST(LinuxUninstall, ProgramFolderWithAUsersFileStays) {
    Scene s;
    put(s.install / "app" / "orvane-core");
    put(s.install / "notes.txt", "mine");
    uninstall(s, false)[2].perform();
    EXPECT_EQ(read_file(s.install / "notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(s.install / "app"));
    EXPECT_TRUE(s.logged("Left " + s.install.string() + ": it still holds other files."));

    Scene foreign;  // neither a manifest nor an app folder: not taken for an install
    put(foreign.install / "update" / "x");
    uninstall(foreign, false)[2].perform();
    EXPECT_TRUE(fs::exists(foreign.install / "update" / "x"));
}

TEST(LinuxUninstall, KeepDataNote) {
    Scene s;
    put(s.data / "config.toml");
    auto steps = uninstall(s, false);
    EXPECT_EQ(steps[3].title, title("keep_data"));
    steps[3].perform();
    const std::string d = s.data.string();
    EXPECT_TRUE(s.logged("Kept the data in " + d + ". To delete it: sudo rm -r " + platform::shell_word(d) +
                         "; the orvane account stays too (sudo userdel orvane && sudo groupdel orvane)."));
    EXPECT_TRUE(fs::exists(s.data / "config.toml"));
    EXPECT_TRUE(s.commands().empty());
}

// The delete command of the note, pasted into a shell, removes the data folder and nothing beside it,
// whatever blanks or quotes the folder's name holds.
TEST(LinuxUninstall, TheKeepDataCommandIsSafeToPaste) {
    Scene s;
    const fs::path srv = s.tmp / "srv";
    s.data = srv / "Orvane Da'ta $HOME";
    put(s.data / "config.toml");
    put(srv / "Orvane" / "keep");  // what the unquoted words would name
    put(srv / "work" / "Da'ta" / "keep");
    put(srv / "work" / "Data" / "keep");
    auto steps = uninstall(s, false);
    steps[3].perform();
    const std::string prefix = "To delete it: sudo ";
    std::string command;
    for (const auto& line : s.echoed) {
        const auto at = line.find(prefix);
        if (at == std::string::npos) continue;
        command = line.substr(at + prefix.size());
        command = command.substr(0, command.find("; the orvane account"));
    }
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(command, "rm -r " + platform::shell_word(s.data.string()));
    const std::string quoted = platform::shell_word(command);
    EXPECT_EQ(std::system(("sh -n -c " + quoted).c_str()), 0) << command;
    // Run from a folder of its own, so that a word split off would name something there.
    EXPECT_EQ(std::system(("cd " + platform::shell_word((srv / "work").string()) + " && sh -c " + quoted).c_str()), 0);
    EXPECT_FALSE(fs::exists(s.data));
    EXPECT_TRUE(fs::exists(srv / "Orvane" / "keep"));
    EXPECT_TRUE(fs::exists(srv / "work" / "Da'ta" / "keep"));
    EXPECT_TRUE(fs::exists(srv / "work" / "Data" / "keep"));
}

}  // namespace
}  // namespace orvane::install::routine::testing
