/*
 * Checks how a licence text is found, identified and recorded as accepted or pending. A text is
 * brought to one canonical form and its digest is the identity that the acceptance record
 * compares; the version is only a label beside it. record() writes an acceptance and moves the
 * former one into the history, while mark_pending() notes a new text next to the acceptance that
 * still holds and saves a copy for display. The two share one JSON file and one text file in the
 * data folder, so the tests write to a temporary folder and often read the files back.
 */
#include "orvane/install/eula.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace orvane::install::eula;

namespace {

using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// Lets a test tell whether a file was replaced: a new file moved into its place has another inode.
// It throws on failure, so two missing files cannot pass for an unchanged one.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat");
    return st.st_ino;
}

// 64 characters is the length of a SHA-256 digest in hex; with 'a' or 'b' the result has a valid
// form without belonging to a real text.
std::string hex(char c) { return std::string(64, c); }

const std::string BOM = "\xEF\xBB\xBF";

}  // namespace

namespace orvane::install::eula {
// GoogleTest finds this by the namespace of Identity, so it cannot move into the unnamed
// namespace. The dump shows blanks and control characters of the version in readable form.
void PrintTo(const Identity& i, std::ostream* os) {
    *os << "Identity{" << json(i.version).dump() << ", " << i.sha256 << "}";
}
}  // namespace orvane::install::eula

// ---- Canonical form and identity ----------------------------------------------------------------

TEST(EulaNormalise, CanonicalBytes) {
    // Line ends become LF first, then the LFs at the end are trimmed and exactly one is added, so
    // even an empty text gives "\n". In "a\r\r\nb" the first CR stands alone and the CR LF is one
    // line end, which makes two LFs.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\n"},
        {"a\r\nb\rc\n\n\n", "a\nb\nc\n"},
        {BOM + BOM + "text", "text\n"},
        {"text" + BOM, "text" + BOM + "\n"},  // only leading marks go
        {"a  \t\n", "a  \t\n"},               // blanks at line ends stay
        {"a\r\n\r\n\r", "a\n"},               // CR LF and lone CR end up as LF, then are trimmed
        {"\n\n", "\n"},
        {"a\r\r\nb", "a\n\nb\n"},
        {"\xC3\xA9\x0B\x0C", "\xC3\xA9\x0B\x0C\n"},  // other line breaks are not line ends here
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(normalise(in), want) << json(in).dump();
        // A saved text is already canonical and is hashed again when it is read back, so a second
        // pass must change nothing.
        EXPECT_EQ(normalise(normalise(in)), want) << "idempotent: " << json(in).dump();
    }
}

TEST(EulaIdentity, SameDigestForTheSameCanonicalText) {
    // Other line ends and extra line feeds at the end must not ask the person to accept the same
    // text again.
    const std::string sha = "51d776de5daced949ef72350e5e6e8a071116a98eeb104c21570194c3b2f8c86";
    for (const std::string& text :
         {std::string("Version: 3\n\nText.\n"), std::string("Version: 3\r\n\r\nText.\r\n\r\n"),
          std::string("Version: 3\n\nText.\n\n\n")}) {
        EXPECT_EQ(identity(text), (Identity{"3", sha})) << json(text).dump();
    }
    // The text without its mark becomes "x\n", so this digest and the plain digest of those two
    // bytes on the next line must agree.
    EXPECT_EQ(identity(BOM + "x").sha256, "73cb3858a687a8494ca3323053016282f3dad39d42cf62ca4e79dda2aac7d9ac");
    EXPECT_EQ(sha256_hex("x\n"), "73cb3858a687a8494ca3323053016282f3dad39d42cf62ca4e79dda2aac7d9ac");
}

TEST(EulaIdentity, VersionLine) {
    // The match is case-sensitive, starts at the beginning of a line, and the first hit wins.
    // Blanks after the colon may run across line feeds, so "Version:\n\nFinal" gives "Final". The
    // text is not canonical at this point: a mark at the front hides the first line, and the
    // version of the next matching line is taken, 9 in the row with two. The result is cut to 100
    // characters.
    const std::pair<std::string, std::string> cases[] = {
        {"Version: 7   \r\nrest", "7"},
        {"Version: 3\r\rText.", "3\r\rText."},  // a lone CR is no line end for the pattern
        {"# Title\nVersion:2.1\n", "2.1"},
        {"Version:\n\nFinal\n", "Final"},
        {"Body\nVersion:", ""},
        {"Version:  ", " "},  // the pattern settles on the last blank
        {"VERSION: 4\n", ""},
        {" Version: 5\n", ""},
        {BOM + "Version: 3\n", ""},
        {BOM + "Version: 3\nVersion: 9\n", "9"},
        {"Version: 1\nVersion: 2\n", "1"},
        {"Version: " + std::string(150, 'v'), std::string(100, 'v')},
        {"Version: \xC3\xA9t\xC3\xA9 \xC2\xA0\n", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(identity(text).version, want) << json(text).dump();
}

TEST(EulaHeader, Fields) {
    struct Case {
        // The header is read more loosely than the version of identity(): case does not matter and
        // a mark at the front is skipped, so the same text can give "3" here and nothing there.
        std::string text;
        // Order of the fields: version, changes, change type, previous version.
        Header want;
    };
    // The first value of a field wins, and reading stops at a "## " heading, so the Version: 9
    // below it is ignored. Only the whole word "minor" makes a change minor; other or missing
    // values count as substantive, so a doubtful header asks for a new acceptance. The control
    // characters \x0B and \x1E end a line here too. Versions are cut to 100 characters and the
    // changes to 300.
    const Case cases[] = {
        {BOM + "Version: 3\n", {"3", "", "substantive", ""}},
        {"VERSION: 4\n", {"4", "", "substantive", ""}},
        {"# Agreement\nVersion: 2\nChange Type :  Minor  \nPrevious Version: 1\nChanges: typo\n## One\nVersion: 9\n",
         {"2", "typo", "minor", "1"}},
        {"Change type: minor edits\n", {"", "", "substantive", ""}},
        {"Change type:\n", {"", "", "substantive", ""}},
        {"Version: 1\nVersion: 2\n", {"1", "", "substantive", ""}},
        {std::string(32, 'a') + ": x\nversion: 5", {"5", "", "substantive", ""}},
        {"1version: 6\n", {"", "", "substantive", ""}},
        {"Version: a\r\nChanges:\tb  \x0B"
         "change type: MINOR\x1E"
         "previous version:  2 ",
         {"a", "b", "minor", "2"}},
        {"Changes: " + std::string(500, 'c'), {"", std::string(300, 'c'), "substantive", ""}},
        {"Version: " + std::string(150, 'v') + "\nPrevious version: " + std::string(150, 'p'),
         {std::string(100, 'v'), "", "substantive", std::string(100, 'p')}},
        {"## Version: 1\n", {"", "", "substantive", ""}},
    };
    for (const auto& c : cases) {
        const Header h = header(c.text);
        EXPECT_EQ(h, c.want) << json(c.text).dump() << " gave " << h.version << "|" << h.changes << "|" << h.change_type
                             << "|" << h.previous;
    }
    EXPECT_TRUE(header("Change type: minor").minor());
    // An empty text has no header, and falls on the strict side.
    EXPECT_FALSE(header("").minor());
}

// A change is minor only for somebody who accepted exactly the version it builds on. Both sides
// are trimmed and compared as text, so " 2 " and the number 2 match "2".
TEST(EulaMinorFrom, ComparesThePreviousVersionWithTheRecord) {
    const Header minor2 = header("Change type: minor\nPrevious version: 2\n");
    EXPECT_TRUE(minor_from(minor2, json{{"version", " 2 "}}));
    EXPECT_TRUE(minor_from(minor2, json{{"version", 2}}));
    EXPECT_FALSE(minor_from(minor2, json{{"version", "3"}}));
    EXPECT_FALSE(minor_from(minor2, std::nullopt));
    EXPECT_FALSE(minor_from(minor2, json::object()));
    // Two empty versions are no match; otherwise a record without a version would fit a header
    // that names none.
    EXPECT_FALSE(minor_from(header("Change type: minor\nPrevious version:   \n"), json{{"version", ""}}));
    EXPECT_FALSE(minor_from(header("Change type: substantive\nPrevious version: 2\n"), json{{"version", "2"}}));
    EXPECT_TRUE(minor_from(header("Change type: minor\nPrevious version: 0\n"), json{{"version", "0"}}));
    // The number 0 counts as no version, unlike the text "0" on the line above.
    EXPECT_FALSE(minor_from(header("Change type: minor\nPrevious version: 0\n"), json{{"version", 0}}));
}

// ---- Finding the text ---------------------------------------------------------------------------

TEST(EulaRead, LineEndsAndErrors) {
    TempDir tmp;
    write_file(tmp.path() / "a.md", "one\r\ntwo\rthree\n");
    // Each kind of line end arrives as LF, so callers see one form whatever system wrote the file.
    EXPECT_EQ(detail::_read(tmp.path() / "a.md"), "one\ntwo\nthree\n");
    EXPECT_FALSE(detail::_read(tmp.path() / "missing.md").has_value());
    // A folder is treated like a missing file: no text, and no exception.
    EXPECT_FALSE(detail::_read(tmp.path()).has_value());
    // The byte FF never occurs in UTF-8. A file that exists but cannot be decoded is an error, so
    // it is not mistaken for a missing agreement.
    write_file(tmp.path() / "bad.md", "\xff");
    EXPECT_THROW(detail::_read(tmp.path() / "bad.md"), orvane::DecodeError);
}

// The order is beside the payload, inside the payload, in the root, then in docs/legal of the
// root. The test adds the files from the last candidate to the first, so each new one has to win
// over those already there.
TEST(EulaFindText, CandidatesInOrder) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path payload = tmp.path() / "media" / "payload";
    fs::create_directories(root);
    fs::create_directories(payload);

    EXPECT_FALSE(find_text(payload, root).has_value());
    write_file(root / "docs" / "legal" / "EULA.md", "");
    // The last candidate is given back even when empty, so the caller can tell an empty agreement
    // from none at all.
    EXPECT_EQ(find_text(payload, root), "");
    write_file(root / "docs" / "legal" / "EULA.md", "docs\r\n");
    EXPECT_EQ(find_text(payload, root), "docs\n");
    write_file(root / "EULA.md", "root");
    EXPECT_EQ(find_text(payload, root), "root");
    EXPECT_EQ(find_text(std::nullopt, root), "root");
    write_file(payload / "EULA.md", "inside");
    EXPECT_EQ(find_text(payload, root), "inside");
    write_file(payload.parent_path() / "EULA.md", "");
    EXPECT_EQ(find_text(payload, root), "inside") << "an empty file moves on";
    write_file(payload.parent_path() / "EULA.md", "beside");
    EXPECT_EQ(find_text(payload, root), "beside");
    EXPECT_EQ(find_text(std::nullopt, root), "root") << "without a payload only the root counts";
    write_file(payload.parent_path() / "EULA.md", "\xC3");
    // The damaged file is the first candidate. The search must stop there and not quietly show one
    // of the readable texts further down.
    EXPECT_THROW(find_text(payload, root), orvane::DecodeError);
}

// Works on the real program root, so it needs the shipped agreement to be in place. Its version
// has to be found by identity(), which means a line that starts with "Version:" in exactly that
// case.
TEST(EulaFindText, TheProgramRootShipsAnAgreement) {
    const auto text = find_text();
    ASSERT_TRUE(text.has_value());
    EXPECT_FALSE(text->empty());
    EXPECT_FALSE(identity(*text).version.empty());
}

// ---- Acceptance record --------------------------------------------------------------------------

TEST(EulaRecord, FirstAcceptanceAndItsExactBytes) {
    TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const Identity ident = identity("Version: 3\n\nText.\n");
    // A leftover pending text, to show that an acceptance clears it away.
    write_file(data / PENDING_TEXT, "stale");
    const Record r = record(data, ident, "installer (install)", 1700000000, "0.1.0");
    // The bytes are fixed: keys in alphabetical order, a blank after each comma and colon, the
    // time as a floating-point number and no line feed at the end.
    EXPECT_EQ(read_file(record_path(data)),
              R"x({"accepted_at": 1700000000.0, "app_version": "0.1.0", "by": "installer (install)", "history": [], )x"
              R"x("sha256": "51d776de5daced949ef72350e5e6e8a071116a98eeb104c21570194c3b2f8c86", "version": "3"})x");
    EXPECT_EQ(json::parse(read_file(record_path(data))), r);
    EXPECT_FALSE(fs::exists(data / PENDING_TEXT));
    struct stat st {};
    ASSERT_EQ(::stat(record_path(data).c_str(), &st), 0);
    // The mask also covers the set-id and sticky bits. Everybody may read the record, but only its
    // owner may write it.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The same text again: nothing is written.
    const ino_t before = inode_of(record_path(data));
    // The digest decides, so another source and a later time do not matter: the first acceptance
    // comes back, with its own time and name.
    EXPECT_EQ(record(data, ident, "settings", 1800000000), r);
    EXPECT_EQ(inode_of(record_path(data)), before);
}

TEST(EulaRecordText, EscapesLikeTheSharedFormat) {
    EXPECT_EQ(record_text(json{{"by", "Ren\xC3\xA9\t\x7f"}, {"n", {1, 2.5, nullptr}}, {"o", json::object()}}),
              R"({"by": "Ren\u00e9\t\u007f", "n": [1, 2.5, null], "o": {}})");
}

TEST(EulaRecord, HistoryKeepsTwentyNewestFirst) {
    TempDir tmp;
    // 26 acceptances, versions 0 to 25, each pushing the one before it into the history. That
    // makes 25 former ones, of which the newest 20 stay: 24 at index 0 down to 5 at index 19.
    for (int i = 0; i < 26; ++i) record(tmp.path(), identity("Version: " + std::to_string(i)), "settings", i);
    const auto r = read_accepted(tmp.path());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["version"], "25");
    const json& h = (*r)["history"];
    ASSERT_EQ(h.size(), 20u);
    EXPECT_EQ(
        h[0],
        (json{
            {"version", "24"}, {"sha256", identity("Version: 24").sha256}, {"accepted_at", 24.0}, {"by", "settings"}}));
    EXPECT_EQ(h[19]["version"], "5");
}

TEST(EulaRecord, AGrownHistoryIsTrimmedSoTheAcceptanceStillReadsBack) {
    TempDir tmp;
    // Another writer left entries that fit the read limit together but not beside a new acceptance.
    json history = json::array();
    for (int i = 0; i < 19; ++i)
        history.push_back(json{{"version", std::to_string(i)}, {"note", std::string(800, 'n')}});
    const Identity old = identity("Version: old");
    // The old document holds an acceptance and 19 entries. Its last note is then resized so that
    // the whole comes to MAX_RECORD less 40 bytes, which can still be read but has no room for
    // another entry.
    json doc{{"sha256", old.sha256}, {"version", "old"}, {"history", history}};
    // Filled up to just below the read limit.
    doc["history"][18]["note"] = std::string(800 + MAX_RECORD - 40 - doc.dump().size(), 'n');
    ASSERT_LE(doc.dump().size(), MAX_RECORD);
    write_file(record_path(tmp.path()), doc.dump());
    ASSERT_TRUE(read_accepted(tmp.path()).has_value());
    const Identity now = identity("Version: new");
    // The former acceptance joins the history, which would give 20 entries and a file above the
    // limit. A file that large is not read back, so entries have to be dropped until it fits.
    record(tmp.path(), now, "settings", 1.0);
    const auto r = read_accepted(tmp.path());
    ASSERT_TRUE(r.has_value()) << "the acceptance was lost to the file's size";
    EXPECT_EQ((*r)["sha256"], now.sha256);
    EXPECT_LE(fs::file_size(record_path(tmp.path())), MAX_RECORD);
    const json& h = (*r)["history"];
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h[0]["sha256"], old.sha256);  // the newest entries stay, the oldest went
    EXPECT_EQ(h[1]["version"], "0");
    EXPECT_LT(h.size(), 20u);
}

TEST(EulaRecord, PendingOnlyRecordKeepsItsHistoryAndDropsThePending) {
    TempDir tmp;
    // A null digest with a pending entry means that nothing was accepted yet, so there is no
    // former acceptance to put into the history.
    json doc = {{"sha256", nullptr}, {"history", json::array()}, {"pending", {{"sha256", hex('b')}}}, {"extra", 1}};
    doc["history"].push_back(7);
    for (int i = 0; i < 20; ++i) doc["history"].push_back(json{{"version", std::to_string(i)}});
    doc["history"].push_back("text");
    write_file(record_path(tmp.path()), doc.dump());
    write_file(tmp.path() / PENDING_TEXT, "pending text\n");
    const Record r = record(tmp.path(), identity("new"), "settings", 5);
    // Of the 22 elements, the 7 and the "text" are no objects and are left out; the 20 objects
    // stay in their order.
    ASSERT_EQ(r["history"].size(), 20u);
    EXPECT_EQ(r["history"][0], (json{{"version", "0"}}));
    EXPECT_EQ(r["history"][19], (json{{"version", "19"}}));
    EXPECT_FALSE(r.contains("pending"));
    EXPECT_FALSE(r.contains("extra"));
    // The record is built anew from its six known keys: accepted_at, app_version, by, history,
    // sha256 and version. Unknown keys are not carried over.
    EXPECT_EQ(r.size(), 6u);
    EXPECT_FALSE(fs::exists(tmp.path() / PENDING_TEXT));
}

TEST(EulaRecord, AHistoryThatIsNotAListIsStartedAfreshWithAWarning) {
    // Non-zero numbers and true are neither a list nor an empty value. Losing such a history is
    // worth a warning, but it must not stop the acceptance.
    for (const char* bad : {"5", "true", "2.5"}) {
        TempDir tmp;
        write_file(record_path(tmp.path()),
                   std::string(R"({"sha256":")") + hex('a') + R"(","version":"1","history":)" + bad + "}");
        // Set up before record() runs, or the warning would be missed.
        orvane::testing::LogCapture log("orvane.install.eula");
        const Record r = record(tmp.path(), identity("other"), "installer (upgrade)", 9);
        // The single entry is the acceptance that was just replaced; nothing came from the bad
        // history.
        ASSERT_EQ(r["history"].size(), 1u) << bad;
        EXPECT_EQ(r["history"][0]["sha256"], hex('a'));
        EXPECT_EQ(json::parse(read_file(record_path(tmp.path()))), r);
        bool warned = false;
        for (const auto& rec : log.records()) warned |= rec.level == spdlog::level::warn;
        EXPECT_TRUE(warned) << bad;
    }
    // Empty or textual values give nothing, quietly.
    for (const char* quiet : {"0", "false", "\"abc\"", "{\"a\":1}", "null"}) {
        TempDir tmp;
        write_file(record_path(tmp.path()), std::string(R"({"sha256":")") + hex('a') + R"(","history":)" + quiet + "}");
        const Record r = record(tmp.path(), identity("other"), "settings", 9);
        EXPECT_EQ(r["history"].size(), 1u) << quiet;
    }
}

// A record that cannot be parsed counts as none, so the next acceptance starts with an empty
// history and the file becomes readable again.
TEST(EulaRecord, AnInvalidRecordIsReplaced) {
    TempDir tmp;
    write_file(record_path(tmp.path()), "{broken");
    const Record r = record(tmp.path(), identity("x"), "settings", 1);
    EXPECT_TRUE(r["history"].empty());
    EXPECT_EQ(read_accepted(tmp.path()), r);
}

TEST(EulaReadAccepted, Validity) {
    TempDir tmp;
    const std::string a = hex('a'), b = hex('b');
    struct Case {
        std::string content;
        bool valid;
    };
    // A digest needs 64 lower-case hex digits. It may be null or absent only beside a valid
    // pending entry, otherwise the record says nothing. A pending value must be null or an object
    // with a valid digest, and a bad one makes the whole record invalid even if the acceptance is
    // good. A mark at the front is tolerated, and bytes that cannot be decoded count as no record,
    // without an exception.
    const Case cases[] = {
        {R"({"sha256":")" + a + "\"}", true},
        {R"({"sha256":")" + hex('A') + "\"}", false},
        {R"({"sha256":")" + a.substr(1) + "\"}", false},
        {R"({"sha256":5})", false},
        {R"({"version":"1"})", false},
        {R"({"sha256":")" + a + R"(","pending":null})", true},
        {R"({"sha256":null,"pending":{"sha256":")" + b + "\"}}", true},
        {R"({"pending":{"sha256":")" + b + "\"}}", true},
        {R"({"sha256":")" + a + R"(","pending":"x"})", false},
        {R"({"sha256":")" + a + R"(","pending":[1]})", false},
        {R"({"sha256":")" + a + R"(","pending":{"sha256":"x"}})", false},
        {R"({"sha256":null})", false},
        {BOM + R"({"sha256":")" + a + "\"}", true},
        {"[1]", false},
        {"\xff", false},
        {R"({"sha256":")" + a + "\\n\"}", true},
    };
    for (const auto& c : cases) {
        write_file(record_path(tmp.path()), c.content);
        EXPECT_EQ(read_accepted(tmp.path()).has_value(), c.valid) << c.content;
    }
    fs::remove(record_path(tmp.path()));
    EXPECT_FALSE(read_accepted(tmp.path()).has_value());
}

TEST(EulaReadAccepted, SizeLimit) {
    TempDir tmp;
    const std::string base = R"({"sha256":")" + hex('a') + R"(","pad":")";
    // The 2 leaves room for the closing quote and brace, so the file has exactly MAX_RECORD bytes.
    const std::string exact = base + std::string(MAX_RECORD - base.size() - 2, 'p') + "\"}";
    ASSERT_EQ(exact.size(), MAX_RECORD);
    write_file(record_path(tmp.path()), exact);
    EXPECT_TRUE(read_accepted(tmp.path()).has_value());
    // A blank after the document is still valid JSON, so only the size can be the reason for the
    // refusal.
    write_file(record_path(tmp.path()), exact + " ");
    EXPECT_FALSE(read_accepted(tmp.path()).has_value());
}

TEST(EulaAccepted, IsAcceptedAndPending) {
    const json rec = {{"sha256", hex('a')}, {"pending", {{"sha256", hex('a')}}}};
    // Without a digest there is no text to accept, so even a missing record is enough.
    EXPECT_TRUE(is_accepted(std::nullopt, std::nullopt));
    EXPECT_FALSE(is_accepted(std::nullopt, hex('a')));
    EXPECT_TRUE(is_accepted(rec, hex('a')));
    EXPECT_FALSE(is_accepted(rec, hex('b')));
    // A pending entry for the text that is already accepted asks for nothing and is not reported.
    EXPECT_FALSE(pending(rec).has_value());
    EXPECT_FALSE(pending(std::nullopt).has_value());
    const json other = {{"sha256", hex('a')}, {"pending", {{"sha256", hex('b')}}}};
    EXPECT_EQ(pending(other), other["pending"]);
    const json only = {{"sha256", nullptr}, {"pending", {{"sha256", hex('b')}}}};
    EXPECT_EQ(pending(only), only["pending"]);
}

// ---- Pending text -------------------------------------------------------------------------------

TEST(EulaMarkPending, WithoutARecord) {
    TempDir tmp;
    const std::string text = "Version: 4\r\nChanges: new terms\r\n\r\n## Terms\r\n";
    const Record doc = mark_pending(tmp.path(), text, 100, "0.2.0");
    // Null shows that nothing was accepted yet; the pending entry alone makes the record valid.
    EXPECT_TRUE(doc["sha256"].is_null());
    EXPECT_TRUE(doc["history"].empty());
    EXPECT_EQ(doc["pending"], (json{{"version", "4"},
                                    {"sha256", identity(text).sha256},
                                    {"changes", "new terms"},
                                    {"change_type", "substantive"},
                                    {"since", 100.0},
                                    {"app_version", "0.2.0"}}));
    EXPECT_EQ(read_accepted(tmp.path()), doc);
    // Marking a text is not accepting it, even though a record now exists.
    EXPECT_FALSE(is_accepted(read_accepted(tmp.path()), identity(text).sha256));
    // The saved copy is canonical, not the CR LF text that was passed in, and its digest equals
    // the one in the entry.
    EXPECT_EQ(read_file(tmp.path() / PENDING_TEXT), normalise(text));
    EXPECT_EQ(pending_text(tmp.path(), *pending(doc)), normalise(text));
}

TEST(EulaMarkPending, SameTextKeepsTheFirstMarksAndAnotherJoinsTheNotes) {
    TempDir tmp;
    record(tmp.path(), identity("Version: 1"), "settings", 1);
    mark_pending(tmp.path(), "Version: 2\nChanges: first\n", 10, "0.2.0");
    // The same text marked again with a later time and version: the entry keeps when it first
    // appeared, 10 and "0.2.0".
    Record doc = mark_pending(tmp.path(), "Version: 2\nChanges: first\n", 20, "0.3.0");
    EXPECT_EQ(doc["pending"]["since"], 10.0);
    EXPECT_EQ(doc["pending"]["app_version"], "0.2.0");
    EXPECT_EQ(doc["pending"]["changes"], "first");
    EXPECT_EQ(doc["version"], "1") << "the acceptance stays";

    doc = mark_pending(tmp.path(), "Version: 3\nChanges: " + std::string(299, 's') + "\n", 30, std::nullopt);
    EXPECT_EQ(doc["pending"]["since"], 30.0);
    EXPECT_TRUE(doc["pending"]["app_version"].is_null());
    // The notes are joined because the person has accepted neither text and needs to see both
    // changes. "first; " has 7 characters and the limit is 300, so 293 of the 299 letters fit.
    EXPECT_EQ(doc["pending"]["changes"], "first; " + std::string(293, 's'));

    doc = mark_pending(tmp.path(), "Version: 4\n", 40, "0.4.0");
    // A text without a note adds nothing, not even a separator, and the earlier notes stay.
    EXPECT_EQ(doc["pending"]["changes"], "first; " + std::string(293, 's'));
    TempDir fresh;
    EXPECT_EQ(mark_pending(fresh.path(), "Version: 4\n", 40)["pending"]["changes"], "");
}

TEST(EulaMarkPending, AMissingDataFolderFailsBeforeTheRecord) {
    TempDir tmp;
    // The write fails and nothing is left behind: no record that points to a text which was never
    // saved, and no folder made on the way.
    EXPECT_THROW(mark_pending(tmp.path() / "missing", "x", 1), std::system_error);
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

TEST(EulaPendingText, OnlyTheTextThatBelongsToTheEntry) {
    TempDir tmp;
    const Record doc = mark_pending(tmp.path(), "Line one\nLine two\n", 1);
    const json p = *pending(doc);
    // The digest is taken from the canonical form, so a copy with CR LF still belongs to the
    // entry.
    write_file(tmp.path() / PENDING_TEXT, "Line one\r\nLine two\r\n");
    EXPECT_EQ(pending_text(tmp.path(), p), "Line one\nLine two\n");
    write_file(tmp.path() / PENDING_TEXT, "Line one\nLine twx\n");
    // One changed letter gives another digest. The text is held back, so the person is not shown
    // something other than what the entry stands for.
    EXPECT_FALSE(pending_text(tmp.path(), p).has_value());
    fs::remove(tmp.path() / PENDING_TEXT);
    EXPECT_FALSE(pending_text(tmp.path(), p).has_value());

    // The size limit: a text of exactly MAX_TEXT bytes is read, one more byte is not.
    const std::string big(MAX_TEXT - 1, 'z');
    const Record big_doc = mark_pending(tmp.path(), big, 2);
    // MAX_TEXT less one letters and the added line feed make exactly the limit.
    ASSERT_EQ(fs::file_size(tmp.path() / PENDING_TEXT), MAX_TEXT);
    EXPECT_EQ(pending_text(tmp.path(), *pending(big_doc)), big + "\n");
    const std::string bigger(MAX_TEXT, 'z');
    const Record bigger_doc = mark_pending(tmp.path(), bigger, 3);
    // With MAX_TEXT letters the line feed is one byte too many. mark_pending still writes the text
    // and its entry; only reading it back gives nothing.
    EXPECT_FALSE(pending_text(tmp.path(), *pending(bigger_doc)).has_value());
}

TEST(EulaInstallerShouldRecord, ByActionAndPendingText) {
    TempDir tmp;
    const Identity accepted = identity("Version: 1");
    const Identity next = identity("Version: 2");
    const Identity third = identity("Version: 3");
    for (const char* action : {"install", "repair", "upgrade", "uninstall"})
        EXPECT_TRUE(installer_should_record(tmp.path(), next, action)) << "no record, " << action;
    record(tmp.path(), accepted, "settings", 1);
    EXPECT_TRUE(installer_should_record(tmp.path(), next, "upgrade")) << "no pending entry";
    mark_pending(tmp.path(), "Version: 2", 2);
    // An upgrade with a text that is already marked as pending must not record it, as that would
    // settle the open question without the person's answer.
    EXPECT_FALSE(installer_should_record(tmp.path(), next, "upgrade"));
    // The pending entry is for another text, so it does not hold back this one.
    EXPECT_TRUE(installer_should_record(tmp.path(), third, "upgrade"));
    // Install and repair record the text even while it is pending; of the actions tried here only
    // an upgrade holds back.
    EXPECT_TRUE(installer_should_record(tmp.path(), next, "install"));
    EXPECT_TRUE(installer_should_record(tmp.path(), next, "repair"));
    // The accepted text marked again is no pending entry.
    TempDir same;
    record(same.path(), accepted, "settings", 1);
    mark_pending(same.path(), "Version: 1", 2);
    EXPECT_TRUE(installer_should_record(same.path(), accepted, "upgrade"));
}
