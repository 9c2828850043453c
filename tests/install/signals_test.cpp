// Whole installer processes against closed output pipes and ending signals: the run goes on (or unwinds)
// as a run should, and its log says what happened.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

// Runs separate installer processes and judges them from outside, by exit status, log file and
// what is left on disk. A test calls start, which gives back the child's pid and the read end of
// its standard output, then closes that end at a chosen moment or sends a signal once files on
// disk show that the child has got far enough. Only after wait_for has reaped the child are its
// log and error file read, since until then they may be incomplete. The fixture gives the child a
// private TMPDIR, so leftovers and fallback files can be found there.
extern char** environ;

namespace fs = std::filesystem;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

namespace {

using Clock = std::chrono::steady_clock;

// A started child: its standard output is the write end of a pipe whose read end the test holds.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env,
            const fs::path& err_file) {
    // Close-on-exec keeps both pipe ends out of the child except for the copy that dup2 makes as
    // descriptor 1. If the child inherited the read end too, the pipe would still have a reader
    // after the test closed its own, and writing to it would never fail.
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, p[1], 1);
    // Truncated at each start, so when a test starts several children a failure message shows the
    // errors of the latest one.
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // An inherited variable that extra_env also sets is dropped, because with two entries of
        // one name a lookup could find the old value first.
        if (!extra_env.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
    for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    // These pointers reach into the strings of env, so env has to be complete before this: a later
    // push_back could move the strings and leave the pointers dangling.
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(p[1]);
    child.out = p[0];
    return child;
}

// The child's exit status, or minus the signal that ended it.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // The sign separates a child killed by a signal from one that caught it and exited by itself:
    // for SIGTERM, 15, the first gives -15 and the second, by the shell's convention, 143. The
    // tests that expect 128 plus the signal therefore fail if the default action ended the child.
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Reads up to the first line end, then closes the pipe: the rest of the child's output meets no reader.
std::string read_one_line_and_close(int fd) {
    std::string got;
    char c;
    // One byte at a time, so nothing after the line end is taken from the pipe. End of file or an
    // error also stops the loop, and the result is then empty or lacks its line end.
    while (::read(fd, &c, 1) == 1) {
        got += c;
        if (c == '\n') break;
    }
    ::close(fd);
    return got;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look, for a condition that came true during the final sleep; a limit of zero still
    // gets one check.
    return ready();
}

// With the error code, a folder that cannot be opened gives an empty list instead of an exception.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    return names;
}

// The count includes "." and "..", so an empty folder gives 2 and one that cannot be opened gives
// 0.
std::size_t count_entries(const fs::path& folder) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// A gzip-compressed payload of many small members, so that unpacking it takes a while.
void write_many_member_archive(const fs::path& path, int members) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    const std::string block(4096, '\0');
    struct archive_entry* e = archive_entry_new();
    for (int i = 0; i < members; ++i) {
        archive_entry_clear(e);
        archive_entry_set_pathname(e, ("app/file-" + std::to_string(i)).c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size is part of the header, which is written ahead of the data, so it must be set
        // before archive_write_header.
        archive_entry_set_size(e, static_cast<la_int64_t>(block.size()));
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
        ASSERT_EQ(archive_write_data(a, block.data(), block.size()), static_cast<la_ssize_t>(block.size()));
    }
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
}

// The log and the error file lie beside tmp, not in it, so whatever a test finds in tmp was put
// there by the child.
class SignalsTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(tmp()); }
    fs::path tmp() const { return dir / "tmp"; }
    fs::path log() const { return dir / "run.log"; }
    std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
        more["TMPDIR"] = tmp().string();
        return more;
    }
    fs::path payload_folder() const {
        write_file(dir / "payload" / "orvane-core", "#!/bin/sh\n");
        return dir / "payload";
    }
    std::string err() const { return read_file(dir / "err"); }

    TempDir dir;
};

TEST_F(SignalsTest, ADryRunIntoAPipeNobodyReadsCompletesWithItsWholeLog) {
    Child c = start({INSTALLER, "--headless", "--dry-run", "--accept-licence", "--payload", payload_folder().string(),
                     "--log", log().string()},
                    env(), dir / "err");
    ::close(c.out);  // the reader is gone before the first line
    EXPECT_EQ(wait_for(c.pid), 0) << err();
    const std::string text = read_file(log());
    EXPECT_NE(text.find("[plan 1/"), std::string::npos) << text;
    // The last plan line is there: nothing was cut off when the echo failed.
    const auto at = text.rfind("[plan ");
    // Without a match, substr below would throw on npos; the assertion ends the test with a
    // readable failure instead.
    ASSERT_NE(at, std::string::npos);
    const std::string last = text.substr(at, text.find('\n', at) - at);
    const std::string count = last.substr(last.find('/') + 1, last.find(']') - last.find('/') - 1);
    // In "[plan 3/3] Step 3" the number starts at index 6, the slash is at 7 and the bracket at 9,
    // so both pieces are "3". A log cut off after "[plan 2/3]" would compare "2" with "3" and
    // fail.
    EXPECT_EQ(last.substr(6, last.find('/') - 6), count) << last;
}

TEST_F(SignalsTest, ARealRunIntoAReaderThatClosesAfterOneLineCompletes) {
    Child c = start({FAKE_RUN, "--headless", "--accept-licence", "--log", log().string()},
                    env({{"FAKE_RUN_STEPS", "4"}, {"FAKE_RUN_PAUSE_MS", "40"}}), dir / "err");
    EXPECT_FALSE(read_one_line_and_close(c.out).empty());
    EXPECT_EQ(wait_for(c.pid), 0) << err();
    const std::string text = read_file(log());
    EXPECT_NE(text.find("[4/4] Step 4"), std::string::npos) << text;
    EXPECT_NE(text.find("  > step \"Step 4\""), std::string::npos) << text;
    EXPECT_NE(text.find("Done."), std::string::npos) << text;
}

// Every ending signal, not only those a terminal sends, unwinds the unpack: the staging folder goes.
TEST_F(SignalsTest, AnEndingSignalDuringTheUnpackLeavesNoStagingFolderAndIsLogged) {
    const fs::path archive = dir / "big.tar.gz";
    // Built once for all the signals: 40000 members of 4096 bytes unpack to about 164 MB, while
    // the zeros keep the archive itself small.
    write_many_member_archive(archive, 40000);
    const struct {
        int sig;
        const char* name;
    } rows[] = {{SIGINT, "SIGINT"}, {SIGUSR1, "SIGUSR1"}, {SIGALRM, "SIGALRM"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Removed so that the text checked below can only come from this signal's run.
        fs::remove(log());
        Child c = start({INSTALLER, "--headless", "--dry-run", "--accept-licence", "--payload", archive.string(),
                         "--log", log().string()},
                        env(), dir / "err");
        ::close(c.out);
        // Wait until the unpack is well under way.
        const bool busy = wait_until(
            [&] {
                // More than 200 entries means at least 199 unpacked files, so there is certainly
                // something to clean up when the signal arrives.
                for (const auto& name : entries(tmp()))
                    if (name.rfind("orvane-payload-", 0) == 0 && count_entries(tmp() / name / "payload" / "app") > 200)
                        return true;
                return false;
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(busy) << err();
        // The pid stays reserved for this child until wait_for reaps it, so the signal cannot
        // reach an unrelated process even if the child has just ended.
        ASSERT_EQ(::kill(c.pid, r.sig), 0);
        EXPECT_EQ(wait_for(c.pid), 128 + r.sig) << err();
        const std::vector<std::string> left = entries(tmp());
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
        const std::string text = read_file(log());
        EXPECT_NE(text.find(std::string("interrupted (") + r.name + ")"), std::string::npos) << text;
    }
}

TEST_F(SignalsTest, SigtermDuringAStepRollsTheRunBack) {
    const fs::path mark = dir / "slow-step-started";
    Child c = start({FAKE_RUN, "--headless", "--accept-licence", "--log", log().string()},
                    env({{"FAKE_RUN_STEPS", "3"}, {"FAKE_RUN_SLOW_STEP", "2"}, {"FAKE_RUN_MARK", mark.string()}}),
                    dir / "err");
    ::close(c.out);
    // The mark file shows that the slow step has begun; a signal sent earlier could arrive before
    // there was a step to undo.
    ASSERT_TRUE(wait_until([&] { return fs::exists(mark); }, std::chrono::seconds(30))) << err();
    ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
    EXPECT_EQ(wait_for(c.pid), 128 + SIGTERM) << err();
    const std::string text = read_file(log());
    EXPECT_NE(text.find("The run was interrupted (SIGTERM) during 'Step 2'."), std::string::npos) << text;
    // Undoing goes backwards, newest step first, and includes step 2, which was interrupted
    // midway.
    EXPECT_LT(text.find("undid Step 2"), text.find("undid Step 1")) << text;
    EXPECT_EQ(text.find("[3/3]"), std::string::npos) << text;
    EXPECT_EQ(text.find("Done."), std::string::npos) << text;
}

TEST_F(SignalsTest, ALogThatCannotBeWrittenWhereAskedSaysWhereItWent) {
    // A regular file in the place of the log's folder makes opening the log fail even for root,
    // whom missing permissions would not stop.
    write_file(dir / "not-a-folder", "x");
    const fs::path asked = dir / "not-a-folder" / "run.log";
    Child c =
        start({FAKE_RUN, "--headless", "--dry-run", "--accept-licence", "--log", asked.string()}, env(), dir / "err");
    ::close(c.out);
    EXPECT_EQ(wait_for(c.pid), 0) << err();
    const std::string text = err();
    EXPECT_NE(text.find(asked.string()), std::string::npos) << text;
    // The named fallback exists and holds the run's lines.
    const auto at = text.find(tmp().string());
    ASSERT_NE(at, std::string::npos) << text;
    const std::string rest = text.substr(at);
    // The path is cut out of the message, from the temporary folder's name up to " instead":
    // "/x/tmp/a.log instead" gives "/x/tmp/a.log".
    const fs::path fallback = rest.substr(0, rest.find(" instead"));
    EXPECT_NE(read_file(fallback).find("[plan 1/3] Step 1"), std::string::npos) << fallback;
}

}  // namespace
