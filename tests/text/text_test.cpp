// Text lookup: key choice, plural forms, placeholders, missing-text reports, HTML form and export.
#include "orvane/text/text.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "text_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::testing::LogCapture;
using orvane::testing::ScopedEnv;
using orvane::text::app_catalog_json;
using orvane::text::Fields;
using orvane::text::FieldValue;
using orvane::text::fill;
using orvane::text::plural_form;
using orvane::text::t;
using orvane::text::t_html;
using Level = spdlog::level::level_enum;

// Gives the lookup tests one shared catalogue and checks the returned text together with the
// warnings it causes. Its sections cover a plural family with an unrelated third form, a family
// with other alone, a plain key next to a family of similar name, and texts with placeholders,
// literal braces and markup. The file is written in SetUp but loaded by a test's first lookup, and
// missing-text reports are remembered from then until new texts are published.
class TextLookupTest : public orvane::testing::TextRoot {
protected:
    void SetUp() override {
        // Has to come first: it assigns the folders that write_text uses below.
        TextRoot::SetUp();
        file = write_text(module, "app/app.en.ini",
                          "[k]\n"
                          "one (label) = {count} file\n"
                          "other (label) = {count} files\n"
                          "zero (label) = none\n"
                          "[only]\n"
                          "other (label) = always {count}\n"
                          "[both]\n"
                          "other (label) = plural\n"
                          "[app]\n"
                          "both (label) = exact\n"
                          "hello (label) = Hello, {name}!\n"
                          "braces (label) = {{name}} {{{name}}} { name } {1} {} {name }} a } b {name\n"
                          "bold (body) = <b>{name}</b>\n"
                          "unused (label) = {a}{b}\n");
    }

    // Reload notices are warnings as well, so a test that reloads clears the log before comparing
    // this list.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (auto& r : log.records())
            if (r.level == Level::warn) out.push_back(r.text);
        return out;
    }

    LogCapture log{"orvane.text"};
    // Path of the shared catalogue, kept so that a test can touch it and force a reload.
    fs::path file;
};

TEST_F(TextLookupTest, PluralSelection) {
    struct Case {
        FieldValue count;
        std::string text;
    };
    // The form is chosen by numeric value, but the count is inserted as it was given: " 1 "
    // selects one, yet keeps its spaces in the result. True counts as 1, while -1, NaN and texts
    // that are not numbers take other.
    const Case cases[] = {
        {1, "1 file"},
        {"1", "1 file"},
        {1.0, "1.0 file"},
        {" 1 ", " 1  file"},
        {"1e0", "1e0 file"},
        {true, "True file"},
        {0, "0 files"},
        {2, "2 files"},
        {1.5, "1.5 files"},
        {-1, "-1 files"},
        {"x", "x files"},
        {"", " files"},
        {std::nan(""), "nan files"},
    };
    for (const auto& c : cases) EXPECT_EQ(t("k", {{"count", c.count}}), c.text) << c.text;
    EXPECT_TRUE(warnings().empty());
    // Forms other than one and other stay reachable by their full key only.
    EXPECT_EQ(t("k", {{"count", 0}}), "0 files");
    // A count of 0 selects k.other, so this form is reached by its exact key alone.
    EXPECT_EQ(t("k.zero"), "none");
}

// Without a count there is nothing to choose by, so k.other is used and its placeholder stays
// visible. The two gaps are separate reports, the unchosen form and the unfilled variable, and
// repeating the call adds neither again.
TEST_F(TextLookupTest, PluralFamilyWithoutCountUsesOtherAndReportsBoth) {
    EXPECT_EQ(t("k"), "{count} files");
    EXPECT_EQ(t("k"), "{count} files");
    EXPECT_EQ(warnings(), (std::vector<std::string>{"text catalog: missing variable count for plural k",
                                                    "text catalog: missing variable count in k"}));
}

TEST_F(TextLookupTest, OnlyOtherFormAndExactKeyBeatsFamily) {
    // A count of 1 asks for the form one, which this family lacks, so other serves instead of a
    // missing key.
    EXPECT_EQ(t("only", {{"count", 1}}), "always 1");
    // app.both is an entry of its own, so the count plays no part; the bare key both has no entry
    // and resolves to both.other.
    EXPECT_EQ(t("app.both", {{"count", 1}}), "exact");
    EXPECT_EQ(t("both", {{"count", 1}}), "plural");
}

TEST_F(TextLookupTest, PlaceholdersAndLiteralBraces) {
    EXPECT_EQ(t("app.hello", {{"name", "Ada"}}), "Hello, Ada!");
    // Doubled braces become single ones and a placeholder needs a bare name between its braces. So
    // {{{name}}} is a literal brace, the value and a literal brace, giving {N}, while { name },
    // {1}, {} and the unclosed {name are plain text and raise no warning.
    EXPECT_EQ(t("app.braces", {{"name", "N"}}), "{name} {N} { name } {1} {} {name } a } b {name");
    EXPECT_TRUE(warnings().empty());
    // Inserted values are never scanned again; a name given twice uses its last value.
    EXPECT_EQ(t("app.hello", {{"name", "{count} {{x}}"}}), "Hello, {count} {{x}}!");
    EXPECT_EQ(t("app.hello", {{"name", "first"}, {"name", "last"}}), "Hello, last!");
}

TEST_F(TextLookupTest, FieldTextForms) {
    struct Case {
        FieldValue value;
        std::string text;
    };
    // A double keeps a mark of being one: 2.0 does not shrink to 2. Exponent form starts between
    // 1e15 and 1e16 at the large end and below 0.0001 at the small end. The integer limits guard
    // against narrowing: the largest uintmax_t would turn negative in a signed 64-bit type.
    const Case cases[] = {
        {42, "42"},
        {-7LL, "-7"},
        {0.1, "0.1"},
        {2.0, "2.0"},
        {1e16, "1e+16"},
        {1.5e-5, "1.5e-05"},
        {1e15, "1000000000000000.0"},
        {0.0001, "0.0001"},
        {-0.0, "-0.0"},
        {false, "False"},
        {fs::path("/opt/orvane"), "/opt/orvane"},
        {std::runtime_error("disk full"), "disk full"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {std::numeric_limits<std::uintmax_t>::max(), "18446744073709551615"},
        {std::numeric_limits<long long>::min(), "-9223372036854775808"},
        {std::size_t{3}, "3"},
    };
    for (const auto& c : cases) EXPECT_EQ(t("app.hello", {{"name", c.value}}), "Hello, " + c.text + "!") << c.text;
}

TEST_F(TextLookupTest, MissingKeyComesBackAsItselfAndIsLoggedOncePerLoad) {
    EXPECT_EQ(t("a.b"), "a.b");
    EXPECT_EQ(t("a.b", {{"x", 1}}), "a.b");
    // A missing key is returned untouched; its braces are not filled, even though a value for name
    // is supplied.
    EXPECT_EQ(t("x.{name}", {{"name", "v"}}), "x.{name}");
    EXPECT_EQ(t("app.hello"), "Hello, {name}!");
    EXPECT_EQ(t("app.hello"), "Hello, {name}!");
    const std::vector<std::string> once = {"text catalog: missing key a.b", "text catalog: missing key x.{name}",
                                           "text catalog: missing variable name in app.hello"};
    EXPECT_EQ(warnings(), once);

    // A refresh with unchanged files empties nothing; a reload that published new texts does.
    orvane::text::refresh();
    t("a.b");
    EXPECT_EQ(warnings(), once);
    touch(file);
    orvane::text::refresh();
    // The reload has just logged its own warning, which would otherwise appear in the list
    // compared below.
    log.clear();
    t("a.b");
    EXPECT_EQ(warnings(), (std::vector<std::string>{"text catalog: missing key a.b"}));
}

TEST_F(TextLookupTest, StrictModeRaisesInsteadOfLogging) {
    // Loading first shows that strictness is not fixed at load time: the switch below affects a
    // catalogue already in use.
    t("app.hello", {{"name", "x"}});  // loaded before the switch
    const ScopedEnv strict("ORVANE_TEXT_STRICT", "");
    struct Case {
        std::function<void()> call;
        // The complete text of the exception, without the "text catalog: missing" that opens the
        // logged form.
        std::string description;
    };
    const Case cases[] = {
        {[] { t("no.such.key"); }, "key no.such.key"},
        {[] { t("k"); }, "variable count for plural k"},
        {[] { t("app.hello"); }, "variable name in app.hello"},
        {[] { t_html("no.such.key"); }, "key no.such.key"},
        {[] { fill("{a}", {}); }, "variable a in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        try {
            c.call();
            ADD_FAILURE() << "no error for " << c.description;
        } catch (const orvane::MissingText& e) {
            EXPECT_EQ(std::string(e.what()), c.description);
        }
    }
    // A strict failure throws and leaves no warning. Nor does it mark the key as reported, so the
    // same key is still logged once the variable is restored.
    EXPECT_TRUE(warnings().empty());
    strict.restore();
    EXPECT_EQ(t("no.such.key"), "no.such.key");
    EXPECT_EQ(warnings(), (std::vector<std::string>{"text catalog: missing key no.such.key"}));
}

TEST_F(TextLookupTest, FillWithoutAKeyAndWithAnEscape) {
    EXPECT_EQ(fill("{a} and {b}", {{"b", 2}}), "{a} and 2");
    EXPECT_EQ(warnings(), (std::vector<std::string>{"text catalog: missing variable a in "}));
    // The escape receives the inserted value and its result goes into the text. The cast to
    // unsigned char is needed because std::toupper is undefined for negative values, which a plain
    // char may hold.
    auto upper = [](std::string_view v) {
        std::string s(v);
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    EXPECT_EQ(fill("<{a}>", {{"a", "x"}}, "k", upper), "<X>");
}

TEST_F(TextLookupTest, PluralFormReadsNumbersAndTexts) {
    // Texts are read as numbers after trimming white space, so "\t1\n" and "1e0" are one. Digit
    // separators are not accepted, which makes "1_0" other, and nothing is rounded: 1.0000001 is
    // other.
    EXPECT_EQ(plural_form(1), "one");
    EXPECT_EQ(plural_form("1.0"), "one");
    EXPECT_EQ(plural_form("\t1\n"), "one");
    EXPECT_EQ(plural_form("1e0", "de"), "one");
    EXPECT_EQ(plural_form("1_0"), "other");
    EXPECT_EQ(plural_form("one"), "other");
    EXPECT_EQ(plural_form(1.0000001), "other");
}

TEST_F(TextLookupTest, ConcurrentLookupsOfOneMissingKeyLogItOnce) {
    // Loads the catalogue up front, so the threads compete over the missing-key report and not
    // over the first load.
    t("app.hello", {{"name", ""}});
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            // Eight threads make 1600 lookups in total, and a single warning may result.
            for (int n = 0; n < 200; ++n) t("shared.missing");
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(warnings(), (std::vector<std::string>{"text catalog: missing key shared.missing"}));
}

TEST_F(TextLookupTest, HtmlEscapesValuesNotCatalogueMarkup) {
    orvane::text::Markup m = t_html("app.bold", {{"name", "<i>it</i>"}});
    EXPECT_EQ(m.str(), "<b>&lt;i&gt;it&lt;/i&gt;</b>");
    EXPECT_EQ(t_html("app.hello", {{"name", "'a' & \"b\""}}).str(), "Hello, &#39;a&#39; &amp; &#34;b&#34;!");
    // Markup given as a value is escaped like any other value.
    EXPECT_EQ(t_html("app.bold", {{"name", orvane::text::Markup("<u>x</u>")}}).str(), "<b>&lt;u&gt;x&lt;/u&gt;</b>");
    EXPECT_EQ(t_html("app.bold").str(), "<b>{name}</b>");
    EXPECT_EQ(t_html("k", {{"count", 1}}).str(), "1 file");
    // A missing key is escaped too, since it lands in the page in place of the text. The log keeps
    // it unescaped, as a<b, and the repeated lookup below adds no second line.
    EXPECT_EQ(t_html("a<b").str(), "a&lt;b");
    EXPECT_EQ(t_html("a<b").str(), "a&lt;b");
    EXPECT_EQ(warnings(), (std::vector<std::string>{"text catalog: missing variable name in app.bold",
                                                    "text catalog: missing key a<b"}));
}

// Starts with no catalogue file and no log capture; each test writes what it needs, because the
// expected document depends on the complete set of keys.
class TextExportTest : public orvane::testing::TextRoot {};

TEST_F(TextExportTest, NoBrowserKeysGiveTheEmptyDocument) {
    // The installer key is loadable but does not belong to the browser's document, so the export
    // is as empty as with no files.
    write_text(module, "installer/installer.en.ini", "[installer]\nx (label) = not exported\n");
    const std::string doc = app_catalog_json();
    EXPECT_EQ(doc, "{\"lang\":\"en\",\"text\":{}}");
    EXPECT_EQ(doc.size(), 23u);
}

TEST_F(TextExportTest, ExactBytes) {
    write_text(module, "app/app.en.ini", "[app]\ntitle (header) = A & B\n");
    const std::string doc = app_catalog_json();
    EXPECT_EQ(doc, "{\"lang\":\"en\",\"text\":{\"app.title\":\"A \\u0026 B\"}}");
    EXPECT_EQ(doc.size(), 47u);

    write_text(module, "app/more.en.ini",
               "[app.more]\n"
               "script (body) = \"</script><b>\\\"q\\\\\\t/\"\n"
               "lines (body) = \"\"\"\nline one\nline two\n\"\"\"\n"
               "greek (label) = \xce\xb1\xce\xb2\xce\xb3 \xe2\x80\xa8 \x7f \x01\n"
               "count.one (label) = {count} file\n"
               "count.other (label) = {count} files\n");
    plugin("weather", "[weather]\nsun (label) = Sunny\n");
    // The catalogue was loaded by the export above. This forces a fresh load, which picks up both
    // the new module file and the plug-in without a refresh.
    orvane::text::set_plugins_dir(orvane::text::DEFAULT_PLUGINS);
    write_text(module, "installer/i.en.ini", "[installer]\nx (label) = hidden\n");
    EXPECT_EQ(app_catalog_json(),
              "{\"lang\":\"en\",\"text\":{"
              "\"app.more.count.one\":\"{count} file\","
              "\"app.more.count.other\":\"{count} files\","
              "\"app.more.greek\":\"\xce\xb1\xce\xb2\xce\xb3 \xe2\x80\xa8 \x7f \\u0001\","
              "\"app.more.lines\":\"line one\\nline two\","
              "\"app.more.script\":\"\\u003c/script\\u003e\\u003cb\\u003e\\\"q\\\\\\t/\","
              "\"app.title\":\"A \\u0026 B\","
              "\"weather.sun\":\"Sunny\"}}");
}

}  // namespace
