/*
 * Checks Log and default_log_path against real files in a temporary root, with the clock, the temp
 * folder and the platform probes replaced, so that expected lines and paths can be written out in
 * full. A Log picks and opens its file while it is being constructed, so whatever a test needs on
 * disk, such as the tmp folder for the fallback, has to exist before that point. Messages then
 * take two paths, a stamped line to the file and a plain one to the echo callback, and most tests
 * compare both. Later tests cover closing, the default place and two threads sharing one Log.
 */
#include "orvane/install/routine/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "orvane/errors.hpp"
#include "support/temp_root.hpp"

namespace fs = std::filesystem;
using orvane::install::routine::default_log_path;
using orvane::install::routine::Log;
using orvane::install::routine::LogDeps;
using orvane::install::routine::LogPathDeps;
using orvane::testing::read_file;
using orvane::testing::TempRoot;
using orvane::testing::write_file;

namespace {

// std::tm counts years from 1900 and months from 0, so at(2026, 3, 1, 14, 5, 9) stores 126 and 2.
// Weekday, day of the year and daylight saving stay zero, which is enough for a stamp made of date
// and time digits.
std::tm at(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return tm;
}

// The callback from fn() holds a pointer to this object, so declare the Echoes before the Log that
// uses it and do not move it afterwards.
struct Echoes {
    std::vector<std::string> lines;
    Log::Echo fn() {
        return [this](const std::string& s) { lines.push_back(s); };
    }
};

// Every line of a Log built with these gets the stamp 2026-03-01 14:05:09. temp_dir only names
// root/tmp and does not create it, and it refers to the root, which must outlive the result.
LogDeps fixed_clock(const TempRoot& root) {
    LogDeps d;
    d.local_time = [] { return at(2026, 3, 1, 14, 5, 9); };
    d.temp_dir = [&root] { return root.path() / "tmp"; };
    return d;
}

}  // namespace

TEST(Log, LineFormatAndEchoPerLevel) {
    TempRoot root;
    fs::create_directories(root / "tmp");
    Echoes echo;
    // Nobody has made a/b here: the constructor creates the missing parent folders.
    Log log(root / "a" / "b" / "installer.log", echo.fn(), fixed_clock(root));
    log.info("Done.");
    log.warn("disk is slow");
    log.error("it broke");
    log.info("two\nlines");
    // Level names are padded to five characters, so INFO and WARN are followed by two spaces and
    // ERROR by one. A line break inside a message is written as it is, which leaves "lines"
    // without a stamp of its own.
    EXPECT_EQ(read_file(root / "a" / "b" / "installer.log"),
              "2026-03-01 14:05:09 INFO  Done.\n"
              "2026-03-01 14:05:09 WARN  disk is slow\n"
              "2026-03-01 14:05:09 ERROR it broke\n"
              "2026-03-01 14:05:09 INFO  two\nlines\n");
    // The echo gets no stamp, and only warnings and errors get a prefix.
    EXPECT_EQ(echo.lines, (std::vector<std::string>{"Done.", "warn: disk is slow", "error: it broke", "two\nlines"}));
    // Kept without the "error: " prefix, and not cleared by the info() that came after it.
    EXPECT_EQ(log.last_error(), "it broke");
    EXPECT_FALSE(log.is_default());
    EXPECT_FALSE(log.rollback_note().has_value());
}

TEST(Log, AppendsToAnEarlierLogAndIsPrivate) {
    TempRoot root;
    fs::path p = root / "installer.log";
    write_file(p, "earlier line\n");
    ::chmod(p.c_str(), 0600);
    {
        // The inner scope destroys the Log before the file is read back.
        Log log(p, Log::Echo{}, fixed_clock(root));
        log.info("next");
    }
    EXPECT_EQ(read_file(p), "earlier line\n2026-03-01 14:05:09 INFO  next\n");

    fs::path fresh = root / "fresh.log";
    Log log(fresh, Log::Echo{}, fixed_clock(root));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: owner read and write, nothing
    // for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, FailingEchoIsSwitchedOffAndTheFileGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> raise;
    };
    const Case cases[] = {
        {"value error", [] { throw orvane::ValueError("closed stream"); }},
        {"os error", [] { throw std::system_error(EPIPE, std::generic_category()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        int calls = 0;
        Log log(
            root / "l.log",
            [&](const std::string&) {
                ++calls;
                c.raise();
            },
            fixed_clock(root));
        log.info("one");
        log.warn("two");
        // Two messages but one call: the first throw drops the callback, so "two" never reaches
        // it. Both lines are still in the file, including the one whose echo failed.
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(log.has_echo());
        EXPECT_EQ(read_file(root / "l.log"), "2026-03-01 14:05:09 INFO  one\n2026-03-01 14:05:09 WARN  two\n");
    }
}

TEST(Log, OtherEchoErrorsReachTheCaller) {
    TempRoot root;
    Log log(
        root / "l.log", [](const std::string&) { throw std::logic_error("bug"); }, fixed_clock(root));
    // Only the error types of a broken output switch the echo off. Anything else, such as this
    // logic_error, passes through info(), and the callback stays in place.
    EXPECT_THROW(log.info("x"), std::logic_error);
    EXPECT_TRUE(log.has_echo());
}

TEST(Log, UnsafePathFallsBackToAPrivateFolder) {
    TempRoot root;
    fs::create_directories(root / "tmp");
    // The content is compared at the end, to show that nothing was written through the link.
    write_file(root / "target.txt", "keep\n");
    fs::create_symlink(root / "target.txt", root / "link.log");
    fs::create_directories(root / "folder.log");
    ASSERT_EQ(::mkfifo((root / "fifo.log").c_str(), 0600), 0);  // an open would block for a writer's reader
    fs::create_symlink("/dev/null", root / "device.log");
    for (const fs::path& bad : {root / "link.log", root / "folder.log", root / "fifo.log", root / "device.log"}) {
        SCOPED_TRACE(bad);
        Log log(bad, Log::Echo{}, fixed_clock(root));
        log.info("hello");
        EXPECT_TRUE(log.is_open());
        EXPECT_EQ(log.path().filename(), "orvane-installer.log");
        fs::path dir = log.path().parent_path();
        EXPECT_EQ(dir.parent_path(), root / "tmp");
        // rfind with position 0 can match only at the very start, so this is a "starts with" test;
        // the rest of the folder name varies.
        EXPECT_EQ(dir.filename().string().rfind("orvane-installer-", 0), 0u);
        // Equality with owner_all means 0700: group and others have no rights at all.
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(read_file(log.path()), "2026-03-01 14:05:09 INFO  hello\n");
        EXPECT_FALSE(log.is_default());
    }
    EXPECT_EQ(read_file(root / "target.txt"), "keep\n");
}

TEST(Log, FileOfAnotherOwnerIsRefused) {
    // Giving a file away takes root, and root's own id 0 then differs from the new owner 65534.
    if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a file to another owner";
    TempRoot root;
    fs::create_directories(root / "tmp");
    fs::path p = root / "theirs.log";
    write_file(p, "");
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    Log log(p, Log::Echo{}, fixed_clock(root));
    EXPECT_NE(log.path(), p);
}

TEST(Log, NoFileAtAllStillEchoesAndKeepsTheError) {
    TempRoot root;
    Echoes echo;
    LogDeps d = fixed_clock(root);
    d.temp_dir = [&root] { return root / "missing-tmp"; };  // mkdtemp fails here
    fs::create_directories(root / "folder.log");
    // Both places fail: the requested path is a folder, and the private folder cannot be made
    // under a missing parent. path() still names a file directly in the temp folder, though none
    // is open.
    Log log(root / "folder.log", echo.fn(), d);
    EXPECT_FALSE(log.is_open());
    EXPECT_EQ(log.path(), root / "missing-tmp" / "orvane-installer.log");
    log.error("bad");
    EXPECT_EQ(echo.lines, std::vector<std::string>{"error: bad"});
    EXPECT_EQ(log.last_error(), "bad");
}

TEST(Log, CloseWithAndWithoutRemoval) {
    struct Case {
        const char* name;
        const char* folder;
        bool remove;
        bool other_file;
        bool file_left;
        bool folder_left;
    };
    // Removal deletes the log file. Its folder goes too only when it is named OrvaneSetup and
    // nothing else is left in it, so "logs" stays even though it is empty.
    const Case cases[] = {
        {"kept", "OrvaneSetup", false, false, true, true},
        {"setup folder emptied", "OrvaneSetup", true, false, false, false},
        {"setup folder with other files", "OrvaneSetup", true, true, false, true},
        {"any other folder", "logs", true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        fs::path dir = root / c.folder;
        Echoes echo;
        Log log(dir / "installer.log", echo.fn(), fixed_clock(root));
        if (c.other_file) write_file(dir / "other.txt", "x");
        log.info("line");
        log.set_remove_on_close(c.remove);
        log.close();
        EXPECT_EQ(fs::exists(dir / "installer.log"), c.file_left);
        EXPECT_EQ(fs::exists(dir), c.folder_left);
        // close() also resets the request, so the second close has nothing left to remove.
        EXPECT_FALSE(log.remove_on_close());
        log.close();  // a second close changes nothing
        // After closing, messages reach the echo only; the file check below finds just the first
        // line.
        log.info("after close");
        EXPECT_EQ(echo.lines.back(), "after close");
        if (c.file_left) {
            EXPECT_EQ(read_file(dir / "installer.log"), "2026-03-01 14:05:09 INFO  line\n");
        }
    }
}

TEST(Log, DefaultPlaceIsMarked) {
    TempRoot root;
    LogDeps d = fixed_clock(root);
    d.default_path = [&root] { return root / "default.log"; };
    // Without a path the Log asks default_path, and is_default() tells this apart from a path that
    // was given.
    Log log(std::nullopt, Log::Echo{}, d);
    EXPECT_TRUE(log.is_default());
    EXPECT_EQ(log.path(), root / "default.log");
    EXPECT_TRUE(fs::exists(root / "default.log"));
}

TEST(DefaultLogPath, PerPlatform) {
    struct Case {
        const char* name;
        const char* platform;
        bool var_log_writable;
        bool candidate_exists;
        bool candidate_writable;
        std::optional<std::string> program_data;
        fs::path expected;
    };
    // /var/log is used when the folder is writable and the log file there is either absent or
    // writable; otherwise the name in the temp folder carries the user id, here 1234. On win32 an
    // empty ProgramData counts as unset. The expected Windows paths are joined with the host's own
    // separator, so the table holds on any host.
    const Case cases[] = {
        {"linux admin", "linux", true, false, false, std::nullopt, "/var/log/orvane-installer.log"},
        {"existing writable file", "darwin", true, true, true, std::nullopt, "/var/log/orvane-installer.log"},
        {"var log not writable", "linux", false, false, false, std::nullopt, "/scratch/orvane-installer-1234.log"},
        {"existing file not writable", "linux", true, true, false, std::nullopt, "/scratch/orvane-installer-1234.log"},
        {"windows", "win32", false, false, false, std::string("D:\\Data"),
         fs::path("D:\\Data") / "OrvaneSetup" / "installer.log"},
        {"windows without ProgramData", "win32", false, false, false, std::nullopt,
         fs::path("C:\\ProgramData") / "OrvaneSetup" / "installer.log"},
        {"windows with an empty ProgramData", "win32", false, false, false, std::string(""),
         fs::path("C:\\ProgramData") / "OrvaneSetup" / "installer.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogPathDeps d;
        // Answers separately for the folder /var/log and for the log file inside it.
        d.writable = [&](const fs::path& p) { return p == "/var/log" ? c.var_log_writable : c.candidate_writable; };
        d.exists = [&](const fs::path&) { return c.candidate_exists; };
        d.getenv = [&](const std::string& name) { return name == "ProgramData" ? c.program_data : std::nullopt; };
        d.temp_dir = [] { return fs::path("/scratch"); };
        d.real_uid = [] { return 1234ul; };
        fs::path got = default_log_path(c.platform, d);
        EXPECT_EQ(got, c.expected);
        if (std::string_view(c.platform) == "win32") {
            // close() recognises the log's own folder by its name.
            EXPECT_EQ(got.filename(), "installer.log");
            EXPECT_EQ(got.parent_path().filename(), "OrvaneSetup");
        }
    }
}

TEST(Log, TwoThreadsWriteWholeLines) {
    TempRoot root;
    std::atomic<int> echoed{0};
    Log log(
        root / "l.log", [&](const std::string&) { ++echoed; }, fixed_clock(root));
    auto writer = [&log](const std::string& who) {
        // The 200 trailing x's make a line long enough for mixed writes to show: a torn line would
        // lose its stamp at the front or its tail at the end.
        for (int i = 0; i < 500; ++i) log.info(who + " line " + std::to_string(i) + " " + std::string(200, 'x'));
    };
    {
        // jthread joins in its destructor, so both writers are done when this block ends and the
        // file can be read.
        std::jthread a(writer, "window");
        std::jthread b(writer, "worker");
    }
    std::istringstream in(read_file(root / "l.log"));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_EQ(line.rfind("2026-03-01 14:05:09 INFO  ", 0), 0u) << line;
        ASSERT_EQ(line.substr(line.size() - 200), std::string(200, 'x'));
    }
    // Two writers with 500 lines each. The order between the threads is left open.
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(echoed.load(), 1000);
}
