/*
 * Tests writing a file by filling a temporary one beside the target and renaming it over the
 * target, so that a reader finds either the old or the new content. WriteDeps lets a test swap the
 * write, sync and rename steps, to look at the state between them or to make one fail. Most tests
 * end by listing the folder, which shows up a temporary file left behind. The last part drives the
 * retry loop around the rename alone, with a fake rename and a fake sleep, so it touches no files
 * and does not wait.
 */
#include "orvane/file_replace.hpp"

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fr = orvane::file_replace;
namespace fs = std::filesystem;

namespace {

using orvane::testing::file_mode;
using orvane::testing::read_file;

class FileReplace : public orvane::testing::TempDirTest {
protected:
    // Sorted because a folder is read in no fixed order. Comparing the whole list also catches
    // leftover temporary files.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::system_error os_error(int err) { return std::system_error(err, std::system_category(), "x"); }
};

// The umask belongs to the whole process, so it is put back when the scope ends, even if an
// assertion or an exception leaves it early.
struct UmaskGuard {
    explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
    ~UmaskGuard() { ::umask(old); }
    mode_t old;
};

// The mode given when a file is created is cut by the umask: 0666 under 0077 becomes 0600, and
// under 0777 nothing remains. The exact mode therefore has to be set on the file afterwards. From
// the second round on the target exists, so replacing is covered too.
TEST_F(FileReplace, FinalModeIsTheModeAskedUnderAnyUmask) {
    for (mode_t mask : {0000, 0022, 0077, 0777}) {
        for (mode_t mode : {0644, 0600, 0755, 0666, 0640}) {
            SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask << ", mode " << mode);
            UmaskGuard guard(mask);
            fs::path target = root / "config.toml";
            fr::atomic_write_text(target, "x = 1\n", mode);
            EXPECT_EQ(file_mode(target), mode) << std::oct << "umask " << mask << " mode " << mode;
            EXPECT_EQ(read_file(target), "x = 1\n");
        }
    }
    EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});
}

TEST_F(FileReplace, ReplacesExistingFileAndDefaultsTo0644) {
    fs::path target = root / "a.json";
    // The old text is longer than the new ones, so writing in place without truncating would leave
    // a tail. The 0600 set next shows that the old mode is not carried over.
    std::ofstream(target) << "old content that is longer";
    ::chmod(target.c_str(), 0600);
    orvane::atomic_write_text(target, "");
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(file_mode(target), 0644u);
    fr::atomic_write_text(target, "h\u00e9llo\n");
    EXPECT_EQ(read_file(target), "h\u00e9llo\n");
    EXPECT_EQ(names(), std::vector<std::string>{"a.json"});
}

// A rename replaces the name itself and does not follow a link there. Opening the target for
// writing would instead have changed the victim's content.
TEST_F(FileReplace, SymlinkAtTargetIsReplacedAndItsTargetUntouched) {
    fs::path victim = root / "victim";
    std::ofstream(victim) << "precious";
    ::chmod(victim.c_str(), 0600);
    fs::path target = root / "status.json";
    fs::create_symlink(victim, target);
    fr::atomic_write_text(target, "{}", 0644);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_EQ(read_file(victim), "precious");
    // The mode 0644 asked for the target must not reach the linked file either.
    EXPECT_EQ(file_mode(victim), 0600u);
}

TEST_F(FileReplace, TemporaryFileIsHiddenBesideTargetWithModeAlreadySet) {
    fs::path target = root / "config.toml";
    fs::path seen_src, seen_dst;
    mode_t seen_mode = 0;
    std::string seen_content;
    fr::WriteDeps deps;
    // The hook runs when the temporary file is finished but does not yet have its final name, so
    // what it records is what the rename will publish. It must still do the rename itself, or no
    // target would appear.
    deps.replace.rename = [&](const fs::path& src, const fs::path& dst) {
        seen_src = src;
        seen_dst = dst;
        seen_mode = file_mode(src);
        seen_content = read_file(src);
        fs::rename(src, dst);
    };
    fr::atomic_write_text(target, "abc", 0640, true, deps);
    EXPECT_EQ(seen_dst, target);
    EXPECT_EQ(seen_src.parent_path(), root);
    EXPECT_TRUE(std::regex_match(seen_src.filename().string(), std::regex(R"(\.config\.toml\.[a-z0-9_]{8}\.tmp)")))
        << seen_src;
    // The 14 extra characters are the leading dot, the dot before the random part, its 8
    // characters and ".tmp". For config.toml that makes 11 + 14 = 25.
    EXPECT_EQ(seen_src.filename().string().size(), target.filename().string().size() + 14);
    // The mode is complete before the rename, so the target is at no time visible with another
    // one.
    EXPECT_EQ(seen_mode, 0640u);
    EXPECT_EQ(seen_content, "abc");
}

TEST_F(FileReplace, AnOwnerIsGivenBeforeTheFileTakesItsName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give a file away";
    // A hard link planted at the name between the rename and a later chown of the path could hand a file
    // of root's to the owner; given through the descriptor, the owner is in place before the name exists.
    fs::path target = root / "eula.json";
    struct stat at_rename {};
    // Starts as true so that the test fails if the hook never runs.
    bool target_existed = true;
    fr::WriteDeps deps;
    deps.replace.rename = [&](const fs::path& src, const fs::path& dst) {
        // lstat looks at the temporary name itself, so a link there would not pass for the file it
        // points to.
        ASSERT_EQ(::lstat(src.c_str(), &at_rename), 0);
        target_existed = fs::exists(dst);
        fs::rename(src, dst);
    };
    fr::atomic_write_text(target, "{}", 04755, true, fr::Owner{65534, 65534}, deps);
    EXPECT_FALSE(target_existed);
    EXPECT_EQ(at_rename.st_uid, 65534u);
    EXPECT_EQ(at_rename.st_gid, 65534u);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    // The mask 07777 keeps the set-id bits in the comparison, where 0777 would drop them.
    EXPECT_EQ(st.st_mode & 07777, 04755u) << "the mode is set after the owner, which would clear set-id bits";
}

// The four failures share one target, and the checks at the end cover them together: the old text
// is still there and no temporary file is left from a single one of them.
TEST_F(FileReplace, FailuresLeaveNoTemporaryAndTargetUnchanged) {
    fs::path target = root / "t.txt";
    std::ofstream(target) << "old";

    fr::WriteDeps no_space;
    no_space.write = [](int, std::string_view) { throw std::system_error(ENOSPC, std::system_category(), "write"); };
    try {
        fr::atomic_write_text(target, "new", 0644, true, no_space);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device);
    }

    fr::WriteDeps bad_sync;
    bad_sync.fsync = [](int) { throw std::system_error(EIO, std::system_category(), "fsync"); };
    EXPECT_THROW(fr::atomic_write_text(target, "new", 0644, true, bad_sync), std::system_error);

    // FF is not valid UTF-8. The text is refused with an error of its own kind, not a system
    // error.
    EXPECT_THROW(fr::atomic_write_text(target, "bad \xff utf-8"), orvane::DecodeError);

    fr::WriteDeps interrupted;
    // Interrupted does not derive from std::exception, so a cleanup placed only in a handler for
    // that type would miss it and leave the temporary file.
    interrupted.write = [](int, std::string_view) { throw orvane::Interrupted{"stop"}; };
    EXPECT_THROW(fr::atomic_write_text(target, "new", 0644, true, interrupted), orvane::Interrupted);

    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"t.txt"});
}

// The temporary file can be made beside the folder, so the error comes only when a file is to be
// renamed over a folder. The temporary file has to be removed then, and the folder keeps its
// content.
TEST_F(FileReplace, TargetThatIsAFolderFailsAtRename) {
    fs::path target = root / "sub";
    fs::create_directory(target);
    std::ofstream(target / "keep") << "k";
    try {
        fr::atomic_write_text(target, "x");
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::is_a_directory);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"sub"});
    EXPECT_EQ(read_file(target / "keep"), "k");
}

TEST_F(FileReplace, MissingFolderOrOverlongNameFailsAtCreation) {
    try {
        fr::atomic_write_text(root / "missing" / "x.toml", "x");
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    // The missing parent is reported, not created.
    EXPECT_FALSE(fs::exists(root / "missing"));
    try {
        // 250 characters fit the usual limit of 255 for one name, but the temporary name needs 250
        // + 14 = 264. The write therefore fails before there is anything to clean up.
        fr::atomic_write_text(root / std::string(250, 'n'), "x");
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::filename_too_long);
    }
    EXPECT_TRUE(names().empty());
}

TEST_F(FileReplace, SyncsFileThenFolderOnlyWhenAsked) {
    fs::path target = root / "s.txt";
    std::vector<bool> synced_dirs;
    fr::WriteDeps deps;
    // Records for each sync whether the descriptor is a folder, so the list gives both the number
    // of syncs and their order.
    deps.fsync = [&](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        synced_dirs.push_back(S_ISDIR(st.st_mode));
    };
    fr::atomic_write_text(target, "1", 0644, true, deps);
    // The file's data is synced first, then the folder that holds its name. The other order could
    // make a name durable before its content.
    EXPECT_EQ(synced_dirs, (std::vector<bool>{false, true}));
    synced_dirs.clear();
    // Capturing starts after the first write, so only the write without syncing has to be silent.
    orvane::testing::LogCapture log("orvane.file_replace");
    fr::atomic_write_text(target, "2", 0644, false, deps);
    EXPECT_TRUE(synced_dirs.empty());
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(read_file(target), "2");
}

TEST_F(FileReplace, FolderSyncFailureIsOnlyLogged) {
    fs::path target = root / "s.txt";
    fr::WriteDeps deps;
    deps.fsync = [&](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        // Only the folder's sync fails. By then the new content is in place, so throwing would
        // report a failed write although the target has changed.
        if (S_ISDIR(st.st_mode)) throw std::system_error(EIO, std::system_category(), "fsync");
    };
    orvane::testing::LogCapture log("orvane.file_replace");
    fr::atomic_write_text(target, "ok", 0644, true, deps);
    EXPECT_EQ(read_file(target), "ok");
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    // The failure shows only at debug level, and the write returns normally.
    EXPECT_EQ(records[0].level, spdlog::level::debug);
    EXPECT_EQ(records[0].text, "fsync of " + root.string() + " failed: [Errno 5] Input/output error");
}

TEST_F(FileReplace, WindowsNewlinesAreWrittenAsCrLf) {
    fs::path target = root / "w.txt";
    fr::WriteDeps deps;
    deps.platform = "win32";
    fr::atomic_write_text(target, "a\nb\r\n", 0644, false, deps);
    // Each \n becomes \r\n with no look at what stands before it, so a text that already has \r\n
    // ends up with \r\r\n. Callers should pass plain \n.
    EXPECT_EQ(read_file(target), "a\r\nb\r\r\n");
    // Without the win32 setting the same kind of text is written unchanged.
    fr::atomic_write_text(target, "a\nb\n", 0644, false);
    EXPECT_EQ(read_file(target), "a\nb\n");
}

TEST_F(FileReplace, FailedCleanupReportsRemovalErrorWithFirstFailureAttached) {
    fs::path target = root / "c.txt";
    fr::WriteDeps deps;
    // Makes two things fail in turn: the rename with EXDEV, then the removal of the temporary
    // file, since its name now belongs to a folder with a file in it.
    deps.replace.rename = [](const fs::path& src, const fs::path&) {
        // Something puts a non-empty folder where the temporary file was: removal must fail.
        fs::remove(src);
        fs::create_directory(src);
        std::ofstream(src / "x") << "x";
        throw fs::filesystem_error("rename", std::error_code(EXDEV, std::system_category()));
    };
    try {
        fr::atomic_write_text(target, "x", 0644, true, deps);
        ADD_FAILURE() << "no error";
    } catch (const fr::CleanupError& e) {
        // The outer error carries the code of the failed removal. The rename error is not lost: it
        // travels along as an exception pointer and is rethrown here to be looked at.
        EXPECT_NE(e.code(), std::errc::cross_device_link);
        try {
            std::rethrow_exception(e.first_failure());
        } catch (const fs::filesystem_error& first) {
            EXPECT_EQ(first.code(), std::errc::cross_device_link);
        }
    }
}

TEST_F(FileReplace, ConcurrentWritersNeverTearTheFile) {
    fs::path target = root / "shared.txt";
    // The texts differ in both letter and length, so a mix of the two, or a short file, matches
    // neither.
    const std::string a(100000, 'a'), b(150000, 'b');
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Eight threads write ten times each to one target, so their temporary names must not
            // clash. The odd threads write a and the even ones b, and whichever renames last wins.
            for (int k = 0; k < 10; ++k) fr::atomic_write_text(target, i % 2 ? a : b, 0644, false);
        });
    for (auto& t : threads) t.join();
    std::string got = read_file(target);
    EXPECT_TRUE(got == a || got == b);
    EXPECT_EQ(names(), std::vector<std::string>{"shared.txt"});
}

TEST_F(FileReplace, FsyncFile) {
    fs::path p = root / "f";
    std::ofstream(p) << "data";
    EXPECT_NO_THROW(fr::fsync_file(p));
    EXPECT_THROW(fr::fsync_file(root / "nope"), fs::filesystem_error);
}

// ---- replace_with_retry -------------------------------------------------------------------------

struct RetryCase {
    const char* name;
    bool retry;
    std::vector<int> errors;  // errno of each failing attempt, then success (unless 8 failures)
    // Counts the first try as well, so it is one more than the number of waits when each wait is
    // followed by a try.
    int attempts;
    std::vector<double> sleeps;
    int thrown;  // errno that reaches the caller, 0 for none
};

class RetrySchedule : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetrySchedule, FollowsTheWaits) {
    const auto& c = GetParam();
    int attempts = 0;
    std::vector<double> sleeps;
    fr::ReplaceDeps deps;
    deps.retry = c.retry;
    deps.sleep = [&](double s) { sleeps.push_back(s); };
    // Touches no file, so "a" and "b" need not exist. Try i fails with errors[i], and once the
    // list is used up the rename succeeds.
    deps.rename = [&](const fs::path& src, const fs::path& dst) {
        int i = attempts++;
        if (i < static_cast<int>(c.errors.size()))
            throw fs::filesystem_error("rename", src, dst, std::error_code(c.errors[i], std::system_category()));
    };
    int thrown = 0;
    try {
        fr::replace_with_retry("a", "b", deps);
    } catch (const fs::filesystem_error& e) {
        thrown = e.code().value();
    }
    EXPECT_EQ(attempts, c.attempts);
    // Exact comparison of doubles works here because the waits are handed on without arithmetic.
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(thrown, c.thrown);
}

// Seven waits allow eight tries.
const std::vector<double> kAll{0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.3};

INSTANTIATE_TEST_SUITE_P(
    Cases, RetrySchedule,
    ::testing::Values(RetryCase{"first_try", true, {}, 1, {}, 0},
                      RetryCase{"three_refusals", true, {EACCES, EPERM, EACCES}, 4, {0.005, 0.01, 0.02}, 0},
                      RetryCase{"seven_refusals", true, std::vector<int>(7, EACCES), 8, kAll, 0},
                      RetryCase{"eight_refusals", true, std::vector<int>(8, EACCES), 8, kAll, EACCES},
                      RetryCase{"other_error", true, {ENOENT}, 1, {}, ENOENT},
                      RetryCase{"refusal_then_other", true, {EACCES, EISDIR}, 2, {0.005}, EISDIR},
                      RetryCase{"retry_off", false, {EACCES}, 1, {}, EACCES}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RetryPlatforms, OffOnMacOnly) {
    EXPECT_FALSE(fr::retry_enabled("darwin"));
    EXPECT_TRUE(fr::retry_enabled("win32"));
    EXPECT_TRUE(fr::retry_enabled("linux"));
    double total = 0;
    for (double d : fr::RETRY_DELAYS_S) total += d;
    // The sum is the longest time a caller can spend waiting before the error is thrown. It needs
    // a tolerance because adding these fractions rounds.
    EXPECT_NEAR(total, 0.685, 1e-9);
}

}  // namespace
