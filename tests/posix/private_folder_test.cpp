/*
 * Checks that a PrivateFolder stays tied to the folder it made and not to the name it was made
 * under. The constructor takes a parent and a function giving names, the folder is reached through
 * fd() or fd_path(), and leaving the scope or calling remove() deletes it with its content. The
 * tests change what stands at the path in between and look at which folder was touched.
 */
#include "orvane/posix/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvane/posix/open.hpp"
#include "support/temp_dir.hpp"

namespace orvane::posix {
namespace {
namespace fs = std::filesystem;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// Writes by descriptor and name, without the folder's path, so the text lands in the held folder
// wherever it has been moved.
void write_at(int dirfd, const char* name, const std::string& text) {
    UniqueFd fd = create_new_at(dirfd, name, 0600);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(PrivateFolder, MadePrivateAndRemovedWithItsContent) {
    TempDir tmp;
    fs::path made;
    {
        PrivateFolder f(tmp.path(), [] { return random_name("orvane-x-"); });
        made = f.path();
        EXPECT_EQ(made.parent_path(), tmp.path());
        EXPECT_EQ(made.filename().string().size(), std::string("orvane-x-").size() + 6);
        struct stat st {};
        ASSERT_EQ(::lstat(made.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(f.path_is_ours());
        ASSERT_EQ(::mkdirat(f.fd(), "sub", 0700), 0);
        write_file(made / "sub" / "file", "x");
        EXPECT_EQ(read_file(f.fd_path() / "sub" / "file"), "x");
    }
    // symlink_status does not follow links, so even a dangling link left at the path would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
}

TEST(PrivateFolder, ATakenNameIsSkipped) {
    TempDir tmp;
    fs::create_directory(tmp / "taken");
    int calls = 0;
    // The first name is taken, so the function is asked again; two calls show that one clash costs
    // one more name.
    PrivateFolder f(tmp.path(), [&] { return ++calls == 1 ? std::string("taken") : std::string("free"); });
    EXPECT_EQ(f.path(), tmp / "free");
    EXPECT_EQ(calls, 2);
}

TEST(PrivateFolder, AParentThatCannotHoldOneThrows) {
    TempDir tmp;
    // The function keeps giving the same name, so a failure other than a taken name has to end the
    // search.
    EXPECT_THROW(PrivateFolder(tmp / "missing", [] { return std::string("a"); }), fs::filesystem_error);
    write_file(tmp / "file", "x");
    EXPECT_THROW(PrivateFolder(tmp / "file", [] { return std::string("a"); }), fs::filesystem_error);
}

// After the folder is made, its name is moved away and something else is put at the path.
struct Swap {
    const char* name;
    bool link;  // a link to the decoy instead of a folder of its own
};

TEST(PrivateFolder, ASwapAfterCreationRedirectsNothing) {
    for (const Swap& row : {Swap{"planted_folder", false}, Swap{"planted_link", true}}) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const fs::path decoy = tmp / "decoy";
        fs::create_directory(decoy);
        write_file(decoy / "keep", "theirs");
        PrivateFolder f(tmp.path(), [] { return std::string("private"); });
        const fs::path moved = tmp / "moved";
        // The open descriptor follows the folder through the rename, while f.path() still gives
        // the old name, now free for the planted entry.
        fs::rename(f.path(), moved);
        if (row.link)
            fs::create_directory_symlink(decoy, f.path());
        else
            fs::create_directory(f.path());
        EXPECT_FALSE(f.path_is_ours());

        // The decoy has a file of the same name, so a write led astray would fail or change
        // "theirs".
        write_at(f.fd(), "keep", "ours");
        EXPECT_EQ(read_file(moved / "keep"), "ours");
        EXPECT_EQ(read_file(decoy / "keep"), "theirs");

        // Its name leads elsewhere now: what stands there stays, and the folder goes under its new name.
        EXPECT_TRUE(f.remove());
        EXPECT_TRUE(fs::exists(fs::symlink_status(f.path())));
        EXPECT_EQ(read_file(decoy / "keep"), "theirs");
        EXPECT_FALSE(fs::exists(fs::symlink_status(moved)));
    }
}

}  // namespace
}  // namespace orvane::posix
