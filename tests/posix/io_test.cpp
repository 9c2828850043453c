/*
 * Checks the descriptor helpers on real files: writing and copying go through descriptors, while
 * the paths passed along serve to name the failing side in the error. The open helpers report
 * failure through an empty UniqueFd and errno, so the tests read errno right after the call.
 */
#include "orvane/posix/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "orvane/posix/open.hpp"
#include "support/temp_dir.hpp"

namespace orvane::posix {
namespace {

namespace fs = std::filesystem;
using orvane::testing::read_file;
using orvane::testing::TempDirTest;
using orvane::testing::write_file;

using Io = TempDirTest;

TEST_F(Io, WriteAllWritesEveryByte) {
    const std::string big(300000, 'x');
    UniqueFd out = create_new(root / "big", 0600);
    ASSERT_TRUE(out);
    write_all(out.get(), big, root / "big");
    out.reset();
    EXPECT_EQ(read_file(root / "big"), big);
}

TEST_F(Io, WriteAllNamesThePathWhenTheWriteFails) {
    // A descriptor opened for reading makes write fail with EBADF. The error must name the path
    // passed in, not /dev/null, which is what the descriptor really leads to.
    UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    try {
        write_all(in.get(), "text", root / "target");
        FAIL() << "nothing thrown";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
        EXPECT_EQ(e.path1(), root / "target");
    }
}

TEST_F(Io, CopyRegularTakesContentModeAndTimes) {
    // 70003 bytes, more than one 64 KiB block, with a different ending, so a copy that stops early
    // or repeats a block is noticed.
    write_file(root / "src", std::string(70000, 'a') + "end");
    // The 500 nanoseconds show whether the copy keeps the part of the time below a second.
    struct timespec old_times[2] = {{1000000000, 0}, {1200000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "src").c_str(), old_times, 0), 0);
    UniqueFd in = open_read_no_follow(root / "src");
    UniqueFd out = create_new(root / "dst", 0600);
    ASSERT_TRUE(in);
    ASSERT_TRUE(out);
    struct stat st {};
    ASSERT_EQ(::fstat(in.get(), &st), 0);
    copy_regular(in.get(), out.get(), root / "src", root / "dst", 0640, st);
    out.reset();
    EXPECT_EQ(read_file(root / "dst"), read_file(root / "src"));
    struct stat copied {};
    ASSERT_EQ(::stat((root / "dst").c_str(), &copied), 0);
    EXPECT_EQ(copied.st_mode & 07777, 0640u);
    EXPECT_EQ(copied.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(copied.st_mtim.tv_nsec, 500);
}

TEST_F(Io, CopyContentNamesTheSourceWhenTheReadFails) {
    // A folder opens for reading, but read on it gives EISDIR, so the copy fails on its source
    // side with a good destination.
    UniqueFd dir = open_folder(root);
    UniqueFd out = create_new(root / "dst", 0600);
    try {
        copy_content(dir.get(), out.get(), root, root / "dst");
        FAIL() << "nothing thrown";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
        EXPECT_EQ(e.path1(), root);
    }
}

TEST_F(Io, NamedOpensRefuseALinkAtTheLastComponent) {
    fs::create_directory(root / "real");
    write_file(root / "file", "x");
    fs::create_directory_symlink(root / "real", root / "dir_link");
    fs::create_symlink(root / "file", root / "file_link");
    EXPECT_TRUE(open_folder(root / "real"));
    EXPECT_FALSE(open_folder(root / "dir_link"));
    EXPECT_TRUE(open_folder_following(root / "dir_link"));
    UniqueFd top = open_folder(root);
    EXPECT_TRUE(open_folder_at(top.get(), "real"));
    // The _at form looks the name up below the held folder and must refuse a link just as the path
    // form does.
    EXPECT_FALSE(open_folder_at(top.get(), "dir_link"));
    EXPECT_FALSE(open_folder_at(top.get(), "file"));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_TRUE(open_read_no_follow(root / "file"));
    EXPECT_FALSE(open_read_no_follow(root / "file_link"));
    EXPECT_FALSE(create_new(root / "file", 0600));
    EXPECT_EQ(errno, EEXIST);
    // Creation is exclusive: a link at the name counts as taken and is not followed, so the file
    // behind it keeps its "x".
    EXPECT_FALSE(create_new_at(top.get(), "file_link", 0600));
    EXPECT_EQ(read_file(root / "file"), "x");
}

}  // namespace
}  // namespace orvane::posix
