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
    const fs::path open = dir / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    const fs::path sticky = dir / "sticky";
    fs::create_directory(sticky);
    ::chmod(sticky.c_str(), 01777);
    const fs::path below_theirs = theirs / "inner";
    fs::create_directory(below_theirs);  // root's, but inside a folder another user can rename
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
    EXPECT_FALSE(env.count("TMPDIR"));
}

}  // namespace
