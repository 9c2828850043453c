// The data folder is the service account's and may be swapped for a link at any moment: the checks
// before a run refuse what could lead root elsewhere, and the steps reach the folder only through the
// descriptor they opened it with.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "install/routine/linux/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/executor.hpp"
#include "orvane/install/routine/port.hpp"
#include "orvane/install/routine/step_keys.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine::testing {
namespace {

struct Status {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Status&) const = default;
};

Status status_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A system folder of root's that a link could lead to, with a file of its own.
struct Target {
    fs::path path;
    explicit Target(const fs::path& p) : path(p) {
        put(path / "70-system.rules", "rule\n", 0644);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        before = status_of(path);
        files = tree_of({path});
    }
    Status before{};
    std::map<fs::path, std::string> files;
    void unchanged() const {
        EXPECT_EQ(status_of(path), before);
        EXPECT_EQ(tree_of({path}), files);
    }
};

TEST(LinuxDataFolder, ALinkAtItsNameOrOnTheWayChangesNothingItLeadsTo) {
    struct Row {
        const char* name;
        std::function<fs::path(Scene&, const fs::path& target)> plant;  // gives the data folder
        const char* named;                                              // the part the refusal names
    };
    const Row rows[] = {
        {"at_the_name",
         [](Scene& s, const fs::path& t) {
             fs::create_directories(s.tmp / "shared");
             fs::create_directory_symlink(t, s.tmp / "shared" / "orvdata");
             return s.tmp / "shared" / "orvdata";
         },
         "shared/orvdata"},
        {"on_the_way",
         [](Scene& s, const fs::path& t) {
             fs::create_directory_symlink(t.parent_path(), s.tmp / "way");
             return s.tmp / "way" / t.filename() / "orvdata";
         },
         "way"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s;
        const Target target(s.tmp / "etc" / "rules.d");
        const fs::path data = row.plant(s, target.path);
        const std::string named = (s.tmp / row.named).string() + " is a symbolic link";
        // Refused before any step, and again by the step itself when the link comes later.
        auto problem = s.b().folder_refusal(Folders{s.install, data});
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find(named), std::string::npos) << *problem;
        try {
            s.b()._data(s.answers({.data_dir = data}), data);
            ADD_FAILURE() << "the data step went through a link";
        } catch (const InstallError& e) {
            EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
        }
        target.unchanged();
        EXPECT_FALSE(fs::exists(target.path / "orvdata"));
    }
}

// An administrator's own link on the way (/srv leading to another disk) is still refused, as the walk by
// descriptors cannot pass it, but the refusal says a link is on the way and names the folder it leads to;
// another account's link keeps the warning about that account.
TEST(LinuxDataFolder, RootsLinkOnTheWayNamesTheRealFolder) {
    for (const bool roots : {true, false}) {
        SCOPED_TRACE(roots ? "root's link" : "another account's link");
        Scene s;
        const fs::path disk = s.tmp / "mnt" / "disk", srv = s.tmp / "srv";
        fs::create_directories(disk);
        fs::create_directory_symlink(disk, srv);
        if (!roots) {
            s.options.trust.lstat = [srv](const fs::path& p) -> std::optional<FolderStat> {
                struct stat st {};
                if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
                return FolderStat{p == srv ? 4321u : ::geteuid(), st.st_gid, st.st_mode};
            };
        }
        const fs::path data = srv / "Orvane Data";
        const auto problem = s.b().folder_refusal(Folders{s.install, data});
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find(srv.string() + " is a symbolic link"), std::string::npos) << *problem;
        const std::string forward = "--data-dir " + platform::shell_word((disk / "Orvane Data").string());
        EXPECT_EQ(problem->find(forward) != std::string::npos, roots) << *problem;
        EXPECT_EQ(problem->find("another account could") != std::string::npos, !roots) << *problem;
        if (roots) EXPECT_EQ(problem->find("for example"), std::string::npos) << *problem;
        EXPECT_FALSE(fs::exists(disk / "Orvane Data"));
    }
}

TEST(LinuxDataFolder, MadeByDescriptorWithTheFoldersItMade) {
    Scene s;
    const fs::path data = s.tmp / "d1" / "d2" / "data";
    std::vector<fs::path> made;
    for (const auto& m : s.b()._data(s.answers({.data_dir = data}), data)) made.push_back(m.path);
    EXPECT_EQ(made, (std::vector<fs::path>{s.tmp / "d1", s.tmp / "d1" / "d2", data}));
    EXPECT_EQ(status_of(data), (Status{::geteuid(), ::getegid(), 02775}));
    EXPECT_EQ(read_file(data / "config.toml"), config_toml("127.0.0.1", 3600, data));
    EXPECT_TRUE(s.b()._data(s.answers({.data_dir = data}), data).empty());
}

TEST(LinuxDataFolder, RecordsFollowTheHeldFolderNotALinkPutInItsPlace) {
    Scene s;
    put(s.payload / "EULA.md", "# Licence\n\nText.\n");
    const Target target(s.tmp / "etc" / "tmpfiles.d");
    const Answers a = s.answers({.accept_licence = true});
    s.b()._data(a, s.data);
    // The service account swaps its folder for a link between the two actions of the step.
    fs::rename(s.data, s.tmp / "moved");
    fs::create_directory_symlink(target.path, s.data);
    s.b()._eula(a, s.data, s.payload);
    target.unchanged();
    EXPECT_TRUE(fs::is_regular_file(s.tmp / "moved" / "eula.json"));
    EXPECT_TRUE(fs::is_regular_file(s.tmp / "moved" / "telemetry" / "consent.json"));
}

TEST(LinuxDataFolder, RemovalNeverPassesALink) {
    Scene s;
    const Target target(s.tmp / "etc" / "tmpfiles.d");
    fs::create_directories(s.data.parent_path());
    fs::create_directory_symlink(target.path, s.data);
    try {
        s.b()._remove_data_folder(s.data);
        ADD_FAILURE() << "the removal went through a link";
    } catch (const InstallError& e) {
        EXPECT_NE(std::string(e.what()).find(s.data.string() + " is a symbolic link"), std::string::npos) << e.what();
    }
    target.unchanged();

    Scene real;
    put(real.data / "logs" / "x.log");
    real.b()._remove_data_folder(real.data);
    EXPECT_FALSE(fs::exists(real.data));
    EXPECT_TRUE(fs::exists(real.data.parent_path()));
    EXPECT_NO_THROW(real.b()._remove_data_folder(real.data));
}

TEST(LinuxDataFolder, TheUndoPutsBackOwnerAndModeAndTakesOnlyWhatTheRunAdded) {
    Scene s;
    const bool root = ::geteuid() == 0;
    if (root) s.options.service_owner = [] { return std::optional<orvane::Owner>(orvane::Owner{65534, 65534}); };
    put(s.data / "mine.txt", "kept\n");
    fs::permissions(s.data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const Status before = status_of(s.data);
    rollback::Undo undo = s.b()._undo_accounts(s.data, {}, std::make_shared<const MadeFolders>());
    s.b()._data(s.answers(), s.data);
    EXPECT_EQ(status_of(s.data).mode, 02775u);
    if (root) {
        EXPECT_EQ(status_of(s.data).uid, 65534u);
    }
    undo();
    EXPECT_EQ(status_of(s.data), before);
    EXPECT_EQ(read_file(s.data / "mine.txt"), "kept\n");
    EXPECT_FALSE(fs::exists(s.data / "config.toml"));
}

TEST(LinuxDataFolder, TheUndoRefusesALinkPutInTheFoldersPlace) {
    Scene s;
    const Target target(s.tmp / "etc" / "tmpfiles.d");
    rollback::Undo undo = s.b()._undo_accounts(s.data, {}, std::make_shared<const MadeFolders>());
    s.b()._accounts(s.answers(), s.data, {});
    s.b()._data(s.answers(), s.data);
    fs::rename(s.data, s.tmp / "moved");
    fs::create_directory_symlink(target.path, s.data);
    try {
        undo();
        ADD_FAILURE() << "the undo went through a link";
    } catch (const InstallError& e) {
        EXPECT_NE(std::string(e.what()).find(s.data.string() + " is a symbolic link"), std::string::npos) << e.what();
    }
    target.unchanged();
    // The accounts the run made still go.
    EXPECT_TRUE(s.exec.ran({"userdel", "orvane"}));
    EXPECT_TRUE(s.exec.ran({"groupdel", "orvane"}));
}

// The undo of the account step removes only the data folder its own run made, known by the identity its
// walk saw, and takes away new entries only from the very folder that was there: a folder another user
// made at the name during the run, or one swapped in later, is left with everything in it and named.
TEST(LinuxDataFolder, TheUndoTakesOnlyTheFolderThisRunMade) {
    const bool root = ::geteuid() == 0;
    struct Row {
        const char* name;
        bool there_before;
        bool made_by_another;                // another user's folder stands at the name before the data step
        std::function<void(Scene&)> during;  // between the data step and the undo
        const char* left;                    // the catalogue text of the folder left; none: removed
    };
    // Another user's folder with another user's file at the data folder's name.
    auto other_folder = [root](Scene& s) {
        fs::create_directories(s.data);
        put(s.data / "carol.txt", "carol's\n");
        if (root) {
            ASSERT_EQ(::chown(s.data.c_str(), 65534, 65534), 0);
        }
    };
    const Row rows[] = {
        {"made_by_the_run", false, false, [](Scene&) {}, nullptr},
        {"made_by_another_before_the_data_step", false, true, [](Scene&) {}, "installer.rollback.left_not_made"},
        {"made_by_the_run_then_swapped", false, false,
         [&](Scene& s) {
             fs::rename(s.data, s.tmp / "moved");
             other_folder(s);
         },
         "installer.rollback.left_not_made"},
        {"there_before_then_swapped", true, false,
         [&](Scene& s) {
             fs::rename(s.data, s.tmp / "moved");
             other_folder(s);
         },
         "installer.rollback.left_replaced"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s;
        if (row.there_before) put(s.data / "mine.txt", "kept\n");
        rollback::Undo undo = s.b()._undo_accounts(s.data, {}, std::make_shared<const MadeFolders>());
        s.b()._accounts(s.answers(), s.data, {});
        if (row.made_by_another) other_folder(s);
        try {
            s.b()._data(s.answers(), s.data);
        } catch (const InstallError&) {
            EXPECT_TRUE(row.made_by_another && root) << "only another user's folder is refused";
        }
        row.during(s);
        if (!row.left) {
            undo();
            EXPECT_FALSE(fs::exists(fs::symlink_status(s.data)));
            continue;
        }
        try {
            undo();
            ADD_FAILURE() << "a folder that is not the run's was called undone";
        } catch (const InstallError& e) {
            EXPECT_EQ(std::string(e.what()), orvane::t(row.left, {{"folder", s.data.string()}}));
        }
        EXPECT_EQ(read_file(s.data / "carol.txt"), "carol's\n") << "nothing inside was touched";
        EXPECT_EQ(tree_of({s.data}).size(), 1u);
        if (root) {
            EXPECT_EQ(status_of(s.data).uid, 65534u);
        }
        // The accounts the run made still go.
        EXPECT_TRUE(s.exec.ran({"userdel", "orvane"}));
        EXPECT_TRUE(s.exec.ran({"groupdel", "orvane"}));
    }
}

// The whole run: another user makes a folder at the data folder's name while the account step runs and
// another puts a file in it. The data step refuses it, and the roll-back leaves both, names the folder
// and does not call the installation undone.
TEST(LinuxDataFolder, ARunRolledBackLeavesAFolderAnotherUserMadeAtTheName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give folders away";
    Scene s;
    s.options.installer_src = s.tmp / "dist" / "orvane-installer";
    put(*s.options.installer_src, "installer", 0755);
    s.options.trust.user_name = [](uid_t uid) -> std::optional<std::string> {
        return uid == 65534 ? std::optional<std::string>("dave") : std::nullopt;
    };
    s.exec.on_prefix({"useradd"}).respond([&s](const orvane::testing::Call&, FakeExec& f) {
        fs::create_directories(s.data);
        put(s.data / "carol.txt", "carol's\n");
        EXPECT_EQ(::chown(s.data.c_str(), 65534, 65534), 0);
        f.set("user:orvane");
        return orvane::platform::CommandResult{0, "", ""};
    });
    AnswersFields f{.accept_licence = true, .tray = false};
    ASSERT_EQ(routine::run(s.answers(f), s.b(), *s.log, RunOptions{}).code, EXIT_FAILED);
    EXPECT_TRUE(s.logged_part(s.data.string() + " belongs to dave (65534)")) << ::testing::PrintToString(s.echoed);
    EXPECT_TRUE(s.logged("warn: could not undo '" + orvane::t("installer.steps.service_account") +
                         "': " + orvane::t("installer.rollback.left_not_made", {{"folder", s.data.string()}})))
        << ::testing::PrintToString(s.echoed);
    EXPECT_FALSE(s.logged_part("Rolled back: the "));
    EXPECT_EQ(s.log->rollback_note(),
              orvane::t("installer.rollback.not_undone", {{"folder", " --install-dir " + s.install.string()}}));
    EXPECT_EQ(read_file(s.data / "carol.txt"), "carol's\n");
    EXPECT_EQ(status_of(s.data).uid, 65534u);
    EXPECT_TRUE(s.exec.ran({"userdel", "orvane"}));
}

TEST(LinuxDataFolder, JudgedBeforeAnyStep) {
    struct Row {
        const char* name;
        std::function<fs::path(Scene&)> setup;  // gives the data folder
        const char* found;                      // in the refusal; empty: none
    };
    const Row rows[] = {
        {"open_folder_on_the_way",
         [](Scene& s) {
             fs::create_directories(s.tmp / "open");
             fs::permissions(s.tmp / "open", fs::perms::all);
             return s.tmp / "open" / "data";
         },
         "open may be written to by its group or by every user"},
        {"link_in_an_open_folder",
         [](Scene& s) {
             fs::create_directories(s.tmp / "open");
             fs::permissions(s.tmp / "open", fs::perms::all);
             fs::create_directory_symlink(s.tmp / "etc", s.tmp / "open" / "data");
             return s.tmp / "open" / "data";
         },
         "open/data is a symbolic link"},
        {"sticky_folder_on_the_way",
         [](Scene& s) {
             fs::create_directories(s.tmp / "shared");
             fs::permissions(s.tmp / "shared", fs::perms::all | fs::perms::sticky_bit);
             return s.tmp / "shared" / "data";
         },
         ""},
        {"the_service_accounts_own_folder",
         [](Scene& s) {
             fs::create_directories(s.data);
             return s.data;
         },
         ""},
        {"dot_dot_in_the_data_folder", [](Scene& s) { return s.tmp / "new one" / ".." / "data"; },
         "holds the part \"..\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s;
        const fs::path data = row.setup(s);
        const auto problem = s.b().folder_refusal(Folders{s.install, data});
        if (std::string(row.found).empty()) {
            EXPECT_FALSE(problem) << *problem;
        } else {
            ASSERT_TRUE(problem);
            EXPECT_EQ(problem->rfind("the data folder " + data.string(), 0), 0u) << *problem;
            EXPECT_NE(problem->find(row.found), std::string::npos) << *problem;
        }
    }
}

TEST(LinuxDataFolder, AnotherAccountsFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give folders away";
    Scene s;
    s.options.service_owner = [] { return std::optional<orvane::Owner>(orvane::Owner{65533, 65533}); };
    s.options.trust.user_name = [](uid_t uid) -> std::optional<std::string> {
        return uid == 65534 ? std::optional<std::string>("dave") : std::nullopt;
    };
    fs::create_directories(s.tmp / "home" / "dave" / "orvdata");
    ASSERT_EQ(::chown((s.tmp / "home" / "dave").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((s.tmp / "home" / "dave" / "orvdata").c_str(), 65534, 65534), 0);
    for (const fs::path& data : {s.tmp / "home" / "dave" / "orvdata", s.tmp / "home" / "dave" / "new"}) {
        SCOPED_TRACE(data);
        const auto problem = s.b().folder_refusal(Folders{s.install, data});
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->find("belongs to dave (65534)"), std::string::npos) << *problem;
        EXPECT_THROW(s.b()._data(s.answers({.data_dir = data}), data), InstallError);
    }
    EXPECT_FALSE(fs::exists(s.tmp / "home" / "dave" / "new"));
    EXPECT_EQ(status_of(s.tmp / "home" / "dave" / "orvdata").uid, 65534u);
}

// "/opt/new one/../orv" reads one way to the checks and another to systemd: refused, naming the part,
// before anything is made.
TEST(LinuxDataFolder, DotPartsAreRefusedBeforeAnyStep) {
    for (const std::string which : {"install", "data"}) {
        SCOPED_TRACE(which);
        Scene s;
        const fs::path dotted = s.tmp / "new one" / ".." / "orv";
        AnswersFields f;
        if (which == "install")
            f.install_dir = dotted;
        else
            f.data_dir = dotted;
        for (const char* action : {"install", "uninstall"}) {
            f.action = action;
            f.remove_data = true;
            try {
                plan_of(s.b(), s.answers(f));
                ADD_FAILURE() << "planned " << dotted;
            } catch (const AnswersError& e) {
                EXPECT_NE(std::string(e.what()).find("holds the part \"..\""), std::string::npos) << e.what();
            }
        }
        EXPECT_FALSE(fs::exists(s.tmp / "new one"));
        EXPECT_TRUE(s.commands().empty());
    }
}

}  // namespace
}  // namespace orvane::install::routine::testing
