// The catalogue file parser: grammar, value forms, notes and its exact error messages.
#include "orvane/text/catalog.hpp"

#include <gtest/gtest.h>

namespace {

using orvane::CatalogError;
using orvane::text::Entry;
using orvane::text::parse;
using orvane::text::ParsedFile;
using orvane::text::plural_base;

// Runs parse and hands back the text of the CatalogError, or a marker when nothing was thrown, so
// a text that is wrongly accepted shows up as a plain string mismatch. Exceptions of other types
// are not caught here and fail the calling test. The default path is the prefix that the expected
// messages below are written with, so changing it breaks them.
std::string error_of(std::string_view text, std::string_view path = "app/x.en.ini") {
    try {
        parse(text, path);
    } catch (const CatalogError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(CatalogParse, EmptyAndCommentOnlyTextsHoldNothing) {
    // An empty text, bare line feeds, comments with and without indentation, and white space
    // alone. PrintToString escapes the line feeds, so a failure shows which text it was.
    for (std::string_view text : {"", "\n\n", "# a\n\n  # b\n", "   \t\n"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        ParsedFile f = parse(text, "p.ini");
        EXPECT_EQ(f.path, "p.ini");
        EXPECT_TRUE(f.entries.empty());
        EXPECT_TRUE(f.sections.empty());
    }
    EXPECT_EQ(parse("").path, "<text>");
}

TEST(CatalogParse, EntriesCarryKeyKindValueFileLineAndNote) {
    ParsedFile f = parse(
        "top (label) = Before any section\n"
        "# about the section\n"
        "[app.main]\n"
        "# first note line\n"
        "#\n"
        "#   second line  \n"
        "title (header) = Orvane  \n"
        "  sub.name ( tooltip )  =  a = b # not a comment\n",
        "app/main.en.ini");
    ASSERT_EQ(f.entries.size(), 3u);
    EXPECT_EQ(f.entries[0], (Entry{"top", "label", "Before any section", "app/main.en.ini", 1, ""}));
    EXPECT_EQ(f.entries[1],
              (Entry{"app.main.title", "header", "Orvane", "app/main.en.ini", 7, "first note line\n\nsecond line"}));
    // The key is the section, a dot and the name, whose own dot is kept. The line splits at its
    // first =, so the second one and the # stay in the value. The note is empty because the
    // comments further up went to title.
    EXPECT_EQ(f.entries[2].key, "app.main.sub.name");
    EXPECT_EQ(f.entries[2].kind, "tooltip");
    EXPECT_EQ(f.entries[2].value, "a = b # not a comment");
    EXPECT_EQ(f.entries[2].note, "");
    ASSERT_EQ(f.sections.size(), 1u);
    EXPECT_EQ(f.sections[0], (std::pair<std::string, std::string>{"app.main", "about the section"}));
}

TEST(CatalogParse, NotesAreLostAcrossBlankLinesAndAtTheEnd) {
    // A comment is held only for what directly follows it. The blank line drops "lost", so [s] has
    // an empty description; "kept" reaches a; "trailing" has nothing to attach to and is dropped
    // without an error.
    ParsedFile f = parse("# lost\n\n[s]\n# kept\na (label) = x\n# trailing\n");
    ASSERT_EQ(f.entries.size(), 1u);
    EXPECT_EQ(f.entries[0].note, "kept");
    EXPECT_EQ(f.sections[0].second, "");
}

TEST(CatalogParse, SectionHeadersAllowWhiteSpaceInsideAndAfter) {
    // White space just inside the brackets is not part of the name, and the indented x still
    // belongs to a.b_1. Section c is listed although it has no entries.
    ParsedFile f = parse("[ a.b_1 ]   \n x (label) = 1\n[\tc\t]\n", "f");
    ASSERT_EQ(f.sections.size(), 2u);
    EXPECT_EQ(f.sections[0].first, "a.b_1");
    EXPECT_EQ(f.sections[1].first, "c");
    EXPECT_EQ(f.entries[0].key, "a.b_1.x");
}

TEST(CatalogParse, ValueForms) {
    struct Case {
        std::string rest;
        std::string value;
    };
    // Each rest follows the = directly, with no space. Quotes count only as a pair around the
    // whole value, so a lone or unclosed one stays as text. Within a pair, escapes are decoded and
    // just the outer quotes go: """x""" gives ""x"", and inner quotes need no backslash. Without
    // quotes, a backslash and n stay two characters. Triple quotes with more text after them open
    // no block.
    const Case cases[] = {
        {"", ""},
        {"\"\"", ""},
        {"\"", "\""},
        {"\"open", "\"open"},
        {"plain \\n kept", "plain \\n kept"},
        {"\"a\\nb\\tc\\\"d\\\\e\"", "a\nb\tc\"d\\e"},
        {"\"say \"hi\"\"", "say \"hi\""},
        {"\"  spaced  \"", "  spaced  "},
        {"\"\"\" more", "\"\"\" more"},
        {"\"\"\"x\"\"\"", "\"\"x\"\""},
        {"=== # x", "=== # x"},
    };
    for (const auto& c : cases) {
        ParsedFile f = parse("k (label) =" + c.rest + "\n");
        // Has to be an ASSERT, because the next line reads entries[0].
        ASSERT_EQ(f.entries.size(), 1u) << c.rest;
        EXPECT_EQ(f.entries[0].value, c.value) << c.rest;
    }
}

TEST(CatalogParse, BlockValuesKeepTheirLinesVerbatim) {
    ParsedFile f = parse(
        "[s]\n"
        "body (body) = \"\"\"\n"
        "  indented \\n no escape  \n"
        "\n"
        "# not a note\n"
        "[not.a.section]\n"
        "x (label) = not an entry\n"
        "word \"\"\"\n"
        "    \"\"\"   \n"
        "after (label) = next\n"
        "empty (body) = \"\"\"\n"
        "\"\"\"\n");
    ASSERT_EQ(f.entries.size(), 3u);
    EXPECT_EQ(f.entries[0].line, 2);
    EXPECT_EQ(f.entries[0].value,
              "  indented \\n no escape  \n\n# not a note\n[not.a.section]\nx (label) = not an entry\nword \"\"\"");
    EXPECT_EQ(f.entries[1].key, "s.after");
    EXPECT_EQ(f.entries[1].line, 10);
    EXPECT_EQ(f.entries[2].value, "");
    EXPECT_EQ(f.entries[2].line, 11);
    EXPECT_EQ(f.sections.size(), 1u);
}

TEST(CatalogParse, CrlfAndTrailingCarriageReturnsReadLikeLineFeeds) {
    // The sample has a note, a header, a block with an empty line and a quoted value. Comparing
    // whole ParsedFile values therefore shows that no carriage return stays behind in them and
    // that the line numbers agree.
    const std::string lf = "# note\n[s]\na (label) = one\nb (body) = \"\"\"\n line\n\n\"\"\"\nc (label) = \"q\"\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(parse(crlf, "f"), parse(lf, "f"));
    EXPECT_EQ(parse("a (label) = x\r\r\r\n", "f").entries[0].value, "x");
}

TEST(CatalogParse, UnicodeWhiteSpaceIsStripped) {
    // No-break space, ideographic space, U+2028 and U+001F count as white space; U+FEFF does not.
    ParsedFile f = parse("\xc2\xa0 a (label) =\xe3\x80\x80 x \xe2\x80\xa8\x1f\n");
    // Reading an entry at all also shows that a no-break space is allowed before the name.
    EXPECT_EQ(f.entries[0].value, "x");
}

TEST(CatalogParse, ErrorMessagesAreExact) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The message lists the kinds in this order, so adding or moving a kind means changing this
    // string as well as the count in KindsAreInTheirListedOrder.
    const std::string kinds =
        "button, menu, tab, header, label, option, placeholder, tooltip, aria, body, message, status, part";
    // An unclosed block is reported at its opening line, 3, not at the end of the text, and a
    // duplicate key names both lines. In the value "ends in \" the last quote is taken as the
    // closing one, which leaves a backslash with nothing after it, hence the empty spot in that
    // message. An unknown escape shows the whole character, so both bytes of the accented letter
    // appear.
    const Case cases[] = {
        {"x (label) = 1\n\na = b\n", "app/x.en.ini:3: expected '[section]' or 'name (kind) = value', got 'a = b'"},
        {"[s]\n[t]\n[s]\n", "app/x.en.ini:3: section [s] appears twice in this file"},
        {"k (widget) = v", "app/x.en.ini:1: unknown kind (widget); one of " + kinds},
        {"\n[s]\nk (body) = \"\"\"\nnever closed\n", "app/x.en.ini:3: unclosed \"\"\" block"},
        {"k (label) = \"ends in \\\"", "app/x.en.ini:1: unknown escape \\ in a quoted value"},
        {"k (label) = \"a\\qb\"", "app/x.en.ini:1: unknown escape \\q in a quoted value"},
        {"k (label) = \"a\\\xc3\xa9\"", "app/x.en.ini:1: unknown escape \\\xc3\xa9 in a quoted value"},
        {"[s]\nk (label) = 1\nk (label) = 2\n", "app/x.en.ini:3: s.k is already defined on line 2"},
        // Dotted names collide across sections.
        {"[a]\nb.c (label) = 1\n[a.b]\nc (label) = 2\n", "app/x.en.ini:4: a.b.c is already defined on line 2"},
        // Faults the grammar does not recognise are message 2, not the kind message.
        {"k (Label) = v", "app/x.en.ini:1: expected '[section]' or 'name (kind) = value', got 'k (Label) = v'"},
        {"Key (label) = v", "app/x.en.ini:1: expected '[section]' or 'name (kind) = value', got 'Key (label) = v'"},
        {"my-key (label) = v",
         "app/x.en.ini:1: expected '[section]' or 'name (kind) = value', got 'my-key (label) = v'"},
        {"[]", "app/x.en.ini:1: expected '[section]' or 'name (kind) = value', got '[]'"},
        {"[s] # c", "app/x.en.ini:1: expected '[section]' or 'name (kind) = value', got '[s] # c'"},
        {"a..b (label) = v", "app/x.en.ini:1: expected '[section]' or 'name (kind) = value', got 'a..b (label) = v'"},
        // A byte-order mark is not white space.
        {"\xef\xbb\xbfk (label) = v",
         "app/x.en.ini:1: expected '[section]' or 'name (kind) = value', got '\\ufeffk (label) = v'"},
        // The quoted form: double quotes when the line holds only single quotes; escapes inside.
        {"it's", "app/x.en.ini:1: expected '[section]' or 'name (kind) = value', got \"it's\""},
        {"it's \"x\"", "app/x.en.ini:1: expected '[section]' or 'name (kind) = value', got 'it\\'s \"x\"'"},
        {"a\\b\tc\x01\xc2\xa0\xe2\x80\x8b\xf0\x9f\x98\x80 d",
         "app/x.en.ini:1: expected '[section]' or 'name (kind) = value', got "
         "'a\\\\b\\tc\\x01\\xa0\\u200b\xf0\x9f\x98\x80 d'"},
        {"\n\n# fine\n\xf3\xa0\x80\x81x",
         "app/x.en.ini:4: expected '[section]' or 'name (kind) = value', got '\\U000e0001x'"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(CatalogParse, TheSameSectionInAnotherFileIsNoFault) {
    // Section names are remembered within one parse call only; a later call starts afresh.
    EXPECT_NO_THROW(parse("[s]\na (label) = 1\n", "one"));
    EXPECT_NO_THROW(parse("[s]\nb (label) = 1\n", "two"));
    // The first occurrence may even be empty.
    EXPECT_EQ(error_of("[s]\n\n[s]\nk (label) = v\n"), "app/x.en.ini:3: section [s] appears twice in this file");
}

TEST(CatalogParse, PluralBase) {
    // The last dotted part is cut off when it is a plural form: a.b.one gives a.b. A plain ending
    // such as .plural gives nullopt, and so does a form with no name before it, whether the dot is
    // missing or leads the key.
    EXPECT_EQ(plural_base("a.b.one"), "a.b");
    EXPECT_EQ(plural_base("x.many"), "x");
    EXPECT_EQ(plural_base("a.b.zero"), "a.b");
    EXPECT_EQ(plural_base("a.b"), std::nullopt);
    EXPECT_EQ(plural_base("x.plural"), std::nullopt);
    EXPECT_EQ(plural_base("other"), std::nullopt);
    EXPECT_EQ(plural_base("one"), std::nullopt);
    EXPECT_EQ(plural_base(".other"), std::nullopt);
}

TEST(CatalogParse, KindsAreInTheirListedOrder) {
    ASSERT_EQ(orvane::text::KINDS.size(), 13u);
    EXPECT_EQ(orvane::text::KINDS.front(), "button");
    EXPECT_EQ(orvane::text::KINDS.back(), "part");
    EXPECT_TRUE(orvane::text::TITLE_CASE_KINDS.count("tab"));
    EXPECT_FALSE(orvane::text::TITLE_CASE_KINDS.count("label"));
}

}  // namespace
