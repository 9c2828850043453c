/*
 * Checks how mounts are told apart and how mount_below searches a tree for a folder on another
 * mount. mount_of and mount_at give an optional id, same_mount compares two of them, and
 * mount_below returns the first finding, or nothing when the whole tree lies on one mount. Tests
 * that need a real bind mount run in a private mount namespace and hand their result back as a
 * string, which is compared outside; they are skipped where no such namespace can be made.
 */
#include "orvane/posix/mount.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "orvane/posix/open.hpp"
#include "support/deep_tree.hpp"
#include "support/mount_namespace.hpp"
#include "support/temp_dir.hpp"

namespace orvane::posix {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDirTest;
using orvane::testing::write_file;

using Mounts = TempDirTest;

TEST_F(Mounts, FoldersOfOneMountAreAlikeAndUnknownIsNeverTheSame) {
    fs::create_directories(root / "a" / "b");
    UniqueFd top = open_folder(root);
    UniqueFd sub = open_folder(root / "a" / "b");
    UniqueFd proc = open_folder("/proc");
    ASSERT_TRUE(top && sub && proc);
    EXPECT_TRUE(mount_of(top.get()));
    EXPECT_TRUE(same_mount(mount_of(top.get()), mount_of(sub.get())));
    EXPECT_FALSE(same_mount(mount_of(proc.get()), mount_of(top.get())));
    // Two empty optionals compare equal with ==, so same_mount has to treat the unknown case on
    // its own.
    EXPECT_FALSE(same_mount(std::nullopt, std::nullopt));
    // An entry is told without being opened, so a folder without any rights too.
    ASSERT_EQ(::chmod((root / "a").c_str(), 0), 0);
    EXPECT_TRUE(same_mount(mount_at(top.get(), "a"), mount_of(top.get())));
    EXPECT_FALSE(same_mount(mount_at(top.get(), "missing"), mount_of(top.get())));
    ::chmod((root / "a").c_str(), 0700);
    EXPECT_FALSE(mount_of(-1));
    EXPECT_FALSE(mount_below(top.get(), root));
}

// Kernels before statx's mount id still name it in fdinfo; both must agree.
TEST_F(Mounts, TheFdinfoFallbackAgreesWithStatx) {
    UniqueFd top = open_folder(root);
    UniqueFd proc = open_folder("/proc");
    ASSERT_TRUE(top && proc);
    EXPECT_EQ(detail::fdinfo_mount(top.get()), mount_of(top.get()));
    EXPECT_EQ(detail::fdinfo_mount(proc.get()), mount_of(proc.get()));
    EXPECT_FALSE(detail::fdinfo_mount(-1));
}

TEST_F(Mounts, MountBelowFindsABindMountAndSkipsLinks) {
    write_file(root / "keep" / "f", "f");
    write_file(root / "tree" / "a" / "b" / "f", "f");
    fs::create_directories(root / "tree" / "a" / "mnt");
    // /proc is another mount, so following this link would give a finding before the bind mount is
    // made.
    fs::create_directory_symlink("/proc", root / "tree" / "proc-link");
    const auto seen = orvane::testing::in_private_mounts([&]() -> std::string {
        UniqueFd tree = open_folder(root / "tree");
        const auto none = mount_below(tree.get(), root / "tree");
        if (!orvane::testing::bind_mount(root / "keep", root / "tree" / "a" / "mnt")) return "cannot bind-mount";
        const auto found = mount_below(tree.get(), root / "tree");
        if (none) return "before: " + none->path.string();
        if (!found) return "nothing found";
        return found->path.string() + (found->unknown ? " (unknown)" : "");
    });
    if (!seen) GTEST_SKIP() << "no private mount namespace here (needs root)";
    EXPECT_EQ(*seen, (root / "tree" / "a" / "mnt").string());
}

// Deeper than the descriptors the process may open: walked to the end, and a mount at the bottom found.
TEST_F(Mounts, MountBelowWalksAChainThirtyThousandLevelsDeep) {
    const orvane::testing::ScratchDir scratch;
    const fs::path top = scratch / "deep";
    fs::create_directories(scratch / "keep");
    // The function given runs at the deepest folder and makes the mount point there.
    orvane::testing::make_deep_chain(top, 30000, [](int bottom) { ASSERT_EQ(::mkdirat(bottom, "mnt", 0700), 0); });
    UniqueFd tree = open_folder(top);
    ASSERT_TRUE(tree);
    const int before = orvane::testing::open_descriptors();
    {
        // With 48 descriptors for 30000 levels, a walk that keeps one open per level would run
        // out.
        orvane::testing::DescriptorLimit limit(48);
        EXPECT_EQ(mount_below(tree.get(), top), std::nullopt);
    }
    EXPECT_EQ(orvane::testing::open_descriptors(), before);
    const auto seen = orvane::testing::in_private_mounts([&]() -> std::string {
        // A descriptor opened before the namespace was made lies on the mounts outside it.
        const UniqueFd inside = open_folder(top);
        UniqueFd at(::fcntl(inside.get(), F_DUPFD_CLOEXEC, 0));
        // Goes down by descriptor because the path, at two characters a level, is about 60000 long
        // and beyond PATH_MAX. The assignment closes the upper folder once the next is open, so
        // the loop holds few descriptors.
        for (int i = 0; i < 30000 && at; ++i) at = open_folder_at(at.get(), "d");
        if (at) at = open_folder_at(at.get(), "mnt");
        // The mount point is named through its descriptor for the same reason: its full path is
        // too long for mount.
        if (!at || !orvane::testing::bind_mount(scratch / "keep", "/proc/self/fd/" + std::to_string(at.get())))
            return std::string("cannot bind-mount: ") + std::strerror(errno) + (at ? "" : " (no folder)");
        orvane::testing::DescriptorLimit limit(48);
        const auto found = mount_below(inside.get(), top);
        if (!found) return "nothing found";
        return found->path.string() + (found->unknown ? " (unknown)" : "");
    });
    if (!seen) GTEST_SKIP() << "no private mount namespace here (needs root)";
    // Long paths are shortened in the middle: 8 folders at the front, 8 before "mnt", and 30000 -
    // 16 = 29984 left out.
    EXPECT_EQ(*seen, (top / "d/d/d/d/d/d/d/d/\u2026 29984 folders \u2026/d/d/d/d/d/d/d/d/mnt").string());
    orvane::testing::remove_deep_chain(top);
}

}  // namespace
}  // namespace orvane::posix

namespace orvane::posix {
namespace {

// The walk stops below its depth limit, saying so, and measures on the way what it meets.
TEST_F(Mounts, MountBelowStopsAtItsDepthLimitAndMeasuresOnTheWay) {
    orvane::testing::make_deep_chain(root / "deep", 4, [](int bottom) {
        const int f = ::openat(bottom, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(f, 0);
        ASSERT_EQ(::write(f, "0123456789", 10), 10);
        ::close(f);
    });
    write_file(root / "deep" / "top", "abc");
    fs::create_symlink("top", root / "deep" / "link");
    UniqueFd top = open_folder(root / "deep");
    std::uintmax_t bytes = 0;
    // The chain has four levels below the top, so a limit of 4 just reaches the bottom and finds
    // nothing.
    EXPECT_EQ(mount_below(top.get(), root / "deep", 4, 32, &bytes), std::nullopt);
    EXPECT_EQ(bytes, 3u + 10u + 3u);  // the link as itself: three bytes of its target's name
    // With a limit of 3 the fourth "d" is one too deep. The result names that folder and sets
    // too_deep, so a walk cut short cannot be taken for a tree without mounts.
    const auto below = mount_below(top.get(), root / "deep", 3);
    ASSERT_TRUE(below);
    EXPECT_TRUE(below->too_deep);
    EXPECT_FALSE(below->unknown);
    EXPECT_EQ(below->path, root / "deep/d/d/d/d");
}

}  // namespace
}  // namespace orvane::posix
