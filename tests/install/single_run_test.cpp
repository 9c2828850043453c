#include "orvane/install/single_run.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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

TEST(RunLock, OneHolderAtATimeNamedByItsProcess) {
    TempDir tmp;
    const fs::path file = tmp.path() / LOCK_NAME;
    {
        RunLock lock = RunLock::take(tmp.path());
        ASSERT_TRUE(lock.held());
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(read_file(file), std::to_string(::getpid()) + "\n");
        EXPECT_NE(::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC, 0) << "no child may keep the lock";

        // flock belongs to the open file, so a second open in this process conflicts as another run would.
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

TEST(RunLock, ALockFileWithoutAProcessIdStillRefuses) {
    TempDir tmp;
    RunLock lock = RunLock::take(tmp.path());
    for (const char* content : {"", "garbage\n", "-5\n", "123456789012345\n"}) {
        SCOPED_TRACE(content);
        write_file(tmp.path() / LOCK_NAME, content);  // rewritten in place: the same file, still locked
        try {
            RunLock second = RunLock::take(tmp.path());
            ADD_FAILURE() << "a second holder";
        } catch (const Busy& e) {
            EXPECT_FALSE(e.holder());
            EXPECT_EQ(std::string(e.what()), t("installer.cli.another_run_unknown"));
        }
    }
}

// Whoever could plant something at the lock's name gets nothing followed and nothing written.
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

    // A file others could write is narrowed when it is taken.
    TempDir loose;
    write_file(loose.path() / LOCK_NAME, "");
    ::chmod((loose.path() / LOCK_NAME).c_str(), 0666);
    RunLock lock = RunLock::take(loose.path());
    struct stat st {};
    ASSERT_EQ(::stat((loose.path() / LOCK_NAME).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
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
