#include "orvane/posix/mount.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "orvane/posix/open.hpp"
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

}  // namespace
}  // namespace orvane::posix
