// The free-space check in its Windows form: the disk's real numbers, the volume identity and the size of a
// real tree, under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvane/install/space.hpp"
#include "orvane/platform/files.hpp"

namespace fs = std::filesystem;
namespace space = orvane::install::space;

TEST(Win32Space, TheDiskAnswersAndATreeIsCounted) {
    const fs::path dir = orvane::platform::make_private_temp_dir("orvane-space-test-");
    const space::DiskUsage u = space::system_usage(dir.string());
    EXPECT_GT(u.total, 0u);
    EXPECT_LE(u.free, u.total);
    EXPECT_LE(u.used, u.total);
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "one.bin", std::ios::binary) << std::string(1000, 'x');
    std::ofstream(dir / "a" / "b" / "two.bin", std::ios::binary) << std::string(24, 'y');
    EXPECT_EQ(space::tree_size(dir), 1024u);
    EXPECT_EQ(space::existing(dir / "a" / "missing" / "deeper"), dir / "a");
    // The real queries: a need far beyond the disk is refused, a small one is not.
    EXPECT_TRUE(space::problem({{dir / "new", u.total + 1, "the app files"}}));
    EXPECT_FALSE(space::problem({{dir / "new", 1, "the app files"}}));
    orvane::platform::remove_tree(dir);
}
