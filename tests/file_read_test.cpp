#include "orvane/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fr = orvane::file_read;
using orvane::testing::write_file;

namespace {

class FileRead : public orvane::testing::TempDirTest {};

TEST_F(FileRead, WholeFileOrAtMostTheLimit) {
    const std::string big(200000, 'x');  // more than one read's worth
    write_file(root / "f", big + "end");
    EXPECT_EQ(fr::read_all(root / "f"), big + "end");
    EXPECT_EQ(fr::read_all(root / "f", 3), "xxx");
    EXPECT_EQ(fr::read_all(root / "f", 100000)->size(), 100000u);
    write_file(root / "empty", "");
    EXPECT_EQ(fr::read_all(root / "empty"), "");
}

TEST_F(FileRead, FailuresSayWhetherOpeningOrReadingFailed) {
    fr::Failure f;
    EXPECT_FALSE(fr::read_all(root / "missing", 0, &f).has_value());
    EXPECT_EQ(f.err, ENOENT);
    EXPECT_TRUE(f.opening);
    f = {};
    EXPECT_FALSE(fr::read_all(root, 0, &f).has_value());  // a folder opens but cannot be read
    EXPECT_EQ(f.err, EISDIR);
    EXPECT_FALSE(f.opening);
    EXPECT_FALSE(fr::read_all(root / "missing").has_value());  // no failure asked for
}

TEST_F(FileRead, ReadRestStartsAtTheOffsetAndLeavesTheDescriptorOpen) {
    write_file(root / "f", "abcdef");
    const int fd = ::open((root / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char two[2];
    ASSERT_EQ(::read(fd, two, 2), 2);
    EXPECT_EQ(fr::read_rest(fd), "cdef");
    EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);  // still open
    EXPECT_EQ(fr::read_rest(fd, 4), "abcd");
    ::close(fd);
    int err = 0;
    EXPECT_FALSE(fr::read_rest(-1, 0, &err).has_value());
    EXPECT_EQ(err, EBADF);
}

}  // namespace
