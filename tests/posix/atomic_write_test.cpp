/*
 * Runs the writers that build a new file beside the target and rename it into place, then checks
 * what stands in the folder. The tests fill a temporary folder, call the writer and look at
 * content, mode and the list of names, where a forgotten temporary file shows as an extra name.
 * AtomicWrite takes functions for fsync, rename and folder_sync_failed, through which the tests
 * bring on failures and record the order of steps.
 */
#include "orvane/posix/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <stdexcept>

#include "orvane/cleanup_error.hpp"
#include "orvane/posix/random_name.hpp"
#include "support/temp_dir.hpp"

namespace orvane::posix {
namespace {
namespace fs = std::filesystem;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// Sorted because a directory iterator gives entries in no fixed order, while the callers compare
// the whole list.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// lstat rather than stat, so a link left at the path shows as a link and not as the file it leads
// to.
struct stat lstat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

TEST(AtomicWrite, ReplacesALinkWithExactlyTheModeAskedWhateverTheUmask) {
    TempDir tmp;
    write_file(tmp / "elsewhere", "keep");
    fs::create_symlink(tmp / "elsewhere", tmp / "target");
    // This umask would cut a mode given at creation from 02755 to 02700, so creating the file with
    // the right mode is not enough to pass. The umask belongs to the whole process and is put back
    // before the checks.
    const mode_t old = ::umask(0077);
    atomic_write(tmp / "target", "new", {.mode = 02755});
    ::umask(old);
    const struct stat st = lstat_of(tmp / "target");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 02755u);
    EXPECT_EQ(read_file(tmp / "target"), "new");
    EXPECT_EQ(read_file(tmp / "elsewhere"), "keep");
    EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"elsewhere", "target"}));
}

TEST(AtomicWrite, TheNewFileStandsBesideTheTargetWithItsModeBeforeItsContent) {
    TempDir tmp;
    fs::path seen;
    struct stat during {};
    AtomicWrite how{.mode = 0644, .suffix = ".part"};
    atomic_replace(
        tmp / "t.txt",
        [&](int fd, const fs::path& path) {
            seen = path;
            ASSERT_EQ(::fstat(fd, &during), 0);
        },
        how);
    EXPECT_EQ(seen.parent_path(), tmp.path());
    // A dot, the target's name, a dot, eight random characters and the suffix, as in
    // ".t.txt.ab12cd_9.part".
    EXPECT_TRUE(std::regex_match(seen.filename().string(), std::regex(R"(\.t\.txt\.[a-z0-9_]{8}\.part)"))) << seen;
    EXPECT_EQ(during.st_mode & 07777, 0644u);
    EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"t.txt"});
}

TEST(AtomicWrite, AFailureLeavesTheTargetAndNoNewFile) {
    TempDir tmp;
    write_file(tmp / "t", "old");
    EXPECT_THROW(atomic_replace(tmp / "t", [](int, const fs::path&) { throw std::runtime_error("full"); }, {}),
                 std::runtime_error);
    AtomicWrite bad_sync;
    // The first failure came from the function that fills the file; this one comes after the
    // content "new" is written, and must still keep the rename from happening.
    bad_sync.fsync = [](int) { throw std::system_error(EIO, std::generic_category(), "sync"); };
    EXPECT_THROW(atomic_write(tmp / "t", "new", bad_sync), std::system_error);
    EXPECT_EQ(read_file(tmp / "t"), "old");
    EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"t"});
    try {
        atomic_write(tmp / "missing" / "t", "x");
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(AtomicWrite, ARemovalThatFailsTooCarriesTheFirstFailure) {
    TempDir tmp;
    AtomicWrite how;
    // Makes the clean-up fail as well: the new file is swapped for a folder of the same name with
    // a file in it, which neither unlink nor rmdir can remove. Only then does the rename report
    // its own error.
    how.rename = [](const fs::path& from, const fs::path&) {
        fs::remove(from);
        fs::create_directory(from);
        write_file(from / "x", "x");
        throw std::system_error(EXDEV, std::generic_category(), "rename");
    };
    try {
        atomic_write(tmp / "t", "x", how);
        ADD_FAILURE() << "no error";
    } catch (const CleanupError& e) {
        // The outer error carries the code of the failed removal; the rename's EXDEV is kept in
        // first_failure().
        EXPECT_NE(e.code(), std::errc::cross_device_link);
        try {
            std::rethrow_exception(e.first_failure());
        } catch (const std::system_error& first) {
            EXPECT_EQ(first.code(), std::errc::cross_device_link);
        }
    }
}

TEST(AtomicWrite, SyncsTheFileThenTheFolderAsAsked) {
    TempDir tmp;
    std::vector<bool> dirs;
    AtomicWrite how;
    how.fsync = [&](int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        dirs.push_back(S_ISDIR(st.st_mode));
        // Only the folder's sync fails. That is told to folder_sync_failed instead of being
        // thrown, and atomic_write returns with the new content in place.
        if (S_ISDIR(st.st_mode)) throw std::system_error(EIO, std::generic_category(), "sync");
    };
    std::vector<fs::path> told;
    how.folder_sync_failed = [&](const fs::path& folder, const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::io_error);
        told.push_back(folder);
    };
    atomic_write(tmp / "t", "1", how);
    EXPECT_EQ(dirs, (std::vector<bool>{false, true}));
    EXPECT_EQ(told, std::vector<fs::path>{tmp.path()});
    EXPECT_EQ(read_file(tmp / "t"), "1");
    dirs.clear();
    how.sync_folder = false;
    atomic_write(tmp / "t", "2", how);
    EXPECT_EQ(dirs, std::vector<bool>{false});
    how.sync = false;
    dirs.clear();
    atomic_write(tmp / "t", "3", how);
    EXPECT_TRUE(dirs.empty());
    EXPECT_EQ(read_file(tmp / "t"), "3");
}

TEST(AtomicWrite, TheOwnerIsSetThroughTheDescriptor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    TempDir tmp;
    atomic_write(tmp / "t", "x", {.mode = 0640, .owner = Owner{4242, 4343}});
    const struct stat st = lstat_of(tmp / "t");
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(AtomicCopy, CopiesContentAndTimesWithTheModeAsked) {
    TempDir tmp;
    write_file(tmp / "src", "payload");
    // Access time first, then modification time. Only the second is checked on the copy, since
    // reading a file may change its access time.
    const struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "src").c_str(), times, 0), 0);
    write_file(tmp / "dst", "old");
    atomic_copy(tmp / "src", tmp / "dst", {.mode = 0755});
    const struct stat st = lstat_of(tmp / "dst");
    EXPECT_EQ(read_file(tmp / "dst"), "payload");
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_THROW(atomic_copy(tmp / "nope", tmp / "dst"), fs::filesystem_error);
    EXPECT_EQ(read_file(tmp / "dst"), "payload");
}

TEST(WriteNew, RefusesAnythingStandingAtThePath) {
    TempDir tmp;
    const mode_t old = ::umask(0077);
    write_new(tmp / "a", "x", 0755);
    ::umask(old);
    EXPECT_EQ(lstat_of(tmp / "a").st_mode & 07777, 0755u);
    EXPECT_EQ(read_file(tmp / "a"), "x");
    // The link dangles, so a plain O_CREAT open would follow it and make b-target. The refusal has
    // to come from the link itself standing at the path.
    fs::create_symlink(tmp / "b-target", tmp / "b");
    EXPECT_THROW(write_new(tmp / "b", "y", 0644), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(tmp / "b-target"));
    EXPECT_THROW(write_new(tmp / "a", "y", 0644), fs::filesystem_error);
    EXPECT_EQ(read_file(tmp / "a"), "x");
}

TEST(SetFolderMode, NeverThroughALink) {
    TempDir tmp;
    fs::create_directory(tmp / "real");
    ::chmod((tmp / "real").c_str(), 0700);
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    // chmod follows links, so a call by path alone would turn the real folder's 0700 into 0755.
    EXPECT_THROW(set_folder_mode(tmp / "link", 0755), fs::filesystem_error);
    EXPECT_EQ(lstat_of(tmp / "real").st_mode & 07777, 0700u);
    set_folder_mode(tmp / "real", 0750);
    EXPECT_EQ(lstat_of(tmp / "real").st_mode & 07777, 0750u);
}

TEST(RandomName, PrefixLengthAndAlphabet) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string name = random_name("orvane-payload-", 8, LOWER_CASE_NAME_CHARS);
        EXPECT_TRUE(std::regex_match(name, std::regex("orvane-payload-[a-z0-9_]{8}"))) << name;
        seen.insert(name);
    }
    // Eight characters out of 37 give over 3 * 10^12 names, so 50 draws practically never repeat;
    // asking for at least 46 different ones leaves room for chance.
    EXPECT_GT(seen.size(), 45u);
    EXPECT_TRUE(std::regex_match(random_name("x"), std::regex("x[A-Za-z0-9]{6}")));
}

}  // namespace
}  // namespace orvane::posix
