/*
 * Checks how the checked-out commit is found from the files under .git, and what the version
 * report contains. The fixture cases write HEAD, reference files and packed-refs by hand in a
 * temporary folder, then expect either the first 12 digits of the commit or no value. The
 * remaining cases need no checkout of their own.
 */
#include "orvane/status/version.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace st = orvane::status;
namespace fs = std::filesystem;
using orvane::testing::write_file;

namespace {

// The two ids differ from the first digit on, so the shortened result tells which file or line it
// came from.
const std::string SHA = "0123456789abcdef0123456789abcdef01234567";
const std::string OTHER = "fedcba9876543210fedcba9876543210fedcba98";

class GitCommitTest : public orvane::testing::TempDirTest {
protected:
    fs::path git() const { return root / "co" / ".git"; }
    std::optional<std::string> commit() const { return st::detail::git_commit(root / "co"); }
};

}  // namespace

TEST_F(GitCommitTest, DetachedHead) {
    write_file(git() / "HEAD", SHA + "\n");
    EXPECT_EQ(commit(), "0123456789ab");
}

TEST_F(GitCommitTest, EmptyHeadOrNoCheckout) {
    EXPECT_EQ(commit(), std::nullopt);
    write_file(root / "co" / ".git", "gitdir: elsewhere\n");  // a .git file
    EXPECT_EQ(commit(), std::nullopt);
    // The .git file has to go first, because HEAD can be written only once .git is a folder.
    fs::remove(root / "co" / ".git");
    write_file(git() / "HEAD", "  \n");
    EXPECT_EQ(commit(), std::nullopt);
}

TEST_F(GitCommitTest, ARefFileWinsOverPackedRefs) {
    write_file(git() / "HEAD", "ref: refs/heads/main\n");
    write_file(git() / "refs/heads/main", OTHER + "\n");
    write_file(git() / "packed-refs", SHA + " refs/heads/main\n");
    EXPECT_EQ(commit(), "fedcba987654");
}

TEST_F(GitCommitTest, APackedLine) {
    write_file(git() / "HEAD", "ref: refs/heads/main\n");
    // The wanted line stands between another reference and a "^" line with a different id, so
    // taking the first id or the last one would fail.
    write_file(git() / "packed-refs", "# pack-refs with: peeled fully-peeled sorted\n" + OTHER + " refs/heads/other\n" +
                                          SHA + " refs/heads/main\n^" + OTHER + "\n");
    EXPECT_EQ(commit(), "0123456789ab");
    write_file(git() / "HEAD", "ref: refs/heads/absent\n");
    EXPECT_EQ(commit(), std::nullopt);
}

TEST_F(GitCommitTest, AnEmptyRefFileIsNoCommitAndPackedRefsAreNotRead) {
    write_file(git() / "HEAD", "ref: refs/heads/main\n");
    // The file exists, so the lookup ends here with no value even though packed-refs holds a
    // match.
    write_file(git() / "refs/heads/main", "");
    write_file(git() / "packed-refs", SHA + " refs/heads/main\n");
    EXPECT_EQ(commit(), std::nullopt);
}

TEST_F(GitCommitTest, TraversalIsRefused) {
    // Real files at the targets matter: without them a lookup that did follow the path would also
    // return no value.
    write_file(root / "secret", "top secret contents\n");
    write_file(root / "co" / "secret", "checkout secret\n");
    struct Row {
        const char* name;
        std::string head;
    };
    // Seen from co/.git, both refs/../../secret and ../secret lead to co/secret, while the
    // absolute row names the file in root. The config row stays inside .git but outside refs.
    const std::vector<Row> rows = {
        {"parent components", "ref: refs/../../secret"},    {"outside refs", "ref: ../secret"},
        {"absolute", "ref: " + (root / "secret").string()}, {"config file", "ref: config"},
        {"back-slashes", "ref: refs\\..\\..\\secret"},
    };
    write_file(git() / "config", "[core]\n");
    for (const auto& row : rows) {
        write_file(git() / "HEAD", row.head + "\n");
        EXPECT_EQ(commit(), std::nullopt) << row.name;
    }
    // A reference file that is a link out of the .git folder.
    write_file(git() / "HEAD", "ref: refs/heads/main\n");
    // Creating a link does not create its parent folders. The reference name is well formed here,
    // so the refusal has to come from where the link leads.
    fs::create_directories(git() / "refs/heads");
    fs::create_symlink(root / "secret", git() / "refs/heads/main");
    EXPECT_EQ(commit(), std::nullopt);
}

TEST(BuildVersion, FallsBackToTheEmptyText) {
    EXPECT_EQ(st::detail::build_version([] { return std::string("1.2.3"); }), "1.2.3");
    EXPECT_EQ(st::detail::build_version([] { return std::string(); }), "");
    // An exception from the callable becomes the empty text instead of reaching the caller.
    EXPECT_EQ(st::detail::build_version([]() -> std::string { throw std::runtime_error("no flavour"); }), "");
    EXPECT_EQ(st::version(), ORVANE_VERSION);
}

TEST(VersionInfo, FreshObjectsWithTheFourMembers) {
    auto a = st::version_info();
    auto b = st::version_info();
    std::vector<std::string> keys;
    // The vectors compare in order, so an object that sorts its keys would fail with commit first.
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "runtime", "platform"}));
    EXPECT_EQ(a, b);
    a["version"] = "changed";
    // Changing one result must not show in the next call.
    EXPECT_NE(st::version_info()["version"], "changed");
    EXPECT_EQ(b["platform"], "linux");
    EXPECT_TRUE(b["commit"].is_null() || b["commit"].get<std::string>().size() <= 12);
    const auto runtime = b["runtime"].get<std::string>();
    EXPECT_EQ(std::count(runtime.begin(), runtime.end(), '.'), 2) << runtime;
}
