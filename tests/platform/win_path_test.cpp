/*
 * Checks how Windows paths are split, joined and compared as text, so the paths named here need
 * not exist. A WinPath is parsed from a string into a drive or share and the parts behind it, and
 * its text is rebuilt with backslashes. Joining, parents and comparisons build on that form, while
 * the free functions near the end judge a raw string's root without a WinPath.
 */
#include "orvane/platform/win_path.hpp"

#include <gtest/gtest.h>

using namespace orvane::platform;

TEST(WinPath, DrivesSharesAndSeparators) {
    // parts counts what follows the drive or share, so C:\Program Files\Orvane has 2 and
    // \\server\share has 0.
    struct Case {
        const char* label;
        std::string text;
        std::string drive;
        bool absolute;
        std::string str;
        std::size_t parts;
    };
    // Absolute needs both a drive or share and a root, which D:data and \Windows each lack in
    // part. Repeated and trailing separators and single dots vanish, but ".." stays, since it is
    // not resolved.
    const Case cases[] = {
        {"drive root", "C:\\Program Files\\Orvane", "C:", true, "C:\\Program Files\\Orvane", 2},
        {"forward slashes", "c:/ProgramData//Orvane/", "c:", true, "c:\\ProgramData\\Orvane", 2},
        {"drive relative", "D:data", "D:", false, "D:data", 1},
        {"rooted without drive", "\\Windows", "", false, "\\Windows", 1},
        {"relative", "a\\.\\b", "", false, "a\\b", 2},
        {"unc share", "\\\\server\\share\\dir\\f.txt", "\\\\server\\share", true, "\\\\server\\share\\dir\\f.txt", 2},
        {"unc with slashes", "//server/share", "\\\\server\\share", true, "\\\\server\\share", 0},
        {"dot dot kept", "C:\\a\\..\\b", "C:", true, "C:\\a\\..\\b", 3},
        {"empty", "", "", false, "", 0},
    };
    for (const auto& c : cases) {
        WinPath p(c.text);
        EXPECT_EQ(p.drive(), c.drive) << c.label;
        EXPECT_EQ(p.is_absolute(), c.absolute) << c.label;
        EXPECT_EQ(p.str(), c.str) << c.label;
        EXPECT_EQ(p.parts().size(), c.parts) << c.label;
    }
}

TEST(WinPath, JoinParentAndName) {
    WinPath base("C:\\Program Files");
    EXPECT_EQ((base / "Orvane\\orvane-core.exe").str(), "C:\\Program Files\\Orvane\\orvane-core.exe");
    // An absolute right side replaces the base entirely; a rooted one without a drive, as in the
    // next line, keeps only the base's drive.
    EXPECT_EQ((base / "D:\\other").str(), "D:\\other");
    EXPECT_EQ((base / "\\Windows").str(), "C:\\Windows");
    EXPECT_EQ((base / "Orvane").parent().str(), "C:\\Program Files");
    EXPECT_EQ((base / "Orvane").filename(), "Orvane");
    // A share's root is its own parent, so a loop that climbs upward must stop when the parent no
    // longer changes.
    EXPECT_EQ(WinPath("\\\\s\\share").parent().str(), "\\\\s\\share");
}

TEST(WinPath, ComparesIgnoringCase) {
    EXPECT_TRUE(WinPath("C:\\Program Files\\ORVANE").same_as(WinPath("c:/program files/orvane/")));
    EXPECT_TRUE(WinPath("C:\\Data\\Caf\xC3\xA9").same_as(WinPath("c:\\data\\CAF\xC3\x89")));
    EXPECT_FALSE(WinPath("C:\\Data").same_as(WinPath("D:\\Data")));
    EXPECT_TRUE(WinPath("C:\\ProgramData\\Orvane\\logs").same_or_inside(WinPath("c:\\programdata\\orvane")));
    // Containment goes by whole parts: OrvaneX merely begins with the same letters as Orvane.
    EXPECT_FALSE(WinPath("C:\\ProgramData\\OrvaneX").same_or_inside(WinPath("C:\\ProgramData\\Orvane")));
    EXPECT_FALSE(WinPath("C:\\Data").same_or_inside(WinPath("C:\\Data\\sub")));
    EXPECT_TRUE(win_names_equal("ABC", "abc"));
    // C3 9F is ß, which full folding would turn into "ss". The literal is split because an "e"
    // directly after \x9F would be read as another hex digit.
    EXPECT_FALSE(
        win_names_equal("stra\xC3\x9F"
                        "e",
                        "STRASSE"));  // no full case folding, as on NTFS
}

TEST(WinPath, DriveRootTests) {
    EXPECT_TRUE(starts_with_drive_root("C:\\x"));
    EXPECT_TRUE(starts_with_drive_root("d:/"));
    EXPECT_FALSE(starts_with_drive_root("C:x"));
    EXPECT_FALSE(starts_with_drive_root("1:\\x"));
    // This looser test accepts one character of any kind before the colon, even the two-byte é
    // below, but still demands a separator after it.
    EXPECT_TRUE(looks_drive_absolute("1:\\x"));
    EXPECT_TRUE(looks_drive_absolute("\xC3\xA9:/x"));
    EXPECT_FALSE(looks_drive_absolute("C:"));
    EXPECT_FALSE(looks_drive_absolute("/opt"));
}

TEST(WinPath, RootLengthInEveryForm) {
    const std::pair<std::string_view, std::size_t> rows[] = {
        {R"(C:\x.exe)", 3},
        {"d:/", 3},
        {"C:x", 2},
        {"C:", 2},
        {R"(\x)", 1},
        {"x\\y", 0},
        {"", 0},
        {R"(\\server\share\x)", 15},
        {R"(\\server\share)", 14},
        {R"(\\?\C:\x.exe)", 7},
        {R"(\\.\C:\x.exe)", 7},
        {R"(\\?\UNC\server\share\x)", 21},
        {R"(\\?\unc\server\share)", 20},
    };
    for (const auto& [text, n] : rows) EXPECT_EQ(win_root_length(text), n) << text;
}
