/*
 * Sets known times on a file with utimensat, reads them back through stat, and checks that the
 * helpers keep the fraction of a second.
 */
#include "orvane/posix/stat_time.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvane::posix {
namespace {

using orvane::testing::TempDirTest;
using orvane::testing::write_file;

using StatTime = TempDirTest;

TEST_F(StatTime, ReadWithTheirFraction) {
    write_file(root / "f", "");
    // Access time comes first, modification time second. They differ in seconds and in fraction,
    // so swapped fields would show.
    const struct timespec times[2] = {{1'700'000'000, 250'000'000}, {1'600'000'000, 500'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "f").c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat((root / "f").c_str(), &st), 0);
    EXPECT_EQ(modified(st).tv_sec, 1'600'000'000);
    EXPECT_EQ(accessed(st).tv_nsec, 250'000'000);
    // A half is exact in binary, so the double loses nothing here.
    EXPECT_DOUBLE_EQ(seconds(modified(st)), 1'600'000'000.5);
}

}  // namespace
}  // namespace orvane::posix
