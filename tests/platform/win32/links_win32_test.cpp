// The platform layer's file calls against links on real files under Wine, from the fixture that
// make_link_fixture.sh lays out (ORVANE_WIN32_LINK_FIXTURE names it).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "orvane/platform/files.hpp"

namespace fs = std::filesystem;
using namespace orvane::platform;

namespace {

// Tries entry_kind, resolve_existing, rewrite_file and remove_tree on links in a folder tree laid
// out beforehand, whose root comes from the environment. Tests are skipped when it is not set or
// when the link is not seen as one. The proof that a call stayed out of a link's target is
// outside/keep.txt, which keep() reads and which must still say "kept". The removal test deletes
// parts of the fixture.
class Win32Links : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("ORVANE_WIN32_LINK_FIXTURE");
        if (!dir || !*dir) GTEST_SKIP() << "ORVANE_WIN32_LINK_FIXTURE is not set (CTest sets it)";
        root = fs::path(dir);
        // Were the link shown as a plain folder, the refusals tested below could not be expected.
        if (entry_kind(root / "dirlink") != EntryKind::link)
            GTEST_SKIP() << "this Wine shows no reparse point for a link to a folder";
    }
    std::string keep() const {
        std::ifstream in(root / "outside" / "keep.txt", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path root;
};

}  // namespace

TEST_F(Win32Links, ALinkIsALinkAndResolvesToItsFolder) {
    EXPECT_EQ(entry_kind(root / "outside"), EntryKind::folder);
    EXPECT_EQ(entry_kind(root / "outside" / "keep.txt"), EntryKind::file);
    const auto via_link = resolve_existing(root / "dirlink");
    const auto real = resolve_existing(root / "outside");
    ASSERT_TRUE(via_link && real);
    EXPECT_EQ(*via_link, *real);
    // The resolved path must come without the extended-length prefix \\?\, so it compares equal to
    // ordinary paths.
    EXPECT_EQ(real->wstring().rfind(L"\\\\?\\", 0), std::wstring::npos) << real->string();
    EXPECT_EQ(resolve_existing(root / "dirlink" / "keep.txt"), *real / "keep.txt");
}

TEST_F(Win32Links, RewriteRefusesALinkAndTheFolderBehindStays) {
    EXPECT_THROW(rewrite_file(root / "dirlink"), std::system_error);
    // The link must survive the refusal as a link, not be replaced by a new file.
    EXPECT_EQ(entry_kind(root / "dirlink"), EntryKind::link);
    EXPECT_EQ(keep(), "kept\n");
}

// The result may be true or false, so it only chooses which end state to expect. Either way the
// ordinary files must be gone, the read-only one included, which DeleteFileW refuses while that
// attribute is set.
TEST_F(Win32Links, RemoveTreeNeverEntersALink) {
    // tree/sub/out leads to the outside folder; tree/readonly.txt is read-only.
    const bool all = remove_tree(root / "tree");
    EXPECT_EQ(keep(), "kept\n");
    EXPECT_EQ(entry_kind(root / "tree" / "sub" / "file.txt"), EntryKind::missing);
    EXPECT_EQ(entry_kind(root / "tree" / "readonly.txt"), EntryKind::missing);
    // Wine cannot remove a POSIX link through RemoveDirectoryW; Windows removes the link itself.
    if (!all)
        EXPECT_EQ(entry_kind(root / "tree" / "sub" / "out"), EntryKind::link);
    else
        EXPECT_EQ(entry_kind(root / "tree"), EntryKind::missing);
    // The result is not looked at here; what counts is that the outside folder keeps its file.
    remove_tree(root / "alone");
    EXPECT_EQ(keep(), "kept\n");
    EXPECT_EQ(entry_kind(root / "outside" / "keep.txt"), EntryKind::file);
}
