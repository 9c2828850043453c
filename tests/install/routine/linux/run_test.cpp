// Whole runs of the Linux plan through the executor, against temporary system folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>

#include "install/routine/linux/scene.hpp"
#include "orvane/install/routine/executor.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine::testing {
namespace {

std::vector<fs::path> files_below(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory() || e.is_symlink()) out.push_back(e.path());
    return out;
}

// systemd-journal's members as usermod and gpasswd change them; ann is in it before when `was_member`.
void simulate_journal(FakeExec& exec, bool was_member = false) {
    using orvane::testing::Call;
    using orvane::testing::CommandResult;
    if (was_member) exec.set("journal:ann");
    exec.on({"getent", "group", "systemd-journal"}).respond([](const Call&, FakeExec& f) -> CommandResult {
        return {0, std::string("systemd-journal:x:101:") + (f.has("journal:ann") ? "ann" : "") + "\n"};
    });
    exec.on({"usermod", "-aG", "systemd-journal", "ann"}).sets("journal:ann");
    exec.on({"gpasswd", "-d", "ann", "systemd-journal"}).clears("journal:ann");
}

struct RunScene : Scene {
    RunScene() {
        options.installer_src = tmp / "dist" / "orvane-installer";
        put(*options.installer_src, "installer", 0755);
        put(payload / "orvane-icons" / "48x48" / "apps" / "orvane.png", "png");
        put(payload / "EULA.md", "# Licence\n\nText.\n");
        options.invoking_user = []() -> std::optional<std::string> { return "ann"; };
    }
    int run(const Answers& a, bool dry = false) {
        RunOptions o;
        o.dry_run = dry;
        return routine::run(a, b(), *log, o).code;
    }
};

TEST(LinuxRun, InstallThenUninstallLeavesNothing) {
    RunScene s;
    s.exec.on({"systemctl", "is-active", "--quiet", "orvane.service"}).returns(3);
    ASSERT_EQ(s.run(s.answers({.accept_licence = true, .tray = false})), EXIT_OK);
    EXPECT_TRUE(fs::exists(s.install / "app" / "orvane-core"));
    EXPECT_TRUE(fs::exists(s.b().unit_dir / "orvane.service"));
    EXPECT_TRUE(s.exec.has("user:orvane"));
    EXPECT_TRUE(s.exec.ran({"systemctl", "restart", "orvane.service"}));

    AnswersFields f;
    f.action = "uninstall";
    f.remove_data = true;
    f.install_dir = s.install;
    f.data_dir = s.data;
    ASSERT_EQ(s.run(Answers(f)), EXIT_OK);
    EXPECT_FALSE(fs::exists(s.install));
    EXPECT_FALSE(fs::exists(s.data));
    EXPECT_EQ(files_below(s.sys), std::vector<fs::path>{});
    EXPECT_FALSE(s.exec.has("user:orvane"));
    EXPECT_FALSE(s.exec.has("group:orvane"));
}

// The journal's group keeps the members it had: the install adds the person who runs it, and the uninstall
// that removes the operators group takes out only those the install added.
TEST(LinuxRun, TheUninstallTakesBackTheJournalMembershipsTheInstallAdded) {
    for (const bool was_member : {false, true}) {
        SCOPED_TRACE(was_member ? "ann was in the group before" : "the install added ann");
        RunScene s;
        s.exec.on({"systemctl", "is-active", "--quiet", "orvane.service"}).returns(3);
        s.exec.on({"getent", "group", "systemd-journal"})
            .returns(0, was_member ? "systemd-journal:x:101:ann\n" : "systemd-journal:x:101:\n");
        ASSERT_EQ(s.run(s.answers({.accept_licence = true, .tray = false})), EXIT_OK);
        ASSERT_TRUE(s.exec.ran({"usermod", "-aG", "systemd-journal", "ann"}));
        s.exec.on({"getent", "group", "systemd-journal"}).returns(0, "systemd-journal:x:101:ann\n");
        AnswersFields f;
        f.action = "uninstall";
        f.remove_data = true;
        f.install_dir = s.install;
        f.data_dir = s.data;
        ASSERT_EQ(s.run(Answers(f)), EXIT_OK);
        EXPECT_EQ(s.exec.ran({"gpasswd", "-d", "ann", "systemd-journal"}), !was_member);
        EXPECT_FALSE(fs::exists(s.install));
    }
}

// What the install made outlives a kept-data uninstall, which removes the program folder: the --remove-data
// uninstall after it takes the journal membership and the folders made above the data folder, and the
// record last. Following the note's rm -r first changes nothing of that.
TEST(LinuxRun, AKeptDataUninstallLeavesTheRecordForTheLaterOne) {
    for (const bool removed_by_hand : {false, true}) {
        SCOPED_TRACE(removed_by_hand ? "the data removed by hand first" : "the data left");
        RunScene s;
        simulate_journal(s.exec);
        const fs::path srv = s.tmp / "srv";
        put(srv / "kept" / "file", "theirs");
        const auto before = tree_of({srv});
        AnswersFields f{.accept_licence = true, .tray = false};
        f.install_dir = srv / "p" / "q" / "orvane";
        f.data_dir = srv / "d1" / "d2" / "data";
        ASSERT_EQ(s.run(s.answers(f)), EXIT_OK);
        ASSERT_TRUE(s.exec.has("journal:ann"));
        AnswersFields u;
        u.action = "uninstall";
        u.install_dir = f.install_dir;
        u.data_dir = f.data_dir;
        ASSERT_EQ(s.run(Answers(u)), EXIT_OK);
        EXPECT_FALSE(fs::exists(srv / "p"));
        EXPECT_TRUE(s.exec.has("journal:ann")) << "kept with the data";
        EXPECT_TRUE(
            s.logged_part("Staying with the data: ann in systemd-journal (sudo gpasswd -d ann systemd-journal), "
                          "the folders made above the data folder (sudo rmdir " +
                          (srv / "d1" / "d2").string() + " " + (srv / "d1").string() + ")."));
        EXPECT_TRUE(s.logged_part("run the installer with --action uninstall --remove-data --install-dir " +
                                  f.install_dir->string() + " --data-dir " + f.data_dir->string() + "."));
        EXPECT_EQ(s.b()._recorded_data_folder(*f.install_dir), f.data_dir);
        if (removed_by_hand) fs::remove_all(*f.data_dir);
        u.remove_data = true;
        ASSERT_EQ(s.run(Answers(u)), EXIT_OK);
        EXPECT_FALSE(s.exec.has("journal:ann"));
        EXPECT_FALSE(s.exec.has("user:orvane"));
        EXPECT_EQ(tree_of({srv}), before);
        EXPECT_FALSE(fs::exists(s.options.record_dir)) << "the record goes last";
        EXPECT_FALSE(s.logged_part("An earlier version"));
    }
}

// A --remove-data uninstall stopped at any of its account commands is run again with the same answers and
// finishes: the record it needs is still there until the end.
TEST(LinuxRun, ARemoveDataUninstallStoppedAtAnAccountCommandFinishesWhenRunAgain) {
    const std::vector<std::vector<std::string>> points = {
        {"gpasswd", "-d", "ann", "systemd-journal"}, {"userdel", "orvane"}, {"groupdel", "orvane"}};
    for (const auto& point : points) {
        SCOPED_TRACE(point[0]);
        RunScene s;
        simulate_journal(s.exec);
        const fs::path srv = s.tmp / "srv";
        put(srv / "kept" / "file", "theirs");
        const auto before = tree_of({srv});
        AnswersFields f{.accept_licence = true, .tray = false};
        f.install_dir = srv / "p" / "q" / "orvane";
        f.data_dir = srv / "d1" / "d2" / "data";
        ASSERT_EQ(s.run(s.answers(f)), EXIT_OK);
        s.exec.on(point).unless("killed").throws([&s] {
            s.exec.set("killed");
            throw Interrupted{"killed", 9};
        });
        AnswersFields u;
        u.action = "uninstall";
        u.install_dir = f.install_dir;
        u.data_dir = f.data_dir;
        u.remove_data = true;
        EXPECT_THROW(s.run(Answers(u)), Interrupted);
        EXPECT_TRUE(fs::exists(s.options.record_dir / std::string(INSTALL_RECORD_FILE)));
        ASSERT_EQ(s.run(Answers(u)), EXIT_OK);
        EXPECT_FALSE(s.exec.has("journal:ann"));
        EXPECT_FALSE(s.exec.has("user:orvane"));
        EXPECT_FALSE(s.exec.has("group:orvane"));
        EXPECT_EQ(tree_of({srv}), before);
        EXPECT_FALSE(fs::exists(s.options.record_dir));
    }
}

// The roll-back of a failed install takes back the journal membership the accounts step added, from what
// the step noted, and leaves one that was there before.
TEST(LinuxRun, TheRollBackTakesBackTheJournalMembershipItAdded) {
    for (const bool was_member : {false, true}) {
        SCOPED_TRACE(was_member ? "ann was in the group before" : "the install added ann");
        RunScene s;
        simulate_journal(s.exec, was_member);
        s.exec.on({"systemctl", "enable", "orvane.service"}).returns(1, "refused");
        ASSERT_EQ(s.run(s.answers({.accept_licence = true, .tray = false})), EXIT_FAILED);
        EXPECT_EQ(s.log->rollback_note(),
                  t("installer.rollback.done_note", {{"was", t("installer.rollback.was_undone")}}));
        EXPECT_EQ(s.exec.has("journal:ann"), was_member);
        EXPECT_EQ(s.exec.ran({"gpasswd", "-d", "ann", "systemd-journal"}), !was_member);
        EXPECT_FALSE(fs::exists(s.options.record_dir)) << "the record is put back as it was: none";
    }
}

// The lock files an account tool leaves when it is stopped: one whose process is gone is removed, one
// whose process runs or that names none stays, named with what to do.
TEST(LinuxRun, TheAccountToolsLockFilesAStoppedRunLeftGo) {
    RunScene s;
    ASSERT_EQ(s.run(s.answers({.accept_licence = true, .tray = false})), EXIT_OK);
    const fs::path etc = s.options.account_files_dir;
    put(etc / "passwd.lock", "999999999");  // above any process id the kernel gives
    put(etc / "shadow.lock", "999999998");
    put(etc / "group.lock", std::to_string(::getpid()));
    put(etc / "gshadow.lock", "");
    AnswersFields u;
    u.action = "uninstall";
    u.install_dir = s.install;
    u.data_dir = s.data;
    u.remove_data = true;
    ASSERT_EQ(s.run(Answers(u)), EXIT_OK);
    EXPECT_FALSE(fs::exists(etc / "passwd.lock"));
    EXPECT_FALSE(fs::exists(etc / "shadow.lock"));
    EXPECT_TRUE(s.logged("Removed " + (etc / "passwd.lock").string() +
                         ", which a stopped account tool left (process 999999999 is gone)."));
    EXPECT_TRUE(fs::exists(etc / "group.lock"));
    EXPECT_TRUE(fs::exists(etc / "gshadow.lock"));
    EXPECT_TRUE(s.logged_part("warn: " + (etc / "group.lock").string() + " is left by process " +
                              std::to_string(::getpid()) + ": "));
    EXPECT_TRUE(s.logged_part("warn: " + (etc / "gshadow.lock").string() + " is left: "));
    EXPECT_TRUE(s.logged_part("(sudo rm " + (etc / "gshadow.lock").string() + ")"));
}

// An install that kept no record (an earlier version's): the --remove-data uninstall names what may be
// left, the empty folders of root's above both folders and the people still in systemd-journal, each with
// its command; nothing of it is removed.
TEST(LinuxRun, AnUninstallOfAnInstallWithoutRecordSaysWhatMayBeLeft) {
    RunScene s;
    simulate_journal(s.exec);
    const fs::path srv = s.tmp / "srv";
    put(srv / "kept" / "file", "theirs");
    AnswersFields f{.accept_licence = true, .tray = false};
    f.install_dir = srv / "p" / "orvane";
    f.data_dir = srv / "d1" / "d2" / "data";
    ASSERT_EQ(s.run(s.answers(f)), EXIT_OK);
    fs::remove_all(s.options.record_dir);
    AnswersFields u;
    u.action = "uninstall";
    u.install_dir = f.install_dir;
    u.data_dir = f.data_dir;
    u.remove_data = true;
    ASSERT_EQ(s.run(Answers(u)), EXIT_OK);
    EXPECT_TRUE(fs::is_directory(srv / "d1" / "d2"));
    EXPECT_TRUE(s.exec.has("journal:ann"));
    EXPECT_TRUE(
        s.logged("An earlier version of the installer made this install and kept no record of what it made, "
                 "so some of it may be left: the empty folders of root's above the data and program folders "
                 "(to remove them: sudo rmdir " +
                 (srv / "d1" / "d2").string() + " " + (srv / "d1").string() + " " + (srv / "p").string() +
                 "); ann still in systemd-journal, which lets them read the whole system journal (to take them "
                 "out, unless they were in it before: sudo gpasswd -d ann systemd-journal)."));
    EXPECT_FALSE(fs::exists(s.options.record_dir));
}

// A --remove-data uninstall stopped after userdel leaves only the operators group (userdel keeps a group
// with other members): the run again takes it and says it is done.
TEST(LinuxRun, AnUninstallRunAgainTakesTheGroupLeftBehind) {
    RunScene s;
    s.exec.on({"getent", "group", "orvane"}).returns(0, "orvane:x:999:ann\n");
    AnswersFields f;
    f.action = "uninstall";
    f.remove_data = true;
    f.install_dir = s.install;
    f.data_dir = s.data;
    EXPECT_EQ(s.run(Answers(f)), EXIT_OK);
    EXPECT_TRUE(s.exec.ran({"groupdel", "orvane"}));
}

TEST(LinuxRun, AFailedFreshInstallIsRolledBack) {
    RunScene s;
    s.exec.on({"systemctl", "restart", "orvane.service"}).returns(1, "no");
    ASSERT_EQ(s.run(s.answers({.accept_licence = true, .tray = true})), EXIT_FAILED);
    EXPECT_FALSE(fs::exists(s.install));
    EXPECT_FALSE(fs::exists(s.data));
    EXPECT_EQ(files_below(s.sys), std::vector<fs::path>{});
    EXPECT_FALSE(s.exec.has("user:orvane"));
    EXPECT_FALSE(s.exec.has("group:orvane"));
}

// An uninstall whose menu step meets a folder where one of its files should be stops halfway, after its
// program step took the manifest and the app folder. Run again as its message says, once the folder is
// out of the way, it removes what is left (the icon folders the install made too) and says "Done.";
// after it kept the data, --remove-data with that data folder removes the data, the account and the
// group. With nothing left it is refused.
TEST(LinuxRun, AnUninstallThatStoppedHalfwayCanBeRunAgain) {
    struct Row {
        const char* name;
        std::function<fs::path(LinuxBackend&)> in_the_way;
        bool wrapper_left;  // and with it the kept installer it runs
    };
    const Row rows[] = {
        {"menu_entry", [](LinuxBackend& b) { return b.applications_dir / "orvane.desktop"; }, true},
        // Later in the step: the wrapper and the entries are gone by then, the icon record stays.
        {"icon", [](LinuxBackend& b) { return b.icons_dir / "48x48" / "apps" / "orvane.png"; }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RunScene s;
        s.exec.on({"systemctl", "is-active", "--quiet", "orvane.service"}).returns(3);
        ASSERT_EQ(s.run(s.answers({.accept_licence = true, .tray = true})), EXIT_OK);
        LinuxBackend& b = s.b();
        ASSERT_TRUE(fs::exists(b.udev_rule_path()));
        const fs::path obstacle = row.in_the_way(b);
        ASSERT_TRUE(fs::remove(obstacle));
        put(obstacle / "in the way");

        AnswersFields f;
        f.action = "uninstall";
        f.install_dir = s.install;
        f.data_dir = s.data;
        ASSERT_EQ(s.run(Answers(f)), EXIT_FAILED);
        // The step and what blocked it, the path the person must clear.
        EXPECT_TRUE(s.logged_part("Some parts could not be removed: " + t("installer.steps.remove_menu") + " (" +
                                  obstacle.string() + "). Run the uninstall again"));
        EXPECT_FALSE(fs::exists(s.install / "install.json"));
        EXPECT_FALSE(fs::exists(s.install / "app"));
        EXPECT_EQ(fs::exists(b.bin_dir / "orvane"), row.wrapper_left);
        EXPECT_EQ(fs::exists(s.install / "orvane-installer"), row.wrapper_left);

        fs::remove_all(obstacle);
        s.echoed.clear();
        ASSERT_EQ(s.run(Answers(f)), EXIT_OK);
        EXPECT_TRUE(s.logged("Done."));
        // The wrapper, the menu entries, the icons with their folders, the udev rule and the units; the
        // install record stays with the data.
        EXPECT_EQ(files_below(s.sys), std::vector<fs::path>{s.record()});
        EXPECT_FALSE(fs::exists(b.icons_dir));
        EXPECT_FALSE(fs::exists(s.install));
        EXPECT_TRUE(fs::exists(s.data / "config.toml"));
        EXPECT_TRUE(s.exec.has("user:orvane"));
        EXPECT_TRUE(s.exec.has("group:orvane"));
        EXPECT_EQ(s.run(Answers(f)), EXIT_BAD_ANSWERS);

        f.remove_data = true;
        s.echoed.clear();
        ASSERT_EQ(s.run(Answers(f)), EXIT_OK);
        EXPECT_TRUE(s.logged("Done."));
        EXPECT_FALSE(fs::exists(s.data));
        EXPECT_FALSE(s.exec.has("user:orvane"));
        EXPECT_FALSE(s.exec.has("group:orvane"));
        EXPECT_EQ(s.run(Answers(f)), EXIT_BAD_ANSWERS);
    }
}

// The folder that holds an install is not that install: its uninstall leaves the service, the system files,
// the program and the data of the install below it alone.
TEST(LinuxRun, AnUninstallOfTheFolderAboveAnInstallTouchesNothingOfIt) {
    for (const bool remove_data : {false, true}) {
        SCOPED_TRACE(remove_data);
        RunScene s;
        s.exec.on({"systemctl", "is-active", "--quiet", "orvane.service"}).returns(3);
        ASSERT_EQ(s.run(s.answers({.accept_licence = true, .tray = true})), EXIT_OK);
        const std::vector<fs::path> system_files = files_below(s.sys);
        const std::vector<fs::path> data_files = files_below(s.data);

        AnswersFields f;
        f.action = "uninstall";
        f.install_dir = s.install.parent_path();
        f.data_dir = s.data;
        f.remove_data = remove_data;
        const int code = s.run(Answers(f));
        if (!remove_data) EXPECT_EQ(code, EXIT_BAD_ANSWERS);
        EXPECT_EQ(files_below(s.sys), system_files);
        EXPECT_EQ(files_below(s.data), data_files);
        EXPECT_TRUE(fs::exists(s.install / "app" / "orvane-core"));
        EXPECT_TRUE(fs::exists(s.install / "install.json"));
        EXPECT_TRUE(s.exec.has("user:orvane"));
    }
}

// An upgrade rolled back after the menu step leaves the program folder as it was, file for file, though
// the new version carries other program files and an icon in a theme folder the first one left out.
TEST(LinuxRun, AnUpgradeRolledBackLeavesTheProgramFolderAsItWas) {
    RunScene s;
    ASSERT_EQ(s.run(s.answers({.accept_licence = true, .tray = false})), EXIT_OK);
    const auto before = tree_of({s.install});
    ASSERT_TRUE(before.count(s.install / "icon-folders.json"));
    put(s.payload / "orvane-core", "#!/bin/sh\n# the new version\n", 0755);
    put(s.payload / "orvane-icons" / "256x256" / "apps" / "orvane.png", "png 256");
    s.exec.on({"systemctl", "restart", "orvane.service"}).returns(1, "no");
    RunOptions o;
    o.ask = [](const std::string&, const std::string&) { return true; };
    ASSERT_EQ(
        routine::run(s.answers({.action = "upgrade", .accept_licence = true, .tray = false}), s.b(), *s.log, o).code,
        EXIT_FAILED);
    EXPECT_EQ(tree_of({s.install}), before);
    EXPECT_FALSE(fs::exists(s.b().icons_dir / "256x256"));
}

// A tray install makes the autostart and menu folders when they are missing; its uninstall, and the undo
// of a failed install, take them away again and leave every folder that was there before.
TEST(LinuxRun, TheFoldersATrayInstallMadeGoWithIt) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "rolled back" : "uninstalled");
        RunScene s;
        LinuxBackend& b = s.b();
        for (const fs::path& there : {b.unit_dir, b.polkit_dir, b.udev_dir, b.bin_dir}) fs::create_directories(there);
        const auto before = tree_of({s.sys});
        if (fails) s.exec.on({"systemctl", "restart", "orvane.service"}).returns(1, "no");
        ASSERT_EQ(s.run(s.answers({.accept_licence = true, .tray = true})), fails ? EXIT_FAILED : EXIT_OK);
        if (!fails) {
            EXPECT_TRUE(fs::exists(b.autostart_dir / "orvane-tray.desktop"));
            AnswersFields f;
            f.action = "uninstall";
            f.remove_data = true;
            f.install_dir = s.install;
            f.data_dir = s.data;
            ASSERT_EQ(s.run(Answers(f)), EXIT_OK);
        }
        EXPECT_EQ(tree_of({s.sys}), before);
    }
}

// Without a record this installer could have written (an install of an earlier version has none; one that
// others may write is not believed) the uninstall removes no folder beyond its own files.
TEST(LinuxRun, WithoutATrustedRecordNoFolderGoes) {
    for (const char* record : {"missing", "writable by others"}) {
        SCOPED_TRACE(record);
        RunScene s;
        s.exec.on({"systemctl", "is-active", "--quiet", "orvane.service"}).returns(3);
        ASSERT_EQ(s.run(s.answers({.accept_licence = true, .tray = true})), EXIT_OK);
        const fs::path file = s.install / "icon-folders.json";
        if (std::string(record) == "missing")
            fs::remove(file);
        else
            fs::permissions(file, fs::perms::others_write, fs::perm_options::add);
        AnswersFields f;
        f.action = "uninstall";
        f.install_dir = s.install;
        f.data_dir = s.data;
        ASSERT_EQ(s.run(Answers(f)), EXIT_OK);
        EXPECT_EQ(files_below(s.sys), std::vector<fs::path>{s.record()});
        EXPECT_TRUE(fs::is_directory(s.b().autostart_dir));
        EXPECT_TRUE(fs::is_directory(s.b().applications_dir));
    }
}

// An install of an earlier version: a program tree without any marker. A failed upgrade puts back that
// very tree and says "put back"; with a whole app.old kept beside it from a failed run, nothing tells which
// of the two ran: both stay as they were, and the note says so with the repair that mends it.
TEST(LinuxRun, AFailedUpgradeOfAnEarlierVersionsInstallPutsItBack) {
    for (const bool leftover : {false, true}) {
        SCOPED_TRACE(leftover ? "with app.old" : "alone");
        RunScene s;
        s.exec.on({"systemctl", "is-active", "--quiet", "orvane.service"}).returns(3);
        ASSERT_EQ(s.run(s.answers({.accept_licence = true, .tray = false})), EXIT_OK);
        fs::remove(s.install / "app" / ".orvane-copy-complete");
        put(s.install / "app" / "orvane-core", "#!/bin/sh\n# the program that ran\n", 0755);
        if (leftover) put(s.install / "app.old" / "orvane-core", "#!/bin/sh\n# an older one\n", 0755);
        const auto before = tree_of({s.install});
        put(s.payload / "orvane-core", "#!/bin/sh\n# the new version\n", 0755);
        s.exec.on({"systemctl", "restart", "orvane.service"}).returns(1, "no");
        RunOptions o;
        o.ask = [](const std::string&, const std::string&) { return true; };
        ASSERT_EQ(
            routine::run(s.answers({.action = "upgrade", .accept_licence = true, .tray = false}), s.b(), *s.log, o)
                .code,
            EXIT_FAILED);
        EXPECT_EQ(tree_of({s.install}), before);
        const fs::path app = s.install / "app";
        if (leftover)
            EXPECT_EQ(s.log->rollback_note(),
                      t("installer.rollback.incomplete",
                        {{"missing", t("installer.rollback.app_unknown",
                                       {{"app", app.string()}, {"aside", (s.install / "app.old").string()}})},
                         {"action", "repair"},
                         {"folder", " --install-dir " + s.install.string()}}));
        else
            EXPECT_EQ(s.log->rollback_note(),
                      t("installer.rollback.done_note", {{"was", t("installer.rollback.was_put_back")}}));
    }
}

// The time-sync step through the real runner over recorded commands: a command that cannot be started
// fails the step and the run offers the roll-back, which takes the fresh install away; one that runs and
// fails only warns.
TEST(LinuxRun, ATimeSyncCommandThatCannotStartFailsItsStep) {
    for (const bool cannot_start : {true, false}) {
        SCOPED_TRACE(cannot_start ? "cannot_start" : "exits_with_100");
        RunScene s;
        s.options.chrony_runner = {};  // the backend's own runner, over the recorded commands
        s.options.timesync.commands.resolve = [](const std::string& name) -> std::optional<std::string> {
            return "/usr/bin/" + name;
        };
        s.options.chrony_plan = [] {
            timesync_linux::ChronyPlan plan;
            plan.distro.package_manager = "apt";
            plan.install_steps = {{{"apt-get", "update"}, "Install chrony (apt)", {}, false}};
            return plan;
        };
        if (cannot_start)
            s.exec.on({"/usr/bin/apt-get", "update"}).throws([] {
                throw std::system_error(std::make_error_code(std::errc::permission_denied), "exec");
            });
        else
            s.exec.on({"/usr/bin/apt-get", "update"}).returns(100);
        std::vector<std::string> asked;
        RunOptions o;
        o.ask = [&](const std::string& title, const std::string& error) {
            asked.push_back(title + " | " + error);
            return true;
        };
        const int code =
            routine::run(s.answers({.accept_licence = true, .tray = false, .install_chrony = true}), s.b(), *s.log, o)
                .code;
        if (cannot_start) {
            EXPECT_EQ(code, EXIT_FAILED);
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].rfind(t("installer.steps.time_sync") + " | /usr/bin/apt-get: cannot be started: ", 0),
                      0u)
                << asked[0];
            EXPECT_FALSE(fs::exists(s.install));
            EXPECT_FALSE(fs::exists(s.data));
            EXPECT_EQ(files_below(s.sys), std::vector<fs::path>{});
            EXPECT_FALSE(s.exec.ran({"systemctl", "restart", "orvane.service"}));
        } else {
            EXPECT_EQ(code, EXIT_OK);
            EXPECT_TRUE(asked.empty());
            EXPECT_TRUE(s.logged("  > apt-get update -> 100"));
            EXPECT_TRUE(s.logged("warn: time sync setup did not finish; Orvane is installed, set up chrony by hand"));
            EXPECT_TRUE(fs::exists(s.install / "app" / "orvane-core"));
        }
    }
}

// An install into folders that are not there yet makes every one on the way (/srv/p and /srv/p/q for the
// program, /srv/d1 and /srv/d1/d2 for the data). They go with it: the uninstall takes those of the program
// folder, with --remove-data those of the data folder too, and the roll-back of a failed install all of
// them. What was there before stays.
TEST(LinuxRun, TheFoldersMadeOnTheWayGoWithTheInstall) {
    enum class End { uninstalled, data_kept, rolled_back };
    for (const End end : {End::uninstalled, End::data_kept, End::rolled_back}) {
        SCOPED_TRACE(static_cast<int>(end));
        RunScene s;
        const fs::path srv = s.tmp / "srv";
        put(srv / "kept" / "file", "theirs");
        const auto before = tree_of({srv});
        AnswersFields f{.accept_licence = true, .tray = false};
        f.install_dir = srv / "p" / "q" / "orvane";
        f.data_dir = srv / "d1" / "d2" / "data";
        if (end == End::rolled_back) s.exec.on({"systemctl", "restart", "orvane.service"}).returns(1, "no");
        ASSERT_EQ(s.run(s.answers(f)), end == End::rolled_back ? EXIT_FAILED : EXIT_OK);
        if (end == End::rolled_back) {
            EXPECT_EQ(s.log->rollback_note(),
                      t("installer.rollback.done_note", {{"was", t("installer.rollback.was_undone")}}));
            EXPECT_EQ(tree_of({srv}), before);
            continue;
        }
        ASSERT_TRUE(fs::is_directory(*f.data_dir));
        AnswersFields u;
        u.action = "uninstall";
        u.install_dir = f.install_dir;
        u.data_dir = f.data_dir;
        u.remove_data = end == End::uninstalled;
        ASSERT_EQ(s.run(Answers(u)), EXIT_OK);
        if (end == End::uninstalled) {
            EXPECT_EQ(tree_of({srv}), before);
            EXPECT_TRUE(s.logged("Removed " + (srv / "p").string() + "."));
        } else {
            EXPECT_FALSE(fs::exists(srv / "p"));
            EXPECT_TRUE(fs::exists(*f.data_dir / "config.toml")) << "the data and the folders above it stay";
        }
    }
}

// Without a record root alone could have written (an install of an earlier version has none), the
// uninstall takes no folder above the program or data folder; in a program folder another user could
// change, none above the program folder.
TEST(LinuxRun, WithoutATrustedRecordNoFolderAboveGoes) {
    const uid_t other = ::geteuid() + 1000;
    for (const std::string record : {"missing", "writable by others", "in a folder another user owns"}) {
        SCOPED_TRACE(record);
        RunScene s;
        const fs::path srv = s.tmp / "srv";
        std::optional<fs::path> planted;
        s.options.trust.lstat = [&planted, other](const fs::path& p) -> std::optional<FolderStat> {
            auto st = stand_in_lstat(p);
            if (st && planted && p == *planted) return FolderStat{other, other, st->mode};
            return st;
        };
        AnswersFields f{.accept_licence = true, .tray = false};
        f.install_dir = srv / "p" / "q" / "orvane";
        f.data_dir = srv / "d1" / "d2" / "data";
        ASSERT_EQ(s.run(s.answers(f)), EXIT_OK);
        const fs::path file = s.options.record_dir / std::string(INSTALL_RECORD_FILE);
        ASSERT_TRUE(fs::exists(file));
        EXPECT_FALSE(fs::exists(*f.install_dir / std::string(MADE_FOLDERS_RECORD))) << "nothing in the program folder";
        if (record == "missing")
            fs::remove_all(s.options.record_dir);
        else if (record == "writable by others")
            fs::permissions(file, fs::perms::others_write, fs::perm_options::add);
        else
            planted = srv / "p";
        AnswersFields u;
        u.action = "uninstall";
        u.install_dir = f.install_dir;
        u.data_dir = f.data_dir;
        u.remove_data = true;
        s.run(Answers(u));
        EXPECT_FALSE(fs::exists(*f.data_dir));
        EXPECT_TRUE(fs::is_directory(srv / "p" / "q"));
        EXPECT_EQ(fs::is_directory(srv / "d1" / "d2"), record != "in a folder another user owns");
    }
}

// An upgrade over an install made into existing folders, whose data folder (with the folders above it)
// was removed since: the upgrade makes them again and records them; rolled back, it takes them away and
// leaves the record as it was.
TEST(LinuxRun, AnUpgradeRolledBackPutsTheRecordBack) {
    RunScene s;
    const fs::path srv = s.tmp / "srv";
    fs::create_directories(srv / "p" / "q");
    fs::create_directories(srv / "d1" / "d2");
    AnswersFields f{.accept_licence = true, .tray = false};
    f.install_dir = srv / "p" / "q" / "orvane";
    f.data_dir = srv / "d1" / "d2" / "data";
    ASSERT_EQ(s.run(s.answers(f)), EXIT_OK);
    const RecordPlace place = s.b()._record_place();
    const auto recorded = read_install_record(place, *f.install_dir);
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(recorded->program.empty() && recorded->data.empty()) << "nothing made, no folder recorded";
    EXPECT_EQ(recorded->data_folder, f.data_dir);
    fs::remove_all(srv / "d1");
    const auto before = tree_of({srv});
    const auto record_before = install_record_text(place);
    s.exec.on({"systemctl", "restart", "orvane.service"}).returns(1, "no");
    f.action = "upgrade";
    ASSERT_EQ(s.run(s.answers(f)), EXIT_FAILED);
    EXPECT_EQ(tree_of({srv}), before);
    EXPECT_EQ(install_record_text(place), record_before);
}

TEST(LinuxRun, DryRunShowsThePlanOnly) {
    RunScene s;
    ASSERT_EQ(s.run(s.answers({.accept_licence = true}), true), EXIT_OK);
    EXPECT_TRUE(s.commands().empty());
    EXPECT_FALSE(fs::exists(s.install));
    EXPECT_FALSE(fs::exists(s.sys));
}

}  // namespace
}  // namespace orvane::install::routine::testing
