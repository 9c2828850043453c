/*
 * Checks the functions that put arbitrary text into command lines, PowerShell and shell scripts,
 * XML, TOML, and unit and desktop files. Tables and single checks pin the exact output, and for
 * PowerShell and TOML the output is also read back and must give the original value. Text that a
 * format cannot carry, such as a NUL in XML, has to raise orvane::ValueError instead of being
 * altered. The tests share no state, so they can run in any order.
 */
#include "orvane/platform/quoting.hpp"

#include <gtest/gtest.h>

#include <random>
#include <toml++/toml.h>

#include "orvane/errors.hpp"

using namespace orvane::platform;

TEST(WindowsCommandLine, MicrosoftRuntimeRules) {
    struct Case {
        const char* label;
        std::vector<std::string> argv;
        std::string expected;
    };
    const Case cases[] = {
        {"plain words", {"systemctl", "daemon-reload"}, "systemctl daemon-reload"},
        {"blank", {"a b"}, "\"a b\""},
        {"tab", {"tab\there"}, "\"tab\there\""},
        {"empty item", {""}, "\"\""},
        {"empty between", {"x", "", "y"}, "x \"\" y"},
        {"trailing backslash unquoted", {"C:\\dir\\"}, "C:\\dir\\"},
        {"trailing backslash quoted", {"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
        {"embedded quotes", {"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {"quote after a backslash", {"a\\\"b"}, "a\\\\\\\"b"},
        {"quote after two backslashes", {"a\\\\\"b"}, "a\\\\\\\\\\\"b"},
        {"inner backslash", {"back\\slash"}, "back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.expected) << c.label;
    EXPECT_EQ(windows_argument("a b"), "\"a b\"");
}

namespace {

// Reads a PowerShell single-quoted literal the way PowerShell does: any of the five quote characters
// ends it unless the next character is one of them too. Gives the value and where the literal ended.
std::pair<std::string, std::size_t> read_ps_literal(const std::string& s) {
    static const std::vector<std::string> quotes = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A",
                                                    "\xE2\x80\x9B"};
    // Gives the length in bytes of the quote character at i, or 0 if there is none: 1 for the
    // ASCII quote, 3 for the others. An i equal to the size is allowed and gives 0, which the look
    // past a closing quote relies on.
    auto quote_at = [&](std::size_t i) -> std::size_t {
        for (const auto& q : quotes)
            if (s.compare(i, q.size(), q) == 0) return q.size();
        return 0;
    };
    std::size_t i = quote_at(0);
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT.
    EXPECT_GT(i, 0u);
    std::string value;
    while (i < s.size()) {
        if (std::size_t n = quote_at(i)) {
            // Two quotes in a row stand for one in the value. In 'it''s' the quotes at 3 and 4 add
            // one quote and reading goes on at 5; the quote at 6 has nothing after it, so the
            // literal ends at 7, its full size.
            std::size_t m = quote_at(i + n);
            if (m == 0) return {value, i + n};
            value += s.substr(i, n);
            i += n + m;
            continue;
        }
        value += s[i++];
    }
    // No closing quote was found. npos equals no literal's size, so the caller's check of the end
    // fails.
    return {value, std::string::npos};
}

}  // namespace

TEST(PsLiteral, NoValueCanEndItsLiteral) {
    EXPECT_EQ(ps_literal("it's"), "'it''s'");
    EXPECT_EQ(ps_literal(""), "''");
    EXPECT_EQ(ps_literal("a\xE2\x80\x99z"), "'a\xE2\x80\x99\xE2\x80\x99z'");
    // Besides the five quotes, the list holds characters that mean something to PowerShell
    // elsewhere. The bytes E2 80 9C share their first two bytes with the curly single quotes but
    // are not one of them, so a match on part of a character would show up.
    const std::vector<std::string> alphabet = {"'",
                                               "\xE2\x80\x98",
                                               "\xE2\x80\x99",
                                               "\xE2\x80\x9A",
                                               "\xE2\x80\x9B",
                                               "a",
                                               " ",
                                               "\"",
                                               "$",
                                               "`",
                                               "\\",
                                               ";",
                                               "\xC3\xA9",
                                               "\xE2\x80\x9C",
                                               "\n"};
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937 rng(13);
    for (int round = 0; round < 2000; ++round) {
        std::string value;
        // Lengths run from 0 to 11 pieces, so the empty value is possible too.
        const int len = static_cast<int>(rng() % 12);
        for (int k = 0; k < len; ++k) value += alphabet[rng() % alphabet.size()];
        const std::string lit = ps_literal(value);
        auto [read, end] = read_ps_literal(lit);
        // If the literal ended early, the rest of the value would be read as PowerShell code.
        ASSERT_EQ(end, lit.size()) << "the literal of '" << value << "' ends early";
        ASSERT_EQ(read, value);
    }
    // The length is given because a plain C string would stop at the NUL and pass just "a".
    EXPECT_THROW(ps_literal(std::string("a\0b", 3)), orvane::ValueError);
}

TEST(ShellWords, QuotedOnlyWhenNeeded) {
    struct Case {
        const char* label;
        std::string word, expected;
    };
    const Case cases[] = {
        {"plain", "/usr/bin/orvane-core", "/usr/bin/orvane-core"},
        {"empty", "", "''"},
        {"blank", "a b", "'a b'"},
        {"single quote", "it's", "'it'\"'\"'s'"},
        {"dollar", "$HOME", "'$HOME'"},
        {"safe punctuation", "a_b@c%d+e=f:g,h.i/j-k", "a_b@c%d+e=f:g,h.i/j-k"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_word(c.word), c.expected) << c.label;
    // Each word is quoted by itself, so the blanks that separate the words stay outside the
    // quotes.
    EXPECT_EQ(shell_join({"sudo", "/opt/my app/x", "--log=a"}), "sudo '/opt/my app/x' --log=a");
    EXPECT_EQ(shell_single("plain"), "'plain'");
    // A single quote cannot stand inside single quotes, so the string is closed, the quote added
    // and the string reopened. Here the quote is added with a backslash; shell_word puts it in
    // double quotes.
    EXPECT_EQ(shell_single_backslashed("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_single_backslashed(""), "''");
}

TEST(XmlText, EscapesAndRefuses) {
    EXPECT_EQ(xml_text("a & b < c > d \"e\" 'f'"), "a &amp; b &lt; c &gt; d \"e\" 'f'");
    EXPECT_EQ(xml_attribute("\"e\" 'f' &"), "&quot;e&quot; &apos;f&apos; &amp;");
    // The carriage return is written as a character reference because an XML parser turns a raw
    // "\r\n" into "\n".
    EXPECT_EQ(xml_text("line\r\nnext\ttab \xC3\xA9"), "line&#13;\nnext\ttab \xC3\xA9");
    EXPECT_THROW(xml_text(std::string("a\0b", 3)), orvane::ValueError);
    EXPECT_THROW(xml_text("bell\x07"), orvane::ValueError);
    EXPECT_THROW(xml_text("\xFF"), orvane::ValueError);
    EXPECT_EQ(plist_string("R&D <x>"), "<string>R&amp;D &lt;x&gt;</string>");
}

TEST(XmlText, WhichTextsXmlCanCarry) {
    struct Case {
        const char* label;
        std::string text;
        bool ok;
    };
    // Limits are tried from both sides: ED 9F BF passes and ED A0 80, the next code point, does
    // not; F4 8F BF BF passes and F4 90 80 80 does not. Overlong forms fail even where the
    // character they would decode to is allowed, such as C0 AF for a slash.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii path", "/Applications/Orvane Pro.app", true},
        {"markup characters", "R&D <x> \"q\" 'a'", true},
        {"tab, line feed, carriage return", "a\tb\nc\rd", true},
        {"two-byte letter", "\xC3\xA9t\xC3\xA9", true},
        {"DEL and a C1 control", "\x7F\xC2\x85", true},
        {"last before the surrogates U+D7FF", "\xED\x9F\xBF", true},
        {"first after the surrogates U+E000", "\xEE\x80\x80", true},
        {"U+FFFD", "\xEF\xBF\xBD", true},
        {"emoji U+1F600", "\xF0\x9F\x98\x80", true},
        {"last code point U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"NUL", std::string("a\0b", 3), false},
        {"bell", "bell\x07", false},
        {"escape", "\x1B[0m", false},
        {"unit separator U+001F", "\x1F", false},
        {"U+FFFE", "dir\xEF\xBF\xBE", false},
        {"U+FFFF", "dir\xEF\xBF\xBF", false},
        {"lone high surrogate", "\xED\xA0\x80", false},
        {"lone low surrogate", "x\xED\xBF\xBFy", false},
        {"surrogate pair as CESU-8", "\xED\xA0\xBD\xED\xB8\x80", false},
        {"stray continuation byte", "\x80", false},
        {"invalid byte 0xFF", "\xFF", false},
        {"truncated sequence", "\xE2\x82", false},
        {"truncated at the end", "ok\xF0\x9F\x98", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong 'A' in three bytes", "\xE0\x81\x81", false},
        {"overlong NUL", "\xC0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xml_text_ok(c.text), c.ok) << c.label;
        // The escaping agrees with the test, so a plan that checks up front cannot be surprised later.
        if (c.ok)
            EXPECT_NO_THROW(xml_text(c.text)) << c.label;
        else
            EXPECT_THROW(xml_text(c.text), orvane::ValueError) << c.label;
    }
}

TEST(TomlStrings, ReadBackByAParser) {
    const std::vector<std::string> values = {"plain",     "C:\\ProgramData\\Orvane", "it's", "q\"uote\\",
                                             "tab\there", "\xC3\xA9t\xC3\xA9"};
    for (const auto& v : values) {
        // The second argument names the value for error messages and must not appear in the
        // output.
        for (const std::string& text : {toml_basic(v, "the value"), toml_literal_or_basic(v, "the value")}) {
            auto doc = toml::parse("k = " + text + "\n");
            EXPECT_EQ(doc["k"].value<std::string>(), v) << text;
        }
    }
    // A literal string has no escapes, so the backslash stays single. It cannot hold a single
    // quote either, so "it's" falls back to the basic form.
    EXPECT_EQ(toml_literal_or_basic("C:\\x", "p"), "'C:\\x'");
    EXPECT_EQ(toml_literal_or_basic("it's", "p"), "\"it's\"");
    try {
        toml_basic("a\nb", "the server host");
        // Reached only if nothing was thrown.
        FAIL();
    } catch (const orvane::ValueError& e) {
        // The message starts with the name passed in but does not repeat the value;
        // refuse_line_breaks, tested further down, does add it.
        EXPECT_STREQ(e.what(), "the server host holds a control character and cannot be written into config.toml");
    }
}

TEST(UnitAndDesktopWords, EscapedForTheirFiles) {
    // A single "%" would start a specifier in a unit file, so it is doubled.
    EXPECT_EQ(unit_value("/opt/100%"), "/opt/100%%");
    EXPECT_EQ(unit_word("/opt/orvane/orvane-core"), "/opt/orvane/orvane-core");
    EXPECT_EQ(unit_word("WORKER_CONFIG=/var/my data/config.toml"), "\"WORKER_CONFIG=/var/my data/config.toml\"");
    // No blank here: a quote or a backslash is enough for the word to be put in quotes and
    // escaped.
    EXPECT_EQ(unit_word("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_THROW(unit_word("a\nb"), orvane::ValueError);
    EXPECT_EQ(desktop_exec_word("/opt/orvane/orvane-core"), "/opt/orvane/orvane-core");
    EXPECT_EQ(desktop_exec_word("/opt/my app/x"), "\"/opt/my app/x\"");
    // Inside the quotes "$" is escaped once for Exec and the backslash once more for the string.
    EXPECT_EQ(desktop_exec_word("/opt/$x"), "\"/opt/\\\\$x\"");
    EXPECT_EQ(desktop_exec_word("/opt/50%"), "/opt/50%%");
    try {
        refuse_line_breaks("a\rb", "the app path");
        FAIL();
    } catch (const orvane::ValueError& e) {
        EXPECT_STREQ(e.what(), "the app path holds a line break and cannot be written into a system file: a\rb");
    }
}
