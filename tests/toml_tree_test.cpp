/*
 * Checks the TOML reader: the ordered tree it builds, typed access to values, its errors, the
 * printed forms of values and the bound on nesting. The depth tests take up the second half. They
 * generate documents just within, just past and far past TOML_MAX_DEPTH, and expect a ParseError
 * that names the line where the depth passes the bound. toml_too_deep gives that line without
 * building a tree, so some tests ask it directly and then parse the same text.
 */
#include "orvane/toml_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvane/errors.hpp"
#include "support/deep_toml.hpp"

using namespace orvane;

namespace {
// Lists the keys of one table in the order iteration gives them, without going into nested tables,
// so a test can compare order and not just membership.
std::vector<std::string> keys(const TomlTable& t) {
    std::vector<std::string> out;
    for (const auto& [k, v] : t) out.push_back(k);
    return out;
}
}  // namespace

// Keys are chosen so that the document order differs from the sorted order at each level; a sorted
// map underneath would fail every comparison.
TEST(TomlTree, KeepsDocumentOrderAtEveryDepth) {
    auto doc = parse_toml(
        "zeta = 1\nalpha = 2\nm.z = 1\nm.a = 2\n"
        "[server]\nport = 1\nhost = \"x\"\n"
        "[[inputs]]\nb = 1\na = 2\n"
        "[app]\ninline = { y = 1, b = 2 }\n");
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"zeta", "alpha", "m", "server", "inputs", "app"}));
    EXPECT_EQ(keys(doc.at("m").as_table()), (std::vector<std::string>{"z", "a"}));
    EXPECT_EQ(keys(doc.at("server").as_table()), (std::vector<std::string>{"port", "host"}));
    EXPECT_EQ(keys(doc.at("inputs").as_array().at(0).as_table()), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(keys(doc.at("app").as_table().at("inline").as_table()), (std::vector<std::string>{"y", "b"}));
}

// An accessor does not convert: asking a text for an integer throws TypeError. A missing key
// throws KeyError from at but gives a null pointer from find, so find suits optional keys.
TEST(TomlTree, ValueKinds) {
    auto doc = parse_toml(
        "s = \"t\"\ni = -7\nr = 2.5\nf = true\nd = 1979-05-27\nt = 07:32:00\n"
        "dt = 1979-05-27T07:32:00-08:00\nl = [1, \"a\"]\ntb = {}\n");
    EXPECT_EQ(doc.at("s").as_text(), "t");
    EXPECT_EQ(doc.at("i").as_integer(), -7);
    EXPECT_EQ(doc.at("r").as_real(), 2.5);
    EXPECT_TRUE(doc.at("f").as_flag());
    EXPECT_EQ(doc.at("d").as_datetime().date->year, 1979);
    // A date, a time and a full date-time share one type, and the parts not written stay empty.
    // Test a part before reading it.
    EXPECT_FALSE(doc.at("d").as_datetime().time.has_value());
    EXPECT_EQ(doc.at("t").as_datetime().time->minute, 32);
    // The offset is in signed minutes: -08:00 is -8 * 60 = -480.
    EXPECT_EQ(*doc.at("dt").as_datetime().offset_minutes, -480);
    EXPECT_EQ(doc.at("l").as_array().size(), 2u);
    EXPECT_TRUE(doc.at("tb").is_table());
    EXPECT_THROW(doc.at("s").as_integer(), TypeError);
    EXPECT_THROW(doc.at("missing"), KeyError);
    EXPECT_EQ(doc.find("missing"), nullptr);
}

TEST(TomlTree, InvalidInputErrors) {
    EXPECT_THROW(parse_toml("a = \"\xff\"\n"), DecodeError);
    EXPECT_THROW(parse_toml("a = \"\xed\xa0\x80\"\n"), DecodeError);  // encoded surrogate
    EXPECT_THROW(parse_toml("a = = 1\n"), ParseError);
    EXPECT_THROW(parse_toml("a = 1\na = 2\n"), ParseError);
    try {
        // The array is never closed, so the error comes at the end of the input and must still
        // name a line.
        parse_toml("x = 1\ny = [\n");
        FAIL();
    } catch (const ParseError& e) {
        EXPECT_NE(std::string(e.what()).find("line"), std::string::npos);
    }
    // Both are value errors, so callers that treat bad content alike can catch one type.
    EXPECT_THROW(parse_toml("\xc0"), ValueError);
}

TEST(TomlTree, CarriageReturnLineEnds) {
    // A lone \r ends a line just as \r\n does, so b and c are separate keys. Inside the multi-line
    // string \r\n is read as \n.
    auto doc = parse_toml("a = 1\r\nb = 2\rc = \"\"\"x\r\ny\"\"\"\r\n");
    EXPECT_EQ(doc.at("b").as_integer(), 2);
    EXPECT_EQ(doc.at("c").as_text(), "x\ny");
}

// The text form leaves a string on its own bare but quotes strings inside an array, so [1, 'x']
// shows which items are text. The debug form, checked after the table, quotes the outer string
// too.
TEST(TomlTree, TextForms) {
    struct Case {
        TomlValue v;
        std::string text;
    } cases[] = {
        {TomlValue("a b"), "a b"},
        {TomlValue(-12), "-12"},
        {TomlValue(true), "True"},
        {TomlValue(false), "False"},
        {TomlValue(2.0), "2.0"},
        {TomlValue(0.1), "0.1"},
        {TomlValue(1e16), "1e+16"},
        {TomlValue(1.5e16), "1.5e+16"},
        {TomlValue(1e-5), "1e-05"},
        {TomlValue(0.0001), "0.0001"},
        {TomlValue(123456789012345.0), "123456789012345.0"},
        {TomlValue(std::numeric_limits<double>::infinity()), "inf"},
        {TomlValue(-std::numeric_limits<double>::infinity()), "-inf"},
        {TomlValue(std::nan("")), "nan"},
        {TomlValue(TomlArray{1, "x"}), "[1, 'x']"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(toml_text_form(c.v), c.text);
    }
    EXPECT_EQ(toml_debug_form(TomlValue("it's")), "\"it's\"");
    EXPECT_EQ(toml_debug_form(TomlValue(TomlTable{{"k", 1}})), "{'k': 1}");
}

TEST(TomlTree, TableSetKeepsPositionAndEqualityIsByKind) {
    TomlTable t{{"a", 1}, {"b", 2}};
    // Setting a key that exists replaces its value in place; only a new key goes to the end.
    t.set("a", 3);
    t.set("c", 4);
    EXPECT_EQ(keys(t), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(t.at("a").as_integer(), 3);
    // Values of different kinds are unequal even when the numbers match, and NaN is unequal to
    // itself, so a tree that holds one does not equal its own copy.
    EXPECT_FALSE(TomlValue(1) == TomlValue(1.0));
    EXPECT_FALSE(TomlValue(std::nan("")) == TomlValue(std::nan("")));
}

TEST(TomlTree, FileErrorsAreOperatingSystemErrors) {
    EXPECT_THROW(parse_toml_file("/nonexistent/ov/x.toml"), std::filesystem::filesystem_error);
    EXPECT_THROW(parse_toml_file("/tmp"), std::filesystem::filesystem_error);  // a folder
    // A call that did not throw has already failed the first check above, so this block only looks
    // at the error code.
    try {
        parse_toml_file("/nonexistent/ov/x.toml");
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

namespace {
// Builds a key of `parts` parts: dotted(3) is a.b.b. A count of 0 still gives "a". A quoted part
// such as "b.c" counts as one, since its inner dot separates nothing.
std::string dotted(std::size_t parts, std::string_view part = "b") {
    std::string out = "a";
    for (std::size_t i = 1; i < parts; ++i) out.append(".").append(part);
    return out;
}
}  // namespace

// Each nests `depth` levels; the reader's own recursion does not survive the deep forms.
struct DeepCase {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    std::string (*text)(std::size_t depth);
};

// The forms do not all reach exactly `depth`: a header of d parts also holds the key x beneath it,
// for example. The test that uses them therefore keeps two levels away from the bound on either
// side.
const DeepCase DEEP_CASES[] = {
    {"dotted key", [](std::size_t d) { return dotted(d) + " = 1\n"; }},
    {"quoted dotted key", [](std::size_t d) { return dotted(d, "\"b.c\"") + " = 1\n"; }},
    {"spaced dotted key", [](std::size_t d) { return dotted(d, " b ") + " = 1\n"; }},
    {"table header", [](std::size_t d) { return "[" + dotted(d) + "]\nx = 1\n"; }},
    {"array of tables header", [](std::size_t d) { return "[[" + dotted(d - 1) + "]]\nx = 1\n"; }},
    {"dotted key in an inline table", [](std::size_t d) { return "t = { " + dotted(d - 1) + " = 1 }\n"; }},
    {"nested inline tables",
     [](std::size_t d) {
         // The innermost pair is the first level, so the loop starts at 1: for d = 3 it wraps
         // twice and gives three nested keys.
         std::string s = "t = 1";
         for (std::size_t i = 1; i < d; ++i) s = "t = { " + s + " }";
         return s + "\n";
     }},
    {"dotted key in nested inline tables",
     [](std::size_t d) {
         // The dotted parts and the tables around them add up to d for odd values too: 5 gives 2
         // parts and 3 tables.
         std::string s = dotted(d / 2) + " = 1";
         for (std::size_t i = 0; i < d - d / 2; ++i) s = "t = { " + s + " }";
         return s + "\n";
     }},
};

TEST(TomlTree, NestingIsBoundedBeforeTheReaderRecurses) {
    for (const DeepCase& c : DEEP_CASES) {
        SCOPED_TRACE(c.name);
        // Just within the bound the document reads as usual; just past it, it is refused.
        EXPECT_NO_THROW(parse_toml(c.text(TOML_MAX_DEPTH - 2)));
        EXPECT_THROW(parse_toml(c.text(TOML_MAX_DEPTH + 2)), ParseError);
        // Far past it: refused, not a crash.
        try {
            parse_toml("ok = 1\n" + c.text(30000));
            ADD_FAILURE() << "read";
        } catch (const ParseError& e) {
            EXPECT_NE(std::string(e.what()).find("nest deeper than 128 levels (at line 2)"), std::string::npos)
                << e.what();
        }
    }
}

namespace {
// A refusal of nesting: names the line, and is short however large the document.
void expect_nesting_refused(const std::string& text, const std::string& at_line = "") {
    try {
        parse_toml(text);
        ADD_FAILURE() << "read";
    } catch (const ParseError& e) {
        const std::string what = e.what();
        // A match at position 0 means the message starts with this text. With an empty at_line any
        // line number passes; a caller that gives "2)" includes the bracket so that 20 cannot pass
        // for 2.
        EXPECT_EQ(what.rfind("keys, tables and values nest deeper than 128 levels (at line " + at_line, 0), 0u) << what;
        EXPECT_LT(what.size(), 80u);
    }
}
}  // namespace

TEST(TomlTree, NestingIsSummedAcrossLinesAsTheTreeHoldsIt) {
    // On the stack a Windows program starts with: the reader and the tree it builds stay within it.
    orvane::testing::on_stack_of(orvane::testing::SMALL_STACK, [] {
        for (const orvane::testing::DeepToml& c : orvane::testing::DEEP_TOML_ACROSS_LINES) {
            SCOPED_TRACE(c.name);
            // These forms are exact, unlike those in DEEP_CASES: a depth equal to the bound is
            // read, the finished tree is measured to have that very depth, and one level more is
            // refused.
            const TomlTable within = parse_toml(c.text(TOML_MAX_DEPTH));
            EXPECT_EQ(orvane::testing::toml_depth(TomlValue(within)), TOML_MAX_DEPTH);
            expect_nesting_refused(c.text(TOML_MAX_DEPTH + 1));
            expect_nesting_refused(c.text(1000));
        }
        SCOPED_TRACE("summed far past the bound");
        const std::string summed = orvane::testing::summed_far_past();
        EXPECT_FALSE(toml_too_deep(summed.substr(0, summed.find('\n') + 1)).has_value());  // its header alone
        expect_nesting_refused(summed, "2)");
    });
}

TEST(TomlTree, TheLineOfARefusalIsWhereTheSumPassesTheBound) {
    // The header and each key stay within the bound; their sum passes it at the key on line 4.
    const std::string doc = "a = 1\n[" + orvane::testing::toml_parts(100, "h") + "]\nb = 2\n" +
                            orvane::testing::toml_parts(20) + " = { " + orvane::testing::toml_parts(9) + " = 1 }\n";
    // The header gives 100 levels, the key 20 and the key in the inline table 9, in all 129. That
    // is one too many for 128 but allowed once the bound is raised to 129, so the bound itself is
    // still permitted.
    EXPECT_EQ(toml_too_deep(doc), std::optional<std::size_t>(4));
    EXPECT_EQ(toml_too_deep(doc, 128 + 1), std::nullopt);
    // A value's own dots, a date's colons and a string's brackets add nothing to the key before them.
    const std::string values = "[" + orvane::testing::toml_parts(127, "h") + "]\nx = 1.5\ny = 1979-05-27 07:32:00.5\n" +
                               "z = \"[{.\"\ne = {}\n";
    // The header of 127 parts and a key make exactly 128, so a single dot or bracket wrongly
    // counted from a value would tip the document over.
    EXPECT_EQ(toml_too_deep(values), std::nullopt);
    EXPECT_NO_THROW(parse_toml(values));
}

// The limit counts bytes, and the three dots come on top of it. With a limit of 6, the opening
// quote and two two-byte letters take 5 bytes; a third letter would end at 7, so the cut falls
// after the second.
TEST(TomlTree, RefusalsQuoteAShortCutValue) {
    TomlTable big;
    for (int i = 0; i < 5000; ++i) big.set("key" + std::to_string(i), TomlValue(std::string(100, 'x')));
    const std::string form = toml_short_form(TomlValue(big));
    EXPECT_EQ(form.size(), TOML_QUOTE_LIMIT + 3);
    EXPECT_EQ(form.rfind("{'key0': 'xxx", 0), 0u);
    EXPECT_EQ(form.substr(form.size() - 3), "...");
    // Never inside a character; short values whole.
    EXPECT_EQ(toml_short_form(TomlValue("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), 6),
              "'\xc3\xa9\xc3\xa9...");
    EXPECT_EQ(toml_short_form(TomlValue(TomlArray{1, "a", true})), "[1, 'a', True]");
    // A tree built deeper than any document reads prints its depths past the bound as "...".
    TomlValue deep = TomlValue(1);
    // Each round wraps the tree in an array of one element. The moves hand the tree on, so
    // building 2000 levels does not copy it anew at every step.
    for (int i = 0; i < 2000; ++i) {
        TomlArray around;
        around.push_back(std::move(deep));
        deep = TomlValue(std::move(around));
    }
    const std::string printed = toml_debug_form(deep);
    // One level past the bound is still printed, so 129 brackets open before the dots and the same
    // number close.
    EXPECT_EQ(printed, std::string(TOML_MAX_DEPTH + 1, '[') + "..." + std::string(TOML_MAX_DEPTH + 1, ']'));
}

TEST(TomlTree, DotsAndBracketsInsideStringsAndCommentsCountForNothing) {
    const std::string many_dots(5000, '.');
    const std::string brackets(5000, '[');
    // Each run of 5000 is far above the bound of 128, so counting even one of them would refuse
    // the document. The escaped quote in c and the extra quote in d try to end a string too early
    // or too late, which would expose what follows to the count.
    const std::string doc = "a = \"" + many_dots + brackets + "\"\n" +        // basic string
                            "b = '" + many_dots + "'\n" +                     // literal string
                            "c = \"\"\"\n" + brackets + "\n\"\\\"\"\"\"\n" +  // multi-line, escaped quote
                            "d = '''" + many_dots + "''''\n" +                // closing run with a quote of its own
                            "# " + many_dots + brackets + "\n" +              // comment
                            "e = [1.5, 2.5, 1979-05-27T07:32:00.999, \"x.y\"]\n" + "f.g = 1\n";
    const TomlTable t = parse_toml(doc);
    // Of the four closing quotes the first belongs to the value and the last three end it.
    EXPECT_EQ(t.at("d").as_text(), many_dots + "'");
    // The last key is still read as a dotted key, so the strings and the comment before it all
    // ended where they should.
    EXPECT_EQ(t.at("f").as_table().at("g").as_integer(), 1);
    EXPECT_FALSE(toml_too_deep(doc).has_value());
}
