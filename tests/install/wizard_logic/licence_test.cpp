// The licence page's text: agreement or placeholder, the notices beside the payload, and the two display
// transforms.
#include "orvane/install/wizard_logic/licence.hpp"

#include <gtest/gtest.h>

#include "orvane/text/text.hpp"
#include "shipped_texts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::install::wizard_logic;
using orvane::t;
using orvane::testing::TempDirTest;
using orvane::testing::write_file;

// Builds the expected text for the tests below. The two line feeds are added whatever the text
// ends with, and nothing is folded here, so callers pass notices whose line ends are "\n" already.
std::string with_notices(const std::string& text, const std::string& notices) {
    const std::string banner(60, '=');
    return text + "\n\n" + banner + "\n" + t("installer.licence.notices_title") + "\n" + banner + "\n\n" + notices;
}

// The payload is a subfolder of root, so files written straight into root lie beside it. The
// second folder, "empty-root", stands in for the source tree and holds nothing unless a test
// writes there.
class LicenceFiles : public TempDirTest {
protected:
    fs::path payload() const { return root / "payload"; }
    void SetUp() override {
        // The base class goes first because both folders are made below root, and create_directory
        // makes just the last level of a path.
        TempDirTest::SetUp();
        fs::create_directory(payload());
        fs::create_directory(root / "empty-root");
    }
    // The agreement found for the payload, never the source tree's.
    std::string found(const std::optional<fs::path>& p) const { return find_licence_text(p, root / "empty-root"); }
};

TEST_F(LicenceFiles, PlaceholderAloneWithoutAnyText) {
    EXPECT_EQ(find_licence_text(std::nullopt, root / "empty-root"), placeholder_licence());
    EXPECT_EQ(found(payload()), placeholder_licence());
    EXPECT_EQ(placeholder_licence(), t("installer.licence.missing"));
    write_file(root / "EULA.md", "");
    // The empty file is found but does not count as an agreement, so the result is the same as
    // with no file at all.
    EXPECT_EQ(found(payload()), placeholder_licence()) << "an empty agreement";
}

TEST_F(LicenceFiles, NoticesBesideThePayloadComeFirstUnderTheBanner) {
    write_file(root / "EULA.md", "Agreement\r\n");
    write_file(root / "THIRD_PARTY_NOTICES.txt", "outer notices\r\nline two");
    write_file(payload() / "THIRD_PARTY_NOTICES.txt", "inner notices");
    // The agreement ends with a line feed already: two more are added all the same.
    EXPECT_EQ(found(payload()), "Agreement\n\n\n" + std::string(60, '=') + "\n" + t("installer.licence.notices_title") +
                                    "\n" + std::string(60, '=') + "\n\nouter notices\nline two");
    // With a trailing slash, parent_path() of "payload/" is "payload" itself. Taking that as the
    // folder beside the payload would find "inner notices" instead of the outer ones.
    EXPECT_EQ(found(root / "payload/"), with_notices("Agreement\n", "outer notices\nline two")) << "trailing slash";
}

TEST_F(LicenceFiles, NoticesInThePayloadFolderWhenNoneBesideIt) {
    write_file(root / "EULA.md", "Agreement");
    // An empty notices file beside the payload does not end the search: the payload folder is
    // still looked at.
    write_file(root / "THIRD_PARTY_NOTICES.txt", "");
    write_file(payload() / "THIRD_PARTY_NOTICES", "inner");
    EXPECT_EQ(found(payload()), with_notices("Agreement", "inner"));
}

TEST_F(LicenceFiles, FirstNonEmptyNoticesFileInSortedOrder) {
    write_file(root / "EULA.md", "A");
    fs::create_directory(root / "THIRD_PARTY_NOTICES");  // a folder: passed over
    write_file(root / "THIRD_PARTY_NOTICES.a", "");      // empty: passed over
    write_file(root / "THIRD_PARTY_NOTICES.b", "second");
    write_file(root / "THIRD_PARTY_NOTICES.c", "third");
    write_file(root / "third_party_notices.0", "lower case");  // case is significant here
    // In sorted order the folder comes first, then the empty ".a", then ".b", which has text and
    // wins, so ".c" is not used. The lower-case file ends in ".0": if case were folded for both
    // matching and sorting, it would come before ".a" and win.
    EXPECT_EQ(found(payload()), with_notices("A", "second"));
}

TEST_F(LicenceFiles, NoticesWithoutAnAgreementFollowThePlaceholder) {
    write_file(payload() / "THIRD_PARTY_NOTICES.md", "notices");
    // The placeholder is joined to the notices just as a real agreement would be, so missing
    // agreement text does not hide them.
    EXPECT_EQ(found(payload()), with_notices(placeholder_licence(), "notices"));
}

TEST_F(LicenceFiles, NoNoticesWithoutAPayload) {
    write_file(root / "empty-root" / "EULA.md", "Root agreement");
    write_file(root / "empty-root" / "THIRD_PARTY_NOTICES", "not looked for");
    // The agreement comes from the second argument here. Notices are tied to the payload, so the
    // file in the same folder is left out.
    EXPECT_EQ(found(std::nullopt), "Root agreement");
}

TEST_F(LicenceFiles, TextThatIsNotUtf8StillGivesAText) {
    write_file(root / "EULA.md", "bad \xff agreement");
    write_file(root / "THIRD_PARTY_NOTICES", "bad \xfe notices");
    // The two files are treated differently. A bad byte makes the whole agreement unusable, so the
    // placeholder takes its place, while in the notices just the bad byte is replaced by U+FFFD
    // and the rest is kept.
    EXPECT_EQ(found(payload()), with_notices(placeholder_licence(), "bad \uFFFD notices"));
}

TEST_F(LicenceFiles, ReadKeepsABomAndFoldsLineEnds) {
    write_file(root / "a.txt", "\xEF\xBB\xBFone\r\ntwo\rthree\n");
    // The three bytes of the mark stay in front. "\r\n" becomes one line feed, not two, and a lone
    // "\r" becomes one as well.
    EXPECT_EQ(detail::read(root / "a.txt"), "\xEF\xBB\xBFone\ntwo\nthree\n");
    EXPECT_EQ(detail::read(root / "missing.txt"), std::nullopt);
    EXPECT_EQ(detail::read(root), std::nullopt) << "a folder";
    write_file(root / "empty.txt", "");
    // An empty file gives an empty string, which differs from the nullopt of a file that cannot be
    // read. find_licence_text falls back to the placeholder in both cases.
    EXPECT_EQ(detail::read(root / "empty.txt"), "");
}

// For "upgrade" the text comes back as it is. For the other actions the header, up to the first
// "## " line after line one, loses its change lines and is joined to the rest by one blank line.
TEST(LicenceFor, Table) {
    struct Row {
        const char* name;
        std::string text;
        std::string action;
        std::string want;
    };
    // Traced for "install_drops_change_notes": the header "Version: 2\nChanges: more" shrinks to
    // "Version: 2", then "\n\n" and "## Terms\nx" follow. Without a boundary the whole text is the
    // header, so blank lines are folded down to one and change lines go even at the end. A header
    // made up of change lines alone leaves just the two line feeds. After the boundary nothing is
    // touched, neither a "Changes:" line nor a run of blank lines.
    const Row rows[] = {
        {"upgrade_unchanged", "Version: 2\nChanges: more\n\n\n\n## Terms\nx", "upgrade",
         "Version: 2\nChanges: more\n\n\n\n## Terms\nx"},
        {"install_drops_change_notes", "Version: 2\nChanges: more\n## Terms\nx", "install",
         "Version: 2\n\n## Terms\nx"},
        {"repair_too", "Version: 2\nPrevious version: 1\n\n## Terms\nx", "repair", "Version: 2\n\n## Terms\nx"},
        {"first_line_heading_is_no_boundary", "## Title\nChanges: a\nVersion: 1\n## Terms\nb", "install",
         "## Title\nVersion: 1\n\n## Terms\nb"},
        {"no_heading_whole_text_is_header", "Version: 1\nchanges: a\n\n\n\nText\nPREVIOUS VERSION: 0", "install",
         "Version: 1\n\nText"},
        {"no_heading_nothing_added_at_end", "Version: 1\n", "install", "Version: 1\n"},
        {"case_is_ignored", "CHANGE TYPE: minor\nchange type: minor\nVersion: 3\n## T\n", "install",
         "Version: 3\n\n## T\n"},
        {"near_misses_stay", " Changes: a\nChanges : b\nVersion: 3\nChangesx: c\n## T\n", "install",
         " Changes: a\nChanges : b\nVersion: 3\nChangesx: c\n\n## T\n"},
        {"only_change_notes", "Changes: a\nChange type: minor\n## T\nx", "install", "\n\n## T\nx"},
        {"many_blank_lines_before_heading", "Version: 1\n\n\n\n## T\nx", "install", "Version: 1\n\n## T\nx"},
        {"rest_unchanged", "V: 1\n## T\nChanges: kept\n\n\n\nend", "install", "V: 1\n\n## T\nChanges: kept\n\n\n\nend"},
        {"level_three_is_no_boundary", "V: 1\nChanges: a\n### Sub\nChanges: b", "install", "V: 1\n### Sub"},
        {"empty_text", "", "install", ""},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name in the
    // message tells which row it was.
    for (const Row& r : rows) EXPECT_EQ(licence_for(r.text, r.action), r.want) << r.name;
}

// Each line is treated on its own: one heading mark or one quote mark is taken off its start, then
// pairs of bold markers are removed. Only one mark goes per line, so "> ## word" keeps its hashes
// and ">> two" keeps one ">".
TEST(PlainLicence, Table) {
    struct Row {
        const char* name;
        std::string text;
        std::string want;
    };
    // A heading takes up to three blanks, one to six hashes and at least one space, and all the
    // spaces after the hashes go. A quote mark takes just one space with it, so ">   x" keeps two.
    // Bold markers must match and enclose something: "**a**b**" loses its first pair and keeps the
    // last marker. In "other_line_breaks" the literal is split before "e" because e is a hex digit
    // and would be read as part of the "\x1c" escape.
    const Row rows[] = {
        {"heading", "# Title", "Title"},
        {"heading_level_six", "###### Six", "Six"},
        {"heading_three_blanks", "   ### Heading", "Heading"},
        {"heading_four_blanks_stays", "    # x", "    # x"},
        {"hash_then_letter_stays", "#x", "#x"},
        {"seven_hashes_stay", "####### x", "####### x"},
        {"hash_and_blank_only", "# ", ""},
        {"heading_unicode_space", "\u00a0##\u2003Title", "Title"},
        {"heading_many_blanks", "#    x  ", "x  "},
        {"quote", "> quoted", "quoted"},
        {"quote_without_blank", ">quoted", "quoted"},
        {"quote_one_blank_only", ">   x", "  x"},
        {"quote_unicode_space", ">\u00a0x", "x"},
        {"double_quote_once", ">> two", "> two"},
        {"quoted_heading_keeps_its_mark", "> ## word", "## word"},
        {"bold_both_markers", "**bold** and __also__", "bold and also"},
        {"bold_shortest", "**a** b **c**", "a b c"},
        {"bold_in_heading", "## **Bold heading**", "Bold heading"},
        {"four_stars_stay", "****", "****"},
        {"mixed_markers_stay", "**a__", "**a__"},
        {"unclosed_after_pair", "**a**b**", "ab**"},
        {"italics_stay", "*it* _it_", "*it* _it_"},
        {"final_line_feed_dropped", "text\n", "text"},
        {"carriage_returns", "a\r\nb\rc", "a\nb\nc"},
        {"other_line_breaks",
         "a\u2028b\u0085c\fd\x1c"
         "e",
         "a\nb\nc\nd\ne"},
        {"empty_lines_kept", "a\n\n\nb", "a\n\n\nb"},
        {"empty", "", ""},
        {"per_line", "# One\n> Two\n**Three**", "One\nTwo\nThree"},
    };
    for (const Row& r : rows) EXPECT_EQ(plain_licence(r.text), r.want) << r.name;
}

// A change line starts with one of three names followed directly by a colon. The value may be
// missing, but a blank in front or a missing colon rules the line out. The "near_misses_stay" row
// of licence_for keeps to the same rule.
TEST(ChangeLine, MatchesAtTheVeryStartInAnyCase) {
    EXPECT_TRUE(is_change_line("Changes: x"));
    EXPECT_TRUE(is_change_line("change Type:"));
    EXPECT_TRUE(is_change_line("PREVIOUS VERSION:1"));
    EXPECT_FALSE(is_change_line("Version: 1"));
    EXPECT_FALSE(is_change_line(" Changes: x"));
    EXPECT_FALSE(is_change_line("Changes"));
}

}  // namespace
