/*
 * Follows raw descriptor numbers through the life of a UniqueFd: scope exit and move assignment
 * close what was held, while release gives it up still open.
 */
#include "orvane/posix/unique_fd.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace orvane::posix {
namespace {

// F_GETFD only reads the descriptor flags and fails when the number is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhenItGoesOutOfScope) {
    int raw = -1;
    {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        raw = fd.get();
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ResetKeepsTheErrnoOfTheFailedCall) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Stands for the error of an earlier call, which cleanup must not overwrite.
    errno = ENOENT;
    fd.reset();
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fd);
}

TEST(UniqueFd, MoveHandsTheDescriptorOverAndClosesTheOldOne) {
    UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int a_raw = a.get(), b_raw = b.get();
    b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), a_raw);
    EXPECT_FALSE(is_open(b_raw));
    const int released = b.release();
    EXPECT_FALSE(b);
    EXPECT_TRUE(is_open(released));
    // After release nobody owns the descriptor, so a new owner takes it and closes it.
    UniqueFd again(released);
}

}  // namespace
}  // namespace orvane::posix
