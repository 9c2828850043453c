#include "orvane/posix/tree.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "orvane/posix/folder_stack.hpp"
#include "orvane/posix/open.hpp"
#include "support/deep_tree.hpp"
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

// Deeper than the descriptors the process may open, and than any path can name.
constexpr int kDeep = 30000;

// A deep chain with a file and a link out of the tree at the bottom; the removal's descriptors are held to
// a few dozen more than the test's own.
TEST_F(Tree, AChainThirtyThousandLevelsDeepGoesWithFewDescriptors) {
    const orvane::testing::ScratchDir scratch;
    write_file(root / "outside" / "keep.txt", "keep");
    const struct Row {
        const char* name;
        RemoveOptions options;
    } rows[] = {
        {"raising", {.raise = true}},
        {"best effort, unlocking, on threads", {.unlock = true, .threads = 4}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path top = scratch / "deep";
        orvane::testing::make_deep_chain(top, kDeep, [&](int bottom) {
            UniqueFd f(::openat(bottom, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_TRUE(f);
            ASSERT_EQ(::symlinkat((root / "outside").c_str(), bottom, "out"), 0);
            if (row.options.unlock) {
                ASSERT_EQ(::fchmod(bottom, 0), 0);
            }
        });
        const int before = orvane::testing::open_descriptors();
        bool gone = false;
        {
            orvane::testing::DescriptorLimit limit(48);
            EXPECT_NO_THROW(gone = remove_tree(top, row.options));
        }
        EXPECT_TRUE(gone);
        EXPECT_FALSE(present(top));
        EXPECT_EQ(orvane::testing::open_descriptors(), before);
        EXPECT_EQ(read_file(root / "outside" / "keep.txt"), "keep");
        orvane::testing::remove_deep_chain(top);
    }
}

TEST_F(Tree, ADeepMountPointStaysAndIsNamedShortly) {
    const orvane::testing::ScratchDir scratch;
    write_file(scratch / "keep" / "f", "f");  // the same file system as the tree
    const fs::path top = scratch / "deep";
    const auto seen = orvane::testing::in_private_mounts([&]() -> std::string {
        bool bound = false;
        orvane::testing::make_deep_chain(top, kDeep, [&](int bottom) {
            ASSERT_EQ(::mkdirat(bottom, "mnt", 0700), 0);
            const UniqueFd mnt(::openat(bottom, "mnt", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            bound = mnt && orvane::testing::bind_mount(scratch / "keep", "/proc/self/fd/" + std::to_string(mnt.get()));
        });
        if (!bound) return "cannot bind-mount";
        std::string out;
        try {
            (void)remove_tree(top, {.raise = true});
            out = "nothing thrown";
        } catch (const std::system_error& e) {
            out = std::to_string(e.code().value()) + " " + e.what();
        }
        out += remove_tree(top) ? " gone" : " kept";
        return out;
    });
    if (!seen) GTEST_SKIP() << "no private mount namespace here (needs root)";
    EXPECT_EQ(seen->substr(0, seen->find(' ')), std::to_string(EXDEV)) << *seen;
    EXPECT_NE(seen->find(" folders \u2026/d/d/d/d/d/d/d/d/mnt"), std::string::npos) << *seen;
    EXPECT_LT(seen->size(), 1000u);
    EXPECT_TRUE(seen->ends_with(" kept"));
    EXPECT_EQ(read_file(scratch / "keep" / "f"), "f");  // the mount showed it and nothing below it went
    orvane::testing::remove_deep_chain(top);
}

// A folder moved out from under the walk ends it: the folder it now lies in is not the one left.
TEST_F(Tree, FolderStackRefusesAParentThatIsNoLongerTheOneLeft) {
    orvane::testing::make_deep_chain(root / "deep", 6);
    UniqueFd top = open_folder(root / "deep");
    FolderStack stack(top.get(), 2);
    for (int i = 0; i < 6; ++i) {
        UniqueFd sub = open_folder_at(stack.fd(), "d");
        ASSERT_TRUE(sub);
        stack.push(std::move(sub), "d");
    }
    EXPECT_EQ(stack.path(root), root / "d/d/d/d/d/d");
    // Levels 1 to 4 are closed; level 5 (d/d/d/d/d) moves to the top, away from level 4.
    ASSERT_EQ(::rename((root / "deep/d/d/d/d/d").c_str(), (root / "deep/moved").c_str()), 0);
    EXPECT_TRUE(stack.pop());  // back to level 5: still open
    errno = 0;
    EXPECT_FALSE(stack.pop());  // level 4 would be reached through the moved folder's ".."
    EXPECT_EQ(errno, ESTALE);
}

TEST_F(Tree, FolderStackComesBackUpThroughClosedLevels) {
    orvane::testing::make_deep_chain(root / "deep", 40);
    UniqueFd top = open_folder(root / "deep");
    const int before = orvane::testing::open_descriptors();
    FolderStack stack(top.get(), 3);
    for (int i = 0; i < 40; ++i) {
        UniqueFd sub = open_folder_at(stack.fd(), "d");
        ASSERT_TRUE(sub);
        stack.push(std::move(sub), "d");
        EXPECT_LE(orvane::testing::open_descriptors() - before, 3);
    }
    EXPECT_EQ(stack.path("/x", "f"), "/x/d/d/d/d/d/d/d/d/\u2026 24 folders \u2026/d/d/d/d/d/d/d/d/f");
    for (int depth = 39; depth >= 0; --depth) {
        ASSERT_TRUE(stack.pop()) << depth;
        EXPECT_EQ(stack.depth(), static_cast<std::size_t>(depth));
        struct stat here {};
        ASSERT_EQ(::fstat(stack.fd(), &here), 0);
        if (depth == 0) {
            EXPECT_EQ(stack.fd(), top.get());
        }
        EXPECT_LE(orvane::testing::open_descriptors() - before, 3);
    }
    EXPECT_EQ(orvane::testing::open_descriptors(), before);
}

}  // namespace
}  // namespace orvane::posix

namespace orvane::posix {
namespace {

// A folder of `files` files with long names, and `folders` folders among them each holding two files.
void make_wide(const std::filesystem::path& top, int files, int folders) {
    for (int i = 0; i < files; ++i) write_file(top / (std::string(150, 'f') + std::to_string(i)), "x");
    for (int i = 0; i < folders; ++i) {
        write_file(top / ("dir" + std::to_string(i)) / "a", "a");
        write_file(top / ("dir" + std::to_string(i)) / "b", "b");
    }
}

// Folders read a small piece at a time, the pieces of the folders above let go at every step down: each
// entry is still met once, on the way down and again after coming back up.
TEST_F(Tree, FolderStackReadsAFolderInPiecesAndMeetsEachEntryOnce) {
    make_wide(root / "wide", 400, 30);
    UniqueFd top = open_folder(root / "wide");
    for (const auto sizes : {FolderStack::Sizes{}, FolderStack::Sizes{1024, 0}}) {
        std::map<std::string, int> seen;
        FolderStack stack(top.get(), FolderStack::MAX_OPEN, FolderStack::Reread::resume, sizes);
        for (;;) {
            const std::string* name = stack.next();
            if (!name) {
                if (stack.depth() == 0) break;
                ASSERT_TRUE(stack.pop());
                continue;
            }
            ++seen[stack.path("", *name).string()];
            UniqueFd sub = open_folder_at(stack.fd(), name->c_str());
            if (sub) stack.push(std::move(sub), *name);
        }
        EXPECT_EQ(seen.size(), 400u + 30u * 3u);
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& kv) { return kv.second == 1; }));
    }
}

// The removal reads each folder in pieces and goes on reading after what it removed, from the start
// again when it stops at the first failure: every entry goes, whatever the piece size.
TEST_F(Tree, RemovalReadsInPiecesAndRemovesEverything) {
    struct Row {
        const char* name;
        RemoveOptions options;
    };
    const Row rows[] = {
        {"whole pieces", {}},
        {"small pieces, raising", {.raise = true, .sizes = {1024, 0}}},
        {"small pieces, going on past failures", {.sizes = {1024, 0}}},
        {"small pieces, few open levels", {.raise = true, .max_open = 1, .sizes = {1024, 0}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make_wide(root / "wide", 400, 30);
        orvane::testing::make_deep_chain(root / "wide" / "deep", 40);
        write_file(root / "outside" / "keep", "keep");
        fs::create_directory_symlink(root / "outside", root / "wide" / "dir3" / "link");
        EXPECT_TRUE(remove_tree(root / "wide", row.options));
        EXPECT_FALSE(present(root / "wide"));
        EXPECT_EQ(read_file(root / "outside" / "keep"), "keep");
    }
}

// A folder deeper than the removal goes stays: raised as ELOOP naming it, or left in place with its
// parents while the rest goes.
TEST_F(Tree, RemovalGoesNoDeeperThanItsLimit) {
    orvane::testing::make_deep_chain(root / "deep", 6);
    write_file(root / "deep" / "f", "f");
    try {
        (void)remove_tree(root / "deep", {.raise = true, .max_depth = 5});
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ELOOP);
        EXPECT_NE(std::string(e.what()).find("deep/d/d/d/d/d/d"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(present(root / "deep" / "d/d/d/d/d/d"));
    EXPECT_FALSE(remove_tree(root / "deep", {.max_depth = 5}));
    EXPECT_FALSE(present(root / "deep" / "f"));
    EXPECT_TRUE(present(root / "deep" / "d/d/d/d/d/d"));
    EXPECT_TRUE(remove_tree(root / "deep", {.max_depth = 6}));
}

TEST(DescriptorRoom, RaisesTheSoftLimitWhileItLivesAndPutsItBack) {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    {
        const DescriptorRoom room(100000);
        struct rlimit now {};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
        EXPECT_GE(room.levels(), FolderStack::MAX_OPEN);
        EXPECT_LE(room.levels(), 100000u);
        EXPECT_LE(room.levels() + DescriptorRoom::RESERVE, std::max<rlim_t>(now.rlim_cur, 288));
        EXPECT_EQ(now.rlim_max, before.rlim_max);
    }
    struct rlimit after {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
    EXPECT_EQ(DescriptorRoom(10).levels(), FolderStack::MAX_OPEN);  // never fewer than a walk keeps anyway
}

}  // namespace
}  // namespace orvane::posix
