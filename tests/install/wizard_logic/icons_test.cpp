// Where the installer's window finds its icon files.
#include "orvane/install/wizard_logic/icons.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::install::wizard_logic;
using orvane::testing::TempDirTest;
using orvane::testing::write_file;

// Both paths are relative, so they can be joined to a temporary root or to the source tree with
// operator/. An absolute path here would replace the left side of that join.
const fs::path LAUNCHER_PNG = fs::path("packaging/launcher/linux-icons/256x256/apps/orvane.png");
const fs::path LAUNCHER_ICO = fs::path("packaging/launcher/orvane.ico");

class IconFiles : public TempDirTest {};

TEST_F(IconFiles, NoneWithoutFiles) {
    // The pair holds the PNG first and the ICO second. A missing icon gives an empty optional in
    // its own half, not an error.
    EXPECT_EQ(icon_files(root), std::pair(std::optional<fs::path>(), std::optional<fs::path>()));
}

TEST_F(IconFiles, TheRootComesBeforeThePackagingFolder) {
    write_file(root / "orvane.png", "png");
    write_file(root / LAUNCHER_PNG, "png");
    write_file(root / "orvane.ico", "ico");
    write_file(root / LAUNCHER_ICO, "ico");
    // All four candidates exist, so the order of the search alone decides the result.
    EXPECT_EQ(icon_files(root), std::pair(std::optional(root / "orvane.png"), std::optional(root / "orvane.ico")));
}

TEST_F(IconFiles, EachIconIsLookedForOnItsOwn) {
    write_file(root / LAUNCHER_PNG, "png");
    write_file(root / "orvane.ico", "ico");
    // One half comes from the packaging folder and the other from the root, so a hit for one icon
    // must not settle where the other is taken from.
    EXPECT_EQ(icon_files(root), std::pair(std::optional(root / LAUNCHER_PNG), std::optional(root / "orvane.ico")));
}

TEST_F(IconFiles, FoldersArePassedOverAndLinksFollowed) {
    // A folder that has the icon's name must not end the search, which goes on to the packaging
    // folder.
    fs::create_directory(root / "orvane.png");
    write_file(root / LAUNCHER_PNG, "png");
    write_file(root / "real.ico", "ico");
    fs::create_symlink(root / "real.ico", root / "orvane.ico");
    // create_symlink makes no parent folders, and create_directories accepts those that exist
    // already.
    fs::create_directories(root / "packaging" / "launcher");
    // The target is never created. The link at the root hides this one in the first check, and
    // once that is removed this is the only ICO candidate left.
    fs::create_symlink(root / "missing.ico", root / LAUNCHER_ICO);
    EXPECT_EQ(icon_files(root), std::pair(std::optional(root / LAUNCHER_PNG), std::optional(root / "orvane.ico")));
    fs::remove(root / "orvane.ico");
    EXPECT_EQ(icon_files(root).second, std::nullopt) << "a dangling link is no file";
}

TEST_F(IconFiles, ARelativeRootGivesRelativePaths) {
    write_file(root / "tree" / LAUNCHER_ICO, "ico");
    // The working folder belongs to the whole process, so it is put back before the result is
    // compared.
    const fs::path cwd = fs::current_path();
    fs::current_path(root);
    const auto found = icon_files(fs::path("tree"));
    fs::current_path(cwd);
    // The result keeps the root as it was given, "tree/...", and is not made absolute.
    EXPECT_EQ(found, std::pair(std::optional<fs::path>(), std::optional(fs::path("tree") / LAUNCHER_ICO)));
}

TEST(IconFilesOfTheSourceTree, ShipsBothIconsInThePackagingFolder) {
    const fs::path tree(ORVANE_SOURCE_ROOT);
    EXPECT_EQ(icon_files(tree), std::pair(std::optional(tree / LAUNCHER_PNG), std::optional(tree / LAUNCHER_ICO)));
    // A 256 by 256 PNG, and an ICO file holding several frames.
    const std::string png = orvane::testing::read_file(tree / LAUNCHER_PNG);
    // The checks below read bytes 16 to 23, so 24 bytes are needed. ASSERT ends the test here,
    // because substr throws when its start lies past the end.
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Width and height are four bytes each, highest byte first: 00 00 01 00 is 256. The length 8
    // is given because a string built from the bare literal would end at its first zero byte.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x01\0\0\0\x01\0", 8));
    const std::string ico = orvane::testing::read_file(tree / LAUNCHER_ICO);
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\x01\0", 4));
    // Byte 4 is the low byte of the frame count. The cast matters where char is signed: a count of
    // 128 or more would compare as negative.
    EXPECT_GT(static_cast<unsigned char>(ico[4]), 1);
}

}  // namespace
