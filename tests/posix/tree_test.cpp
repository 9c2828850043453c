#include "orvane/posix/tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "orvane/posix/open.hpp"
#include "support/mount_namespace.hpp"
#include "support/temp_dir.hpp"

namespace orvane::posix {
namespace {

namespace fs = std::filesystem;
using orvane::testing::read_file;
using orvane::testing::TempDirTest;
using orvane::testing::write_file;

using Tree = TempDirTest;

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// A tree with nested folders and links pointing out of it, to a file and to a folder that must survive.
void build_tree(const fs::path& top, const fs::path& outside) {
    write_file(outside / "keep.txt", "keep");
    write_file(top / "a" / "b" / "c.txt", "c");
    write_file(top / "top.txt", "t");
    fs::create_symlink(outside / "keep.txt", top / "a" / "file_link");
    fs::create_directory_symlink(outside, top / "a" / "b" / "folder_link");
    fs::create_symlink(top / "missing", top / "dangling");
}

TEST_F(Tree, RemovesEverythingWithoutFollowingLinks) {
    build_tree(root / "tree", root / "outside");
    EXPECT_TRUE(remove_tree(root / "tree"));
    EXPECT_FALSE(present(root / "tree"));
    EXPECT_EQ(read_file(root / "outside" / "keep.txt"), "keep");
}

TEST_F(Tree, ALinkAtTheTopIsRemovedNotItsTarget) {
    write_file(root / "outside" / "keep.txt", "keep");
    fs::create_directory_symlink(root / "outside", root / "top_link");
    EXPECT_TRUE(remove_tree(root / "top_link"));
    EXPECT_FALSE(present(root / "top_link"));
    EXPECT_EQ(read_file(root / "outside" / "keep.txt"), "keep");
}

TEST_F(Tree, AMissingPathCountsAsRemoved) {
    EXPECT_TRUE(remove_tree(root / "missing"));
    EXPECT_TRUE(remove_tree(root / "missing", {.raise = true}));
}

TEST_F(Tree, UnlockRemovesFoldersWithoutRights) {
    write_file(root / "tree" / "locked" / "inner" / "f", "x");
    ASSERT_EQ(::chmod((root / "tree" / "locked" / "inner").c_str(), 0), 0);
    ASSERT_EQ(::chmod((root / "tree" / "locked").c_str(), 0500), 0);
    EXPECT_TRUE(remove_tree(root / "tree", {.unlock = true}));
    EXPECT_FALSE(present(root / "tree"));
}

// More folders than the threads keep waiting at once, links out of the tree among them, and a folder
// without rights that only the final pass can unlock.
TEST_F(Tree, SeveralThreadsRemoveAWideTreeWithoutFollowingLinks) {
    build_tree(root / "tree" / "linked", root / "outside");
    for (int i = 0; i < 300; ++i) {
        const fs::path d = root / "tree" / "wide" / ("d" + std::to_string(i));
        write_file(d / "f1", "1");
        write_file(d / "sub" / "f2", "2");
        fs::create_directory_symlink(root / "outside", d / "out");
    }
    write_file(root / "tree" / "locked" / "f", "x");
    ASSERT_EQ(::chmod((root / "tree" / "locked").c_str(), 0500), 0);
    for (unsigned threads : {2u, 8u}) {
        SCOPED_TRACE(threads);
        if (!present(root / "tree")) {
            for (int i = 0; i < 50; ++i) write_file(root / "tree" / ("d" + std::to_string(i)) / "f", "f");
            fs::create_directory_symlink(root / "outside", root / "tree" / "out");
        }
        EXPECT_TRUE(remove_tree(root / "tree", {.unlock = true, .threads = threads}));
        EXPECT_FALSE(present(root / "tree"));
        EXPECT_EQ(read_file(root / "outside" / "keep.txt"), "keep");
    }
}

// A bind mount shares the device number of the file system it shows; only the mount id tells it apart.
TEST_F(Tree, ABindMountOfTheSameFileSystemIsNeverEntered) {
    const fs::path keep = root / "keep";
    const fs::path tree = root / "tree";
    const fs::path mnt = tree / "a" / "tcl86";
    struct Row {
        const char* name;
        std::function<std::string()> remove;
    };
    const Row rows[] = {
        {"quietly", [&] { return remove_tree(tree) ? "gone" : "kept"; }},
        {"with several threads", [&] { return remove_tree(tree, {.threads = 4}) ? "gone" : "kept"; }},
        {"raising",
         [&]() -> std::string {
             try {
                 remove_tree(tree, {.raise = true});
                 return "nothing thrown";
             } catch (const std::system_error& e) {
                 return e.code().value() == EXDEV && std::string(e.what()).find(mnt.string()) != std::string::npos
                            ? "kept"
                            : e.what();
             }
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(keep / "important", "keep");
        write_file(keep / "deeper" / "f", "f");
        write_file(tree / "a" / "b" / "c.txt", "c");
        for (int i = 0; i < 100; ++i) write_file(tree / "wide" / std::to_string(i), "w");
        fs::create_directories(mnt);
        const auto seen = orvane::testing::in_private_mounts([&]() -> std::string {
            if (!orvane::testing::bind_mount(keep, mnt)) return "cannot bind-mount";
            const std::string result = row.remove();
            return result + (read_file(mnt / "important") == "keep" ? ", mount intact" : ", mount emptied");
        });
        if (!seen) GTEST_SKIP() << "no private mount namespace here (needs root)";
        EXPECT_EQ(*seen, "kept, mount intact");
        EXPECT_EQ(read_file(keep / "important"), "keep");
        EXPECT_EQ(read_file(keep / "deeper" / "f"), "f");
        // Outside the namespace the same tree holds no mount and goes whole.
        EXPECT_TRUE(remove_tree(tree));
    }
}

TEST_F(Tree, RemoveBelowEmptiesTheOpenFolderAndKeepsIt) {
    build_tree(root / "tree", root / "outside");
    UniqueFd fd = open_folder(root / "tree");
    ASSERT_TRUE(fd);
    remove_below(fd.get(), root / "tree", {.raise = true});
    EXPECT_TRUE(fs::is_directory(root / "tree"));
    EXPECT_TRUE(fs::is_empty(root / "tree"));
    EXPECT_EQ(read_file(root / "outside" / "keep.txt"), "keep");
}

TEST_F(Tree, ListNamesReadsFromTheStartWhateverTheCallerRead) {
    write_file(root / "x", "");
    write_file(root / "y", "");
    UniqueFd fd = open_folder(root);
    auto first = list_names(fd.get(), root);
    auto second = list_names(fd.get(), root);
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    EXPECT_EQ(first, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(second, first);
}

TEST_F(Tree, ListNamesOfAClosedDescriptorNamesTheFolder) {
    try {
        (void)list_names(-1, root / "gone");
        FAIL() << "nothing thrown";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EBADF);
        EXPECT_NE(std::string(e.what()).find((root / "gone").string()), std::string::npos);
    }
}

}  // namespace
}  // namespace orvane::posix
