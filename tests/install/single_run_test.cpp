#include "orvane/install/single_run.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <vector>
#include <cstdio>
#include <csignal>
#include <thread>

#include "orvane/interruption.hpp"
#include "orvane/text/text.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::single_run {
namespace {

namespace fs = std::filesystem;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

std::string own_name() {
    const std::string cmdline = read_file("/proc/self/cmdline");
    return fs::path(cmdline.substr(0, cmdline.find('\0'))).filename().string();
}

// The file of `st` (its inode moved on by `other`) as the kernel's lock table writes it.
std::string lock_table_file(const struct stat& st, ino_t other = 0) {
    char dev[32];
    std::snprintf(dev, sizeof dev, "%02x:%02x:", major(st.st_dev), minor(st.st_dev));
    return dev + std::to_string(st.st_ino + other);
}

TEST(RunLock, OneHolderAtATimeNamedByItsProcess) {
    TempDir tmp;
    const fs::path file = tmp.path() / LOCK_NAME;
    {
        RunLock lock = RunLock::take(tmp.path());
        ASSERT_TRUE(lock.held());
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "nobody but its owner may open the lock file";
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_NE(::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC, 0) << "no child may keep the lock";

        // flock belongs to the open file, so a second open in this process conflicts as another run would;
        // the kernel's lock table names this process, which holds a descriptor on the file.
        try {
            RunLock second = RunLock::take(tmp.path());
            ADD_FAILURE() << "a second holder";
        } catch (const Busy& e) {
            EXPECT_EQ(e.holder(), ::getpid());
            EXPECT_EQ(std::string(e.what()),
                      t("installer.cli.another_run", {{"pid", std::to_string(::getpid())}, {"program", own_name()}}));
        }
        RunLock moved = std::move(lock);
        EXPECT_FALSE(lock.held());
        EXPECT_THROW(RunLock::take(tmp.path()), Busy);
    }
    // Let go with its holder; the file stays for the next run.
    EXPECT_TRUE(fs::exists(file));
    RunLock again = RunLock::take(tmp.path());
    EXPECT_TRUE(again.held());
}

// A holder is named only by the kernel's lock table, and only while the process it names still has a
// descriptor on the lock file: the process that took a lock may be gone while a child it left the
// descriptor to holds on, and its id may belong to another process by now.
TEST(RunLock, AHolderIsNamedOnlyWhenTheSystemTellsIt) {
    TempDir tmp;
    RunLock lock = RunLock::take(tmp.path());
    struct stat st {};
    ASSERT_EQ(::fstat(lock.fd(), &st), 0);
    const std::string here = lock_table_file(st);
    const std::string elsewhere = lock_table_file(st, 1);
    struct Case {
        const char* name;
        std::string table;
        std::optional<pid_t> want;
    } cases[] = {
        {"the holder with its descriptor", "1: FLOCK  ADVISORY  WRITE 4242 " + here + " 0 EOF\n", 4242},
        {"past other locks and a waiter",
         "1: POSIX  ADVISORY  WRITE 77 " + here + " 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 4343 " + here +
             " 0 EOF\n2: FLOCK  ADVISORY  WRITE 77 " + elsewhere + " 0 EOF\n3: FLOCK  ADVISORY  WRITE 4242 " + here +
             " 0 EOF\n",
         4242},
        {"the taker is gone", "1: FLOCK  ADVISORY  WRITE 4343 " + here + " 0 EOF\n", std::nullopt},
        {"its id now runs something else", "1: FLOCK  ADVISORY  WRITE 4444 " + here + " 0 EOF\n", std::nullopt},
        {"another file", "1: FLOCK  ADVISORY  WRITE 4242 " + elsewhere + " 0 EOF\n", std::nullopt},
        {"no process told", "1: FLOCK  ADVISORY  WRITE -1 " + here + " 0 EOF\n", std::nullopt},
        {"a garbled line", "1: FLOCK  ADVISORY  WRITE 4242x " + here + "\n1: FLOCK\n\n", std::nullopt},
        {"no table", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir proc;
        if (!c.table.empty()) write_file(proc.path() / "locks", c.table);
        fs::create_directories(proc.path() / "4242" / "fd");
        fs::create_symlink(tmp.path() / LOCK_NAME, proc.path() / "4242" / "fd" / "3");
        write_file(proc.path() / "4242" / "cmdline", std::string("/usr/lib/orvane/orvane-installer\0--headless\0", 44));
        fs::create_directories(proc.path() / "4444" / "fd");
        fs::create_symlink("/dev/null", proc.path() / "4444" / "fd" / "3");
        EXPECT_EQ(detail::lock_holder(proc.path(), st), c.want);
        try {
            RunLock second = RunLock::take(tmp.path(), proc.path());
            ADD_FAILURE() << "a second holder";
        } catch (const Busy& e) {
            EXPECT_EQ(e.holder(), c.want);
            EXPECT_EQ(std::string(e.what()),
                      c.want ? t("installer.cli.another_run", {{"pid", "4242"}, {"program", "orvane-installer"}})
                             : t("installer.cli.another_run_unknown"));
        }
    }
}

// The elevated re-run is started by this process's descriptor name of the installer file, which names no
// program: the holder is then named by the file it runs.
TEST(RunLock, AHolderStartedByADescriptorNameIsNamedByItsProgram) {
    TempDir tmp;
    RunLock lock = RunLock::take(tmp.path());
    struct stat st {};
    ASSERT_EQ(::fstat(lock.fd(), &st), 0);
    const std::string table = "1: FLOCK  ADVISORY  WRITE 4242 " + lock_table_file(st) + " 0 EOF\n";
    struct Case {
        const char* name;
        std::string started;
        const char* exe;  // the kernel's link to the running file; none: it cannot be read
        std::string want;
    } cases[] = {
        {"another process's descriptor", "/proc/1330/fd/4", "/tmp/orvane-installer-x1/orvane-installer",
         "orvane-installer"},
        {"its own descriptor", "/proc/self/fd/4", "/usr/lib/orvane/orvane-installer", "orvane-installer"},
        {"a descriptor folder", "/dev/fd/5", "/tmp/orvane-installer-x1/orvane-installer", "orvane-installer"},
        {"a file since removed", "/proc/1330/fd/4", "/tmp/orvane-installer-x1/orvane-installer (deleted)",
         "orvane-installer"},
        {"no link to the file", "/proc/1330/fd/4", nullptr, "orvane-inst"},
        {"a program named by its path", "/opt/inst/fd/4", "/tmp/orvane-installer-x1/orvane-installer", "4"},
        {"a program in a folder named fd", "/proc/x/fd/4", "/tmp/orvane-installer-x1/orvane-installer", "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir proc;
        write_file(proc.path() / "locks", table);
        const fs::path dir = proc.path() / "4242";
        fs::create_directories(dir / "fd");
        fs::create_symlink(tmp.path() / LOCK_NAME, dir / "fd" / "3");
        write_file(dir / "cmdline", c.started + std::string("\0--headless\0", 12));
        write_file(dir / "comm", "orvane-inst\n");
        if (c.exe) fs::create_symlink(c.exe, dir / "exe");
        try {
            RunLock second = RunLock::take(tmp.path(), proc.path());
            ADD_FAILURE() << "a second holder";
        } catch (const Busy& e) {
            EXPECT_EQ(std::string(e.what()), t("installer.cli.another_run", {{"pid", "4242"}, {"program", c.want}}));
        }
    }
}

// A holder killed outright never blocks the next run, whatever it was doing.
TEST(RunLock, AKilledHolderLetsGo) {
    TempDir tmp;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        try {
            RunLock lock = RunLock::take(tmp.path());
            (void)!::write(ready[1], "r", 1);
            for (;;) ::pause();
        } catch (...) {
            ::_exit(1);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    try {
        RunLock second = RunLock::take(tmp.path());
        ADD_FAILURE() << "a second holder";
    } catch (const Busy& e) {
        EXPECT_EQ(e.holder(), holder);
    }
    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(RunLock::take(tmp.path()).held());
}

// Whoever could plant something at the lock's name gets nothing followed, nothing written and no lock.
TEST(RunLock, OnlyARegularFileOfItsOwnIsALockFile) {
    TempDir tmp;
    write_file(tmp.path() / "target", "precious");
    fs::create_symlink(tmp.path() / "target", tmp.path() / LOCK_NAME);
    EXPECT_THROW(RunLock::take(tmp.path()), std::system_error);
    EXPECT_EQ(read_file(tmp.path() / "target"), "precious");

    TempDir fifo;
    ASSERT_EQ(::mkfifo((fifo.path() / LOCK_NAME).c_str(), 0600), 0);
    EXPECT_THROW(RunLock::take(fifo.path()), std::system_error);  // and it does not block

    TempDir folder;
    fs::create_directory(folder.path() / LOCK_NAME);
    EXPECT_THROW(RunLock::take(folder.path()), std::system_error);
    EXPECT_TRUE(fs::is_directory(folder.path() / LOCK_NAME));
}

// A lock file others could open, or another user's, may be held already through a descriptor opened
// while it could be: it makes way for a new file that locks for root alone. The same for the file of
// earlier versions, which everybody could open.
TEST(RunLock, AFileOthersCouldOpenIsReplaced) {
    struct Case {
        const char* name;
        const char* file;
        mode_t mode;
        uid_t owner;
    };
    std::vector<Case> cases = {{"open to everybody", LOCK_NAME, 0644, ::geteuid()},
                               {"writable by the group", LOCK_NAME, 0660, ::geteuid()},
                               {"the earlier versions' file", EARLIER_LOCK_NAME, 0644, ::geteuid()}};
    if (::geteuid() == 0) cases.push_back({"another user's", LOCK_NAME, 0600, 65534});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path old = tmp.path() / c.file;
        write_file(old, "");
        ASSERT_EQ(::chmod(old.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(old.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        // A user who opened it while they could, holding it.
        const int theirs = ::open(old.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(theirs, 0);
        ASSERT_EQ(::flock(theirs, LOCK_SH | LOCK_NB), 0);
        struct stat before {};
        ASSERT_EQ(::fstat(theirs, &before), 0);

        RunLock lock = RunLock::take(tmp.path());
        EXPECT_TRUE(lock.held());
        struct stat now {};
        ASSERT_EQ(::lstat((tmp.path() / LOCK_NAME).c_str(), &now), 0);
        EXPECT_NE(now.st_ino, before.st_ino);
        EXPECT_EQ(now.st_mode & 07777, 0600u);
        EXPECT_EQ(now.st_uid, ::geteuid());
        EXPECT_FALSE(fs::exists(tmp.path() / EARLIER_LOCK_NAME)) << "the earlier file stays";
        ::close(theirs);
    }
}

// Where the system has no private namespaces, the global name alone.
NamedLockDeps without_namespace(MachineLockFn take_lock) {
    return {std::move(take_lock), [](const std::string&) { return std::shared_ptr<void>(); }};
}

TEST(RunLock, TheNamedLockRefusesAsTheLockFileDoes) {
    using Outcome = platform::MachineLockAttempt::Outcome;
    std::string asked;
    auto attempt = [&asked](platform::MachineLockAttempt a) {
        return without_namespace([&asked, a](const std::string& name) {
            asked = name;
            return a;
        });
    };
    bool released = false;
    {
        platform::MachineLockAttempt taken;
        taken.outcome = Outcome::taken;
        taken.hold = std::shared_ptr<void>(&released, [](void* flag) { *static_cast<bool*>(flag) = true; });
        RunLock lock = RunLock::take_named(attempt(std::move(taken)));
        EXPECT_EQ(asked, MACHINE_LOCK_NAME);
        EXPECT_TRUE(lock.held());
        RunLock moved = std::move(lock);
        EXPECT_FALSE(lock.held());
        EXPECT_FALSE(released);
    }
    EXPECT_TRUE(released) << "the named lock outlived its holder";

    platform::MachineLockAttempt held;
    held.outcome = Outcome::held;
    held.holder = 4242;
    held.holder_program = "orvane-installer.exe";
    try {
        RunLock::take_named(attempt(held));
        ADD_FAILURE() << "a second holder";
    } catch (const Busy& e) {
        EXPECT_EQ(e.holder(), 4242);
        EXPECT_EQ(std::string(e.what()),
                  t("installer.cli.another_run", {{"pid", "4242"}, {"program", "orvane-installer.exe"}}));
    }
    held.holder.reset();
    try {
        RunLock::take_named(attempt(held));
        ADD_FAILURE() << "a second holder";
    } catch (const Busy& e) {
        EXPECT_FALSE(e.holder());
        EXPECT_EQ(std::string(e.what()), t("installer.cli.another_run_unknown"));
    }
    platform::MachineLockAttempt empty;
    empty.outcome = Outcome::taken;
    EXPECT_THROW(RunLock::take_named(attempt(empty)), std::system_error);
    // Off Windows there is no named lock to take.
    EXPECT_THROW(RunLock::take_named(), std::system_error);
}

// Somebody else's object at the name the run needs is never taken for a lock, nor passed over: the run is
// refused, told what stands there and what to do.
TEST(RunLock, AnObjectOfAnotherAccountAtTheNameRefusesTheRun) {
    using Outcome = platform::MachineLockAttempt::Outcome;
    struct Case {
        const char* kind;
        const char* owner;
        std::string object;
    };
    const Case cases[] = {
        {"mutex", "DESKTOP\\mallory",
         t("installer.cli.lock_object_of", {{"kind", "mutex"}, {"owner", "DESKTOP\\mallory"}})},
        {"event", "", t("installer.cli.lock_object", {{"kind", "event"}})},
        {"", "", t("installer.cli.lock_object", {{"kind", t("installer.cli.lock_object_unknown")}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        platform::MachineLockAttempt foreign;
        foreign.outcome = Outcome::foreign;
        foreign.foreign_kind = c.kind;
        foreign.foreign_owner = c.owner;
        try {
            RunLock::take_named(without_namespace([&](const std::string&) { return foreign; }));
            ADD_FAILURE() << "the run went on";
        } catch (const NameTaken& e) {
            EXPECT_EQ(std::string(e.what()),
                      t("installer.cli.lock_name_taken", {{"name", MACHINE_LOCK_NAME}, {"object", c.object}}));
        }
    }
}

// With the private namespace of administrators the lock lives in it, where no other account reaches; the
// global name is taken as well while it is free, so that an earlier version's run, which takes only that,
// and this one exclude each other. Somebody else's object there blocks nothing any more.
TEST(RunLock, InThePrivateNamespaceTheGlobalNameOnlyKeepsOutEarlierVersions) {
    using Outcome = platform::MachineLockAttempt::Outcome;
    struct Case {
        const char* name;
        Outcome private_lock;
        Outcome global_lock;
        bool held;          // the run holds its lock
        bool holds_global;  // and the global name with it
        bool busy;
        bool global_fails = false;  // making the object at the global name fails outright
    };
    const Case cases[] = {
        {"both free", Outcome::taken, Outcome::taken, true, true, false},
        {"a foreign object at the global name", Outcome::taken, Outcome::foreign, true, false, false},
        // A symbolic link planted there: "path not found", or "invalid parameter" for a link to itself.
        {"the global name cannot be made", Outcome::taken, Outcome::taken, true, false, false, true},
        {"an earlier version runs", Outcome::taken, Outcome::held, false, false, true},
        {"another run of this version", Outcome::held, Outcome::taken, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        std::map<std::string, int> live;  // name: handles this run still holds
        bool namespace_open = false;
        NamedLockDeps deps;
        deps.admin_namespace = [&](const std::string& prefix) {
            EXPECT_EQ(prefix, NAMESPACE_PREFIX);
            namespace_open = true;
            return std::shared_ptr<void>(&namespace_open, [](void* open) { *static_cast<bool*>(open) = false; });
        };
        std::vector<std::string> notes;
        deps.note = [&notes](const std::string& note) { notes.push_back(note); };
        deps.take_lock = [&](const std::string& name) {
            EXPECT_TRUE(namespace_open);
            asked.push_back(name);
            if (name == MACHINE_LOCK_NAME && c.global_fails)
                throw std::system_error(std::error_code(3, std::system_category()), "CreateFileMappingW");
            platform::MachineLockAttempt got;
            got.outcome = name == PRIVATE_LOCK_NAME ? c.private_lock : c.global_lock;
            if (got.outcome == Outcome::taken) {
                ++live[name];
                got.hold = std::shared_ptr<void>(&live[name], [](void* n) { --*static_cast<int*>(n); });
            }
            if (got.outcome == Outcome::held) got.holder = 4242;
            return got;
        };
        std::optional<RunLock> lock;
        try {
            lock.emplace(RunLock::take_named(deps));
        } catch (const Busy& e) {
            EXPECT_TRUE(c.busy);
            EXPECT_EQ(e.holder(), 4242);
        }
        EXPECT_EQ(lock.has_value(), c.held);
        EXPECT_EQ(asked.front(), PRIVATE_LOCK_NAME);
        EXPECT_EQ(live[PRIVATE_LOCK_NAME], c.held ? 1 : 0) << "a refused run still holds the private lock";
        EXPECT_EQ(live[MACHINE_LOCK_NAME], c.holds_global ? 1 : 0);
        EXPECT_EQ(namespace_open, c.held) << "the namespace and its lock part ways";
        // Passing over the global name is said once, in the log alone.
        EXPECT_EQ(notes.size(), c.held && !c.holds_global ? 1u : 0u);
        if (c.global_fails && !notes.empty()) EXPECT_NE(notes[0].find("CreateFileMappingW"), std::string::npos);
        lock.reset();
        EXPECT_EQ(live[PRIVATE_LOCK_NAME] + live[MACHINE_LOCK_NAME], 0);
        EXPECT_FALSE(namespace_open);
    }
}

TEST(RunsProgram, ComparesTheRunningFile) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(detail::runs_program(::getpid(), self), true);
    EXPECT_EQ(detail::runs_program(::getpid(), "/proc/self/comm"), false);
    EXPECT_EQ(detail::runs_program(::getpid(), "/no/such/program"), std::nullopt);
}

// A run started by a start-up program: killing that program turns into this run's interruption, and so
// does a start-up program that was already gone when the run asked.
TEST(EndWithStartUpProgram, TheParentsDeathInterruptsTheRun) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned run comes back to this test
    const fs::path self = fs::read_symlink("/proc/self/exe");
    struct Case {
        const char* name;
        bool parent_gone_first;
    };
    for (const Case c : {Case{"killed while the run goes on", false}, Case{"gone before the run asked", true}}) {
        SCOPED_TRACE(c.name);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t start_up = ::fork();
        ASSERT_GE(start_up, 0);
        if (start_up == 0) {
            const pid_t me = ::getpid();
            const pid_t run = ::fork();
            if (run == 0) {
                interruption::install_handlers();
                interruption::clear();
                if (c.parent_gone_first)
                    while (::getppid() == me) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // Gone first, the adopter is this test, which runs the same program file: the program
                // named here is one the adopter does not run, as the real start-up program is not.
                end_with_start_up_program(c.parent_gone_first ? fs::path("/proc/self/comm") : self);
                (void)!::write(ready[1], "r", 1);
                for (int i = 0; i < 500 && interruption::pending() == 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ::_exit(interruption::pending() == SIGHUP ? 0 : 1);
            }
            if (c.parent_gone_first) ::_exit(0);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        if (c.parent_gone_first) {
            int st = 0;
            ::waitpid(start_up, &st, 0);
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        } else {
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            ::kill(start_up, SIGKILL);
            int st = 0;
            ::waitpid(start_up, &st, 0);
        }
        ::close(ready[0]);
        int status = 0;
        const pid_t run = ::waitpid(-1, &status, 0);  // the orphan, adopted by this subreaper
        ASSERT_GT(run, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the run saw no SIGHUP";
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The single file's path may name something else by now (its folder's owner swapped it); the start-up
// program that holds the file as it started still runs it, so the run goes on.
TEST(EndWithStartUpProgram, AFileSwappedAtThePathIsNoParentsDeath) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        interruption::install_handlers();
        interruption::clear();
        const int held = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        if (held < 0) ::_exit(2);
        end_with_start_up_program("/proc/self/comm", held);
        ::_exit(interruption::pending() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a swapped path was taken for the start-up program's death";
}

}  // namespace
}  // namespace orvane::install::single_run
