/*
 * Checks the files that telemetry keeps in its own folder below the data folder: how the folder is
 * made, how JSON is written and read back, the lock that keeps writers apart and the marker for
 * identified traffic. The lock has two stages, one among the threads of the process and one on a
 * lock file among processes; locked runs its block in either case and passes it whether the file
 * lock was got. LockHolder puts a real second process behind that lock, while BusyLocker and an
 * injected clock replace it where attempts and sleeps are counted.
 */
#include "orvane/telemetry/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace orvane::telemetry;
using Clock = std::chrono::steady_clock;

namespace {

using orvane::testing::file_mode;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// The umask belongs to the whole process, so the destructor puts the old one back even when a test
// ends early.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A child process that holds the folder lock until told to let go (or is killed). The destructor always
// kills and reaps it, so no test leaves a process behind.
class LockHolder {
public:
    // Returns only once the child has reported through `ready` whether it got the lock, so a test
    // can rely on held() at once. The second pipe, `release`, runs the other way and keeps the
    // child waiting.
    explicit LockHolder(const fs::path& data_dir) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // Comes after the child has closed its own write end of `release`; if that stayed
            // open, the read below would never see the end of the pipe when the parent goes away.
            FolderLock lock(data_dir, 0.0);
            const char flag = lock.file_locked() ? '1' : '0';
            (void)!::write(ready[1], &flag, 1);
            char c;
            (void)!::read(release[0], &c, 1);  // returns when told, or when the parent goes away
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_fd_ = release[1];
        char flag = 0;
        // The parent has closed its write end, so a child that dies before reporting gives end of
        // file here, not a hang, and counts as not held.
        if (::read(ready[0], &flag, 1) != 1) flag = 0;
        ::close(ready[0]);
        held_ = flag == '1';
    }
    ~LockHolder() {
        if (release_fd_ >= 0) ::close(release_fd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool held() const { return held_; }
    void let_go() {
        const char c = 'x';
        (void)!::write(release_fd_, &c, 1);
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool held_ = false;
};

// A locking facility that is always busy, counting attempts.
struct BusyLocker : FileLocker {
    int attempts = 0;
    int unlocks = 0;
    Result try_lock(int) override {
        ++attempts;
        return Result::busy;
    }
    void unlock(int) override { ++unlocks; }
};

}  // namespace

// ---- Names and the folder -----------------------------------------------------------------------

TEST(TelemetryDir, IsPathArithmeticOnly) { EXPECT_EQ(telemetry_dir("/srv/data"), fs::path("/srv/data/telemetry")); }

TEST(EnsureDir, LeavesAnExistingFolderAlone) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "open";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0777);
    EXPECT_EQ(ensure_dir(dir), dir);
    // The mode is set only on a folder that ensure_dir makes itself.
    EXPECT_EQ(file_mode(dir), 0777u);
}

TEST(EnsureDir, NewFolderGetsItsModeDespiteTheUmask) {
    TempDir tmp;
    const fs::path parent = tmp.path() / "made";
    const fs::path dir = parent / "telemetry";
    {
        // With umask 077 a mode of 0750 given to mkdir would end as 0700, so the folder's bits
        // have to be set afterwards. The parent gets no such care and stays at 0777 less the
        // umask, 0700.
        UmaskGuard umask(077);
        EXPECT_EQ(ensure_dir(dir), dir);
    }
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(file_mode(dir), 0750u);
    EXPECT_EQ(file_mode(parent), 0700u);
}

TEST(EnsureDir, NeverChangesTheBitsBehindALink) {
    TempDir tmp;
    const fs::path target = tmp.path() / "target";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0700);
    const fs::path link = tmp.path() / "telemetry";
    fs::create_directory_symlink(target, link);
    EXPECT_EQ(ensure_dir(link), link);
    // A folder behind a link counts as existing: 0750 here would mean the mode was set through the
    // link.
    EXPECT_EQ(file_mode(target), 0700u);
    // A dangling link is in the way like a file; nothing is created behind it.
    const fs::path dangling = tmp.path() / "dangling";
    fs::create_symlink(tmp.path() / "nowhere", dangling);
    EXPECT_THROW(ensure_dir(dangling), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
}

TEST(EnsureDir, AFileInTheWayIsAnError) {
    TempDir tmp;
    const fs::path file = tmp.path() / "telemetry";
    write_file(file, "x");
    try {
        ensure_dir(file);
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
}

// ---- JSON files ---------------------------------------------------------------------------------

TEST(ReadJson, UnreadableOrUnparsableCountsAsAbsent) {
    TempDir tmp;
    struct Case {
        const char* name;
        std::string bytes;
    };
    // "null" is valid JSON but counts as absent all the same. The byte-order mark needs a test of
    // its own in read_json, because the JSON library skips it when parsing.
    const Case cases[] = {
        {"empty", ""},
        {"open brace", "{"},
        {"not utf-8", "\"\xff\xfe\""},
        {"null", "null"},
        {"text after the value", "{} x"},
        {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}"},
    };
    for (const auto& c : cases) {
        const fs::path p = tmp.path() / "doc.json";
        write_file(p, c.bytes);
        EXPECT_FALSE(read_json(p).has_value()) << c.name;
    }
    EXPECT_FALSE(read_json(tmp.path() / "missing.json").has_value());
    EXPECT_FALSE(read_json(tmp.path()).has_value()) << "a folder";
}

TEST(ReadJson, GivesAnyValue) {
    TempDir tmp;
    const fs::path p = tmp.path() / "doc.json";
    write_file(p, "[1,2]");
    EXPECT_EQ(read_json(p), json::array({1, 2}));
    write_file(p, " \"\\u00e9\"\n");
    EXPECT_EQ(read_json(p), json("\xC3\xA9"));
    write_file(p, "false");
    EXPECT_EQ(read_json(p), json(false));
}

TEST(WriteJson, WritesTheExactCompactForm) {
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    fs::create_directory(data);
    const fs::path p = telemetry_dir(data) / "x.json";
    const json doc = {{"b", 1}, {"a", {{"d", true}, {"c", "\xC3\xA9"}}}};
    write_json(p, doc);
    EXPECT_EQ(read_file(p), R"({"a":{"c":"\u00e9","d":true},"b":1})");
    EXPECT_EQ(read_file(p).size(), 35u);
    EXPECT_EQ(file_mode(p), 0600u);
    EXPECT_EQ(file_mode(telemetry_dir(data)), 0750u);
}

TEST(WriteJson, EscapesControlAndNonAsciiCharacters) {
    TempDir tmp;
    const fs::path p = tmp.path() / "x.json";
    // tab, line feed, carriage return, backspace, form feed, U+0001, DEL, quote, backslash, slash, U+1F600
    const json doc = {{"\xC3\xA9t\xC3\xA9", "\t\n\r\b\f\x01\x7f\"\\/\xF0\x9F\x98\x80"},
                      {"n", {1700000000.0, 0.5, 1e16, -3, nullptr}}};
    write_json(p, doc, {.mode = 0644, .fsync = false});
    // Characters above U+FFFF become a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten
    // bits give d83d and lower ten de00. DEL is escaped too, the slash is not.
    EXPECT_EQ(read_file(p),
              R"({"n":[1700000000.0,0.5,1e+16,-3,null],"\u00e9t\u00e9":"\t\n\r\b\f\u0001\u007f\"\\/\ud83d\ude00"})");
    EXPECT_EQ(file_mode(p), 0644u);
}

TEST(JsonText, RealsInTheirShortestFormWithTheFixedExponentRange) {
    struct Case {
        double value;
        const char* text;
    };
    // The plain form holds from 0.0001 up to below 1e16; outside it the exponent has a sign and at
    // least two digits. A ".0" marks whole reals, and zero keeps its sign.
    const Case cases[] = {
        {1e15, "1000000000000000.0"},  // still plain: the exponent form starts at 1e+16
        {123456789012345.6, "123456789012345.6"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {2.5e-07, "2.5e-07"},
        {-0.0, "-0.0"},
        {1700000000.25, "1700000000.25"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_text(json(c.value)), c.text) << c.text;
}

TEST(JsonText, TakesOtherSeparators) {
    const json doc = {{"z", json::array({1, json::object(), json::array()})}, {"a", nullptr}};
    EXPECT_EQ(json_text(doc, ", ", ": "), R"({"a": null, "z": [1, {}, []]})");
}

TEST(WriteJson, AFailedWriteKeepsThePreviousFile) {
    TempDir tmp;
    const fs::path p = tmp.path() / "x.json";
    write_json(p, json{{"a", 1}});
    // A folder in the parent's place cannot be replaced by a file rename.
    const fs::path blocked = tmp.path() / "sub";
    // x.json is itself a folder with content here, and no rename can put a file in its place; this
    // fails for the superuser too, which missing permissions would not.
    fs::create_directories(blocked / "x.json" / "inner");
    EXPECT_THROW(write_json(blocked / "x.json", json{{"a", 2}}), std::system_error);
    EXPECT_EQ(read_file(p), R"({"a":1})");
}

// ---- The folder lock ----------------------------------------------------------------------------

TEST(Locked, RunsTheBlockWithTheFileLockAndKeepsTheLockFile) {
    TempDir tmp;
    const fs::path lock_file = telemetry_dir(tmp.path()) / LOCK_FILE;
    int result = locked(tmp.path(), [&](bool got) {
        EXPECT_TRUE(got);
        EXPECT_TRUE(fs::exists(lock_file));
        return 7;
    });
    EXPECT_EQ(result, 7);
    const unsigned mode = file_mode(lock_file);
    for (int i = 0; i < 3; ++i) locked(tmp.path(), [](bool got) { EXPECT_TRUE(got); });
    ASSERT_TRUE(fs::is_regular_file(lock_file));
    // The file stays empty and is kept after release: were it removed, a waiting process could
    // lock the old file while another locks a new one of the same name.
    EXPECT_EQ(fs::file_size(lock_file), 0u);
    EXPECT_EQ(file_mode(lock_file), mode);
    EXPECT_EQ(file_mode(telemetry_dir(tmp.path())), 0750u);
}

TEST(Locked, SecondProcessWaitsUntilTheFirstReleases) {
    TempDir tmp;
    LockHolder holder(tmp.path());
    ASSERT_TRUE(holder.held());
    auto releaser = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.let_go();
    });
    const auto start = Clock::now();
    const bool got = locked(
        tmp.path(), [](bool g) { return g; }, 5.0);
    const double waited = seconds_since(start);
    releaser.get();
    EXPECT_TRUE(got);
    // The clock starts a little after the releaser's 300 ms began, hence 0.25. Staying under 4.0
    // shows that the release ended the wait and not the limit of 5.0.
    EXPECT_GE(waited, 0.25);
    EXPECT_LT(waited, 4.0);
}

TEST(Locked, AHolderThatNeverReleasesMakesTheBlockRunWithoutTheLock) {
    TempDir tmp;
    LockHolder holder(tmp.path());
    ASSERT_TRUE(holder.held());
    const auto start = Clock::now();
    bool ran = false;
    locked(
        tmp.path(),
        [&](bool got) {
            ran = true;
            EXPECT_FALSE(got);
        },
        0.3);
    EXPECT_TRUE(ran);
    EXPECT_GE(seconds_since(start), 0.29);
    // The holder keeps its lock.
    EXPECT_FALSE(locked(
        tmp.path(), [](bool g) { return g; }, 0.0));
}

TEST(Locked, NestedUseInOneThreadGetsTheThreadLockButNotTheFile) {
    TempDir tmp;
    locked(tmp.path(), [&](bool outer) {
        EXPECT_TRUE(outer);
        // The thread lock may be taken again by the thread that has it, but the file is opened
        // anew, and the new handle finds the outer one's lock in its way even within one process.
        FolderLock inner(tmp.path(), 0.05);
        EXPECT_TRUE(inner.thread_locked());
        EXPECT_FALSE(inner.file_locked());
    });
    // Both holds are gone.
    EXPECT_TRUE(locked(
        tmp.path(), [](bool g) { return g; }, 0.0));
}

TEST(Locked, AnotherThreadHoldingTheThreadLockIsWaitedOutThenTheFileDecides) {
    // Two folders, because the thread lock is one for the whole process: holding it for data_a
    // blocks data_b too. When the 0.1 s run out, the file lock is tried all the same.
    TempDir data_a, data_b;
    std::promise<void> entered, leave;
    std::thread other([&] {
        FolderLock lock(data_a.path(), 0.0);
        entered.set_value();
        leave.get_future().wait();
    });
    entered.get_future().wait();
    const auto start = Clock::now();
    FolderLock mine(data_b.path(), 0.1);
    EXPECT_GE(seconds_since(start), 0.09);
    EXPECT_FALSE(mine.thread_locked());
    EXPECT_TRUE(mine.file_locked());  // another folder's lock file is free
    // Has to come before join, as the other thread waits for it.
    leave.set_value();
    other.join();
}

TEST(Locked, ErrorsOfTheBlockPassAfterEverythingIsReleased) {
    TempDir tmp;
    EXPECT_THROW(locked(tmp.path(), [](bool) -> void { throw std::logic_error("boom"); }), std::logic_error);
    // The thread lock is free for another thread, and the file lock for a new handle.
    auto other = std::async(std::launch::async, [&] {
        // Asked from another thread on purpose: the thread lock lets its own thread in again, so a
        // leaked one would go unnoticed in this thread.
        FolderLock lock(tmp.path(), 0.0);
        return lock.thread_locked() && lock.file_locked();
    });
    EXPECT_TRUE(other.get());
    EXPECT_TRUE(fs::exists(telemetry_dir(tmp.path()) / LOCK_FILE));
}

TEST(Locked, ALinkInPlaceOfTheLockFileIsNotFollowed) {
    TempDir tmp;
    const fs::path dir = telemetry_dir(tmp.path());
    fs::create_directory(dir);
    const fs::path target = tmp.path() / "elsewhere";
    write_file(target, "keep");
    fs::create_symlink(target, dir / LOCK_FILE);
    const auto start = Clock::now();
    // The link makes opening the file fail, which no waiting can cure, so the block runs without
    // the lock at once, despite the limit of 5.0 s.
    EXPECT_FALSE(locked(
        tmp.path(), [](bool g) { return g; }, 5.0));
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_TRUE(fs::is_symlink(dir / LOCK_FILE));
}

// Root writing for the service account: the lock file it creates (or finds from an earlier root run)
// goes to that account, or the service could never open it read-write and would never take the lock.
TEST(Locked, AnOwnerGetsTheLockFileButNeverAHardLinkedOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give files away";
    const orvane::Owner service{54321, 54322};
    TempDir tmp;
    const fs::path lock = telemetry_dir(tmp.path()) / LOCK_FILE;
    {
        FolderLock held(tmp.path(), 0.0, {}, service);
        EXPECT_TRUE(held.file_locked());
    }
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, service.uid);
    EXPECT_EQ(st.st_gid, service.gid);

    ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);  // as an earlier install left it
    { FolderLock held(tmp.path(), 0.0, {}, service); }
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, service.uid);

    TempDir other;
    const fs::path victim = other.path() / "root-file";
    write_file(victim, "x");
    fs::create_directories(telemetry_dir(other.path()));
    // Both names now lead to one file, and an owner belongs to the file, not the name: handing
    // over the lock file would hand over `victim` as well.
    fs::create_hard_link(victim, telemetry_dir(other.path()) / LOCK_FILE);
    { FolderLock held(other.path(), 0.0, {}, service); }
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    TempDir plain;  // without an owner nothing changes hands
    { FolderLock held(plain.path(), 0.0); }
    ASSERT_EQ(::lstat((telemetry_dir(plain.path()) / LOCK_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST(Locked, ALockFileThatCannotBeOpenedForWritingCostsNoWait) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser opens any file";
    TempDir tmp;
    const fs::path dir = telemetry_dir(tmp.path());
    fs::create_directory(dir);
    write_file(dir / LOCK_FILE, "");
    ::chmod((dir / LOCK_FILE).c_str(), 0444);
    const auto start = Clock::now();
    // A refused open is not a lock in use, so there are no retries.
    EXPECT_FALSE(locked(
        tmp.path(), [](bool g) { return g; }, 5.0));
    EXPECT_LT(seconds_since(start), 1.0);
}

TEST(Locked, AnUnusableDataFolderRunsTheBlockAtOnce) {
    TempDir tmp;
    // A regular file in the data folder's place: the telemetry folder cannot be made below it, yet
    // the block runs, told that it has no lock.
    write_file(tmp.path() / "file", "x");
    bool ran = false;
    locked(tmp.path() / "file", [&](bool got) {
        ran = true;
        EXPECT_FALSE(got);
    });
    EXPECT_TRUE(ran);
}

TEST(Locked, WaitZeroMakesOneAttemptWithoutSleeping) {
    TempDir tmp;
    auto busy = std::make_shared<BusyLocker>();
    int sleeps = 0;
    LockDeps deps{.now = {}, .sleep = [&](std::chrono::duration<double>) { ++sleeps; }, .locker = busy};
    EXPECT_FALSE(locked(
        tmp.path(), [](bool g) { return g; }, 0.0, deps));
    EXPECT_EQ(busy->attempts, 1);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(busy->unlocks, 0);
}

TEST(Locked, RetriesEveryFiveMillisecondsUntilTheDeadline) {
    TempDir tmp;
    auto busy = std::make_shared<BusyLocker>();
    Clock::time_point now{};
    std::vector<double> sleeps;
    LockDeps deps{.now = [&] { return now; },
                  .sleep =
                      [&](std::chrono::duration<double> d) {
                          sleeps.push_back(d.count());
                          // The fake clock moves only here, so no real time passes. The steps are
                          // 0.005 s against a limit of 0.02 s: 0.02 / 0.005 = 4 sleeps, with one
                          // attempt before each and one after the last.
                          now += std::chrono::duration_cast<Clock::duration>(d);
                      },
                  .locker = busy};
    EXPECT_FALSE(locked(
        tmp.path(), [](bool g) { return g; }, 0.02, deps));
    // Attempts at 0, 5, 10, 15 and 20 ms; the one at the deadline is the last.
    EXPECT_EQ(busy->attempts, 5);
    ASSERT_EQ(sleeps.size(), 4u);
    for (double s : sleeps) EXPECT_DOUBLE_EQ(s, 0.005);
}

TEST(Locked, TheWindowsStandInHasNoLockingAndTheBlockStillRuns) {
    TempDir tmp;
    LockDeps deps{.now = {}, .sleep = {}, .locker = platform_file_locker("win32")};
    EXPECT_FALSE(locked(
        tmp.path(), [](bool g) { return g; }, 0.02, deps));
    EXPECT_TRUE(fs::exists(telemetry_dir(tmp.path()) / LOCK_FILE));
}

// ---- Identified traffic -------------------------------------------------------------------------

TEST(IdentifiedTraffic, WritesOnlyIntoAnExistingFolder) {
    TempDir tmp;
    // The folder itself is the condition: while it is absent, marking does nothing and the last
    // time reads as 0.0.
    mark_identified_traffic(tmp.path(), 1700000000.0);
    EXPECT_FALSE(fs::exists(telemetry_dir(tmp.path())));
    EXPECT_EQ(last_identified_at(tmp.path()), 0.0);

    fs::create_directory(telemetry_dir(tmp.path()));
    const fs::path marker = telemetry_dir(tmp.path()) / IDENTIFIED_FILE;
    mark_identified_traffic(tmp.path(), 1700000000.0);
    EXPECT_EQ(read_file(marker), R"({"at":1700000000.0})");
    EXPECT_EQ(file_mode(marker), 0600u);
    EXPECT_EQ(last_identified_at(tmp.path()), 1700000000.0);

    // Text that is no number leaves the marker as it was; text that is one is trimmed and stored
    // as a number.
    mark_identified_traffic(tmp.path(), std::string("abc"));
    EXPECT_EQ(read_file(marker), R"({"at":1700000000.0})");
    mark_identified_traffic(tmp.path(), std::string(" 12.25 "));
    EXPECT_EQ(read_file(marker), R"({"at":12.25})");

    mark_identified_traffic(tmp.path());
    // The marker held 12.25 before, so a value this high can only come from the call without a
    // time, which uses the present one.
    EXPECT_GT(last_identified_at(tmp.path()), 1.7e9);
}

TEST(IdentifiedTraffic, ReadsLeniently) {
    TempDir tmp;
    fs::create_directory(telemetry_dir(tmp.path()));
    const fs::path marker = telemetry_dir(tmp.path()) / IDENTIFIED_FILE;
    // A number written as text is accepted, and whatever gives no number reads as 0.0, the same as
    // no marker.
    const std::pair<const char*, double> cases[] = {
        {R"({"at":"12.5"})", 12.5}, {R"({"at":null})", 0.0}, {"[1]", 0.0},         {"{}", 0.0},
        {R"({"at":"x"})", 0.0},     {R"({"at":[1]})", 0.0},  {R"({"at":3})", 3.0}, {"{", 0.0},
    };
    for (const auto& [content, want] : cases) {
        write_file(marker, content);
        EXPECT_EQ(last_identified_at(tmp.path()), want) << content;
    }
}
