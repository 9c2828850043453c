/*
 * Checks which folders are trusted to hold temporary files, on real folders whose owners and modes
 * are set with chown and chmod; that takes root, so without it the tests skip themselves.
 * untrusted_reason() and open_trusted() judge the whole way down to a folder, the second for a
 * given user and with an open descriptor as its result. settle_tmpdir() applies such a judgement
 * to TMPDIR, through a map that stands in for the environment.
 */
#include "orvane/install/temp_trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvane::install::temp_trust;
using orvane::testing::TempDir;

namespace {

TEST(TempTrust, OnlyFoldersThatNobodyButRootCanSwap) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of other owners";
    TempDir dir;  // root's own, 0700, under the sticky system folder
    const fs::path mine = dir / "mine";
    fs::create_directory(mine);
    const fs::path theirs = dir / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // The mode is set by chmod after the folder is made, because the umask would take bits from
    // the mode given at creation.
    const fs::path open = dir / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    // As writable as "open", but the sticky bit keeps users from renaming or deleting entries that
    // belong to others, so what root makes in it stays in place.
    const fs::path sticky = dir / "sticky";
    fs::create_directory(sticky);
    ::chmod(sticky.c_str(), 01777);
    const fs::path below_theirs = theirs / "inner";
    fs::create_directory(below_theirs);  // root's, but inside a folder another user can rename
    // The link belongs to root; it is the folder it leads to that has another owner, which a look
    // at the link alone would not show.
    const fs::path link = dir / "link";
    fs::create_directory_symlink(theirs, link);

    EXPECT_EQ(untrusted_reason(mine), std::nullopt);
    EXPECT_EQ(untrusted_reason(sticky), std::nullopt);
    EXPECT_NE(untrusted_reason(theirs), std::nullopt);
    EXPECT_NE(untrusted_reason(open), std::nullopt);
    EXPECT_NE(untrusted_reason(below_theirs), std::nullopt);
    EXPECT_NE(untrusted_reason(link), std::nullopt);
    EXPECT_NE(untrusted_reason(dir / "missing"), std::nullopt);
}

// The start-up program of the single file runs as any user: a folder of the running user is as good as
// root's, another user's is not, and the reason names the folder on the way that fails.
TEST(TempTrust, TheRunningUsersFoldersCountAndTheReasonNamesTheCulprit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of other owners";
    TempDir dir;
    const fs::path theirs = dir / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const fs::path open = dir / "open";
    fs::create_directories(open / "inner");
    ::chmod(open.c_str(), 0777);
    struct Row {
        const char* name;
        fs::path folder;
        // The user whose folders count besides root's. The first two rows judge the same folder
        // and differ in this number alone.
        uid_t user;
        std::string why;  // empty: trusted
    };
    const Row rows[] = {
        {"own_folder", theirs, 65534, ""},
        {"another_users", theirs, 1000, theirs.string() + " belongs to user 65534"},
        {"below_an_open_folder", open / "inner", 0, open.string() + " may be written by others and is not sticky"},
        {"a_file", dir / "file", 0, (dir / "file").string() + " is not a folder (Not a directory)"},
    };
    // Must come before the loop: the row holds just a path, and without the file the reason would
    // be a missing entry, not "Not a directory".
    orvane::testing::write_file(dir / "file", "x");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        fs::path real;
        const auto fd = open_trusted(row.folder, row.user, why, &real);
        EXPECT_EQ(static_cast<bool>(fd), row.why.empty());
        EXPECT_EQ(why, row.why);
        if (!fd) continue;
        // The descriptor is the folder that was checked.
        struct stat a {
        }, b{};
        ASSERT_EQ(::fstat(fd.get(), &a), 0);
        ASSERT_EQ(::stat(real.c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino);
    }
}

TEST(TempTrust, AnElevatedRunDropsATmpdirOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another owner";
    TempDir dir;
    const fs::path theirs = dir / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    std::map<std::string, std::string> env{{"TMPDIR", theirs.string()}};
    TempDeps deps;
    deps.getenv = [&](const char* n) -> std::optional<std::string> {
        auto it = env.find(n);
        // An absent key gives nullopt, which keeps an unset variable apart from an empty one.
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    deps.setenv = [&](const char* n, const std::string& v) { env[n] = v; };
    auto warning = settle_tmpdir(deps);
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find(theirs.string()), std::string::npos) << *warning;
    EXPECT_EQ(env["TMPDIR"], "/tmp");

    // A safe one stays, and so does an unset one.
    env["TMPDIR"] = dir.path().string();
    EXPECT_EQ(settle_tmpdir(deps), std::nullopt);
    EXPECT_EQ(env["TMPDIR"], dir.path().string());
    env.erase("TMPDIR");
    EXPECT_EQ(settle_tmpdir(deps), std::nullopt);
    // count() looks without touching the map; env["TMPDIR"] would insert the key that is meant to
    // be absent.
    EXPECT_FALSE(env.count("TMPDIR"));
}

}  // namespace
