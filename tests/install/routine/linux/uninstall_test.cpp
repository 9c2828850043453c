// The Linux uninstall plan.
#include <gtest/gtest.h>

#include "install/routine/linux/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/wrapper.hpp"
#include "support/refusal.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"

#include <cstdlib>
#include <functional>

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
                                                      "getent passwd orvane", "id -u orvane", "groupdel orvane"}));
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
    for (auto& p : b._service_files()) EXPECT_FALSE(fs::exists(p)) << p;
    const std::vector<std::string> want = {
        "systemctl disable --now orvane-update.path",
        "systemctl stop orvane.service",
        "systemctl disable orvane.service",
        "systemctl daemon-reload",
        "udevadm control --reload-rules",
        "gtk-update-icon-cache -f -t " + b.icons_dir.string(),
        "getent passwd orvane",  // where the account's home is, which must not outlive it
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
                         "; the orvane account stays too (sudo userdel orvane && { ! getent group orvane "
                         ">/dev/null || sudo groupdel orvane; })."));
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

// The command wrapper runs the kept installer, so "orvane uninstall" must outlast every step before the
// program's last files: the menu step leaves it, the program step takes it with the kept installer.
TEST(LinuxUninstall, TheWrapperGoesWithTheProgramsLastFiles) {
    Scene s;
    auto& b = s.make();
    const fs::path copy = s.install / "orvane-installer";
    put(s.install / "install.json", R"({"format": "orvane-install"})");
    put(s.install / "app" / "orvane-core");
    put(copy, "#!/bin/sh\n", 0755);
    put(b.bin_dir / "orvane", wrapper_script(s.install / "app" / "orvane-core", copy, s.install));
    auto steps = uninstall(s, false);
    steps[0].perform();
    steps[1].perform();
    EXPECT_TRUE(fs::exists(b.bin_dir / "orvane")) << "a run stopped here can still be run again as orvane uninstall";
    steps[2].perform();
    EXPECT_FALSE(fs::exists(b.bin_dir / "orvane"));
    EXPECT_FALSE(fs::exists(s.install));
}

// What a killed uninstall leaves is an install to every later run, the wizard's choice included: the
// kept installer alone, or an app folder without its manifest. A copy that is not the one an install
// keeps (a link, one others may write) makes no folder an install.
TEST(LinuxUninstall, WhatAKilledRunLeavesIsStillAnInstall) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& install)> leave;
        bool install;
    } cases[] = {
        {"kept_installer", [](const fs::path& i) { put(i / "orvane-installer", "#!/bin/sh\n", 0755); }, true},
        {"app_without_manifest", [](const fs::path& i) { put(i / "app" / "orvane-core"); }, true},
        {"writable_copy", [](const fs::path& i) { put(i / "orvane-installer", "#!/bin/sh\n", 0775); }, false},
        {"linked_copy",
         [](const fs::path& i) {
             put(i.parent_path() / "real", "#!/bin/sh\n", 0755);
             fs::create_directories(i);
             fs::create_symlink(i.parent_path() / "real", i / "orvane-installer");
         },
         false},
        {"nothing", [](const fs::path& i) { fs::create_directories(i); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        c.leave(s.install);
        AnswersFields f;
        f.action = "uninstall";
        f.install_dir = s.install;
        f.data_dir = s.data;
        EXPECT_EQ(s.b().is_installed(Answers(f)), c.install);
        EXPECT_EQ(s.b().only_leftovers(Answers(f)), c.install) << "no manifest: only its removal can go on";
        if (!c.install) {
            EXPECT_NE(
                orvane::testing::refusal([&] { plan_of(s.b(), Answers(f)); }).find("There is no Orvane installation"),
                std::string::npos);
            continue;
        }
        for (auto& step : plan_of(s.b(), Answers(f))) step.perform();
        EXPECT_FALSE(fs::exists(s.install));
        EXPECT_FALSE(s.b().is_installed(Answers(f)));
    }
}

// The account alone is no install: a kept-data uninstall leaves it on purpose, with its data perhaps in
// another folder, so --remove-data without that folder is refused with the hint to name it.
TEST(LinuxUninstall, TheKeptAccountAloneIsNoInstall) {
    Scene s;
    s.exec.simulate_accounts({"orvane"}, {"orvane"});
    AnswersFields f;
    f.action = "uninstall";
    f.install_dir = s.install;
    f.remove_data = true;
    const std::string got = orvane::testing::refusal([&] { plan_of(s.b(), Answers(f)); });
    EXPECT_NE(got.find("name that folder with --data-dir"), std::string::npos) << got;
    EXPECT_TRUE(s.exec.has("user:orvane"));
}

// A --remove-data run stopped once the data was gone but before the account leaves the account alone, its
// home the data folder that went: a run again with the same folders takes the account and its group.
TEST(LinuxUninstall, TheAccountAStoppedDataRemovalLeftGoesWithARunAgain) {
    Scene s;
    s.exec.simulate_accounts({"orvane"}, {"orvane"});
    const std::string home = s.data.string();
    s.exec.on({"getent", "passwd", "orvane"})
        .respond([home](const orvane::testing::Call&, FakeExec& f) -> orvane::platform::CommandResult {
            if (!f.has("user:orvane")) return {2, "", ""};
            return {0, "orvane:x:990:990::" + home + ":/usr/sbin/nologin\n", ""};
        });
    fs::remove_all(s.data);
    AnswersFields f;
    f.action = "uninstall";
    f.install_dir = s.install;
    f.data_dir = s.data;
    f.remove_data = true;
    for (auto& step : plan_of(s.b(), Answers(f))) step.perform();
    EXPECT_FALSE(s.exec.has("user:orvane"));
    EXPECT_FALSE(s.exec.has("group:orvane"));
    const std::string again = orvane::testing::refusal([&] { plan_of(s.b(), Answers(f)); });
    EXPECT_NE(again.find("There is no Orvane installation"), std::string::npos) << again;
    // Without --remove-data the account is what the person chose to keep.
    s.exec.set("user:orvane");
    f.remove_data = false;
    EXPECT_NE(orvane::testing::refusal([&] { plan_of(s.b(), Answers(f)); }).find("There is no Orvane installation"),
              std::string::npos);
}

// The account goes only after its data: while its home (a folder the run was not told of) is still there,
// the data step fails naming it and keeps the account and its group, which own what is in it.
TEST(LinuxUninstall, TheAccountStaysWhileItsDataDoes) {
    Scene s;
    s.exec.simulate_accounts({"orvane"}, {"orvane"});
    const fs::path home = s.tmp / "srv2" / "Orvane Data";
    put(home / "config.toml");
    s.exec.on({"getent", "passwd", "orvane"}).returns(0, "orvane:x:990:990::" + home.string() + ":/usr/sbin/nologin\n");
    put(s.data / "config.toml");
    auto steps = uninstall(s, true);
    ASSERT_EQ(steps[3].title, title("remove_data"));
    try {
        steps[3].perform();
        ADD_FAILURE() << "the account went while its home stays";
    } catch (const InstallError& e) {
        EXPECT_NE(std::string(e.what()).find("the data folder " + home.string() + " is still there"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("--data-dir " + platform::shell_word(home.string())), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(s.data));
    EXPECT_TRUE(fs::exists(home / "config.toml"));
    EXPECT_TRUE(s.exec.has("user:orvane"));
    EXPECT_TRUE(s.exec.has("group:orvane"));
    EXPECT_FALSE(s.exec.ran_prefix({"userdel"}));
}

// The outcome says a data folder was deleted only when one was there and went.
TEST(LinuxUninstall, TheOutcomeSaysWhetherADataFolderWasDeleted) {
    for (const bool there : {true, false}) {
        SCOPED_TRACE(there ? "a data folder" : "none");
        Scene s;
        if (there) put(s.data / "config.toml");
        s.b().uninstall_outcome = std::make_shared<RunOutcome>();
        uninstall(s, true)[3].perform();
        EXPECT_EQ(s.b().uninstall_outcome->data_removed, std::optional<bool>(there));
        EXPECT_EQ(s.logged("There was no data folder " + s.data.string() + " to delete."), !there);
    }
}

// Without a data folder the keep-data note speaks of the account alone.
TEST(LinuxUninstall, NoDataFolderIsCalledKept) {
    Scene s;
    s.exec.simulate_accounts({"orvane"}, {"orvane"});
    uninstall(s, false)[3].perform();
    EXPECT_FALSE(s.logged_part("Kept the data"));
    EXPECT_TRUE(s.logged_part("Kept the orvane account (to delete it: sudo userdel orvane"));
}

// The account command of the note, pasted into a shell, succeeds whether userdel took the same-named
// group with the account (as Debian's does) or left it because others are in it.
TEST(LinuxUninstall, TheKeptAccountCommandSucceedsAsPrinted) {
    for (const bool userdel_takes_group : {true, false}) {
        Scene s;
        put(s.data / "config.toml");
        uninstall(s, false)[3].perform();
        std::string command;
        for (const auto& line : s.echoed)
            if (const auto at = line.find("account stays too ("); at != std::string::npos)
                command = line.substr(at + 19, line.size() - at - 19 - 2);
        ASSERT_FALSE(command.empty());
        // Stand-ins for the account tools, keeping the account and the group as files.
        const fs::path bin = s.tmp / "bin", db = s.tmp / "db";
        fs::create_directories(db);
        put(db / "user");
        put(db / "group");
        auto tool = [&](const char* name, const std::string& body) {
            put(bin / name, "#!/bin/sh\n" + body + "\n", 0755);
        };
        tool("sudo", "exec \"$@\"");
        tool("userdel", "rm \"" + (db / "user").string() + "\" || exit 6\n" +
                            (userdel_takes_group ? "rm \"" + (db / "group").string() + "\"" : ":"));
        tool("getent", "test -e \"" + (db / "group").string() + "\"");
        tool("groupdel", "rm \"" + (db / "group").string() + "\" 2>/dev/null || exit 6");
        const std::string run =
            "PATH=" + platform::shell_word(bin.string()) + ":/usr/bin:/bin sh -c " + platform::shell_word(command);
        EXPECT_EQ(std::system(run.c_str()), 0) << command << (userdel_takes_group ? " (group taken)" : "");
        EXPECT_FALSE(fs::exists(db / "user"));
        EXPECT_FALSE(fs::exists(db / "group"));
    }
}

}  // namespace
}  // namespace orvane::install::routine::testing
