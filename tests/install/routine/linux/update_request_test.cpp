// The update request file the service leaves for the updater: its writer and its strict reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvane/errors.hpp"
#include "orvane/install/routine/linux/update_units.hpp"

namespace orvane::install::routine::update_helper {
namespace {

// The message parse_request refuses with, or "(accepted)".
std::string verdict(std::string_view raw) {
    // Only ValueError is caught. ReaderTable calls this for every row, so the DecodeError and
    // ParseError rows rely on those types being caught as ValueError too; any other exception
    // would leave the helper and end the table early.
    try {
        parse_request(raw);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "(accepted)";
}

// The arguments are spliced in as raw JSON, unescaped, so a string value must bring its own
// quotes. That also lets a row smuggle in more keys: an `at` of `1, "extra": 2` makes a fifth key.
std::string request(const std::string& version, const std::string& by = "\"user\"", const std::string& at = "1") {
    return R"({"format": "orvane-update-request", "version": )" + version + R"(, "by": )" + by + R"(, "at": )" + at +
           "}";
}

// Fills up with trailing blanks, which JSON allows, so only the length varies. The base request is
// 78 bytes, so padded(1024) adds 946. A size below 78 would wrap the unsigned subtraction and ask
// for an impossibly long string.
std::string padded(std::size_t size) {
    std::string r = request("\"1.2.3\"");
    return r + std::string(size - r.size(), ' ');
}

// `expected` holds either the exact message or one of two markers, "(decoder)" and "(reader)", for
// which the loop checks the exception type instead. `raw` is a std::string because one row carries
// a NUL byte, which a C string would end at.
struct Row {
    const char* name;
    std::string raw;
    std::string expected;
};

TEST(UpdateRequest, ReaderTable) {
    const std::string ok = "(accepted)";
    // Several rows break more than one rule to pin the order of the checks: 1025 bytes of 0xff are
    // "too large" before they are bad UTF-8, a wrong format comes before the other fields, and a
    // bad version before a bad 'by'. The NUL row gives its length, 9, so the junk after the NUL is
    // kept; the reported position is the length of the valid request, 78.
    const Row rows[] = {
        {"exactly_1024_bytes", padded(1024), ok},
        {"1025_bytes", padded(1025), "too large"},
        {"1025_bytes_of_anything", std::string(1025, '\xff'), "too large"},
        {"not_utf8", std::string("{\"format\": \"\xff\"}"), "(decoder)"},
        {"byte_order_mark", "\xEF\xBB\xBF" + request("\"1.2.3\""), "(reader)"},
        {"malformed_json", "{\"format\": ", "(reader)"},
        {"trailing_text", request("\"1.2.3\"") + " x", "(reader)"},
        {"nul_then_junk", request("\"1.2.3\"") + std::string("\0garbage{", 9),
         "a NUL byte at char " + std::to_string(request("\"1.2.3\"").size())},
        {"trailing_blanks", request("\"1.2.3\"") + " \t\r\n", ok},
        {"array", "[1, 2]", "unexpected keys"},
        {"bare_string", "\"orvane-update-request\"", "unexpected keys"},
        {"fifth_key", request("\"1.2.3\"", "\"user\"", "1, \"extra\": 2"), "unexpected keys"},
        {"no_at", R"({"format": "orvane-update-request", "version": "1.2.3", "by": "user"})", "unexpected keys"},
        {"duplicate_key_last_wins", request("\"1.2.3\"", "\"user\"", "true, \"at\": 5"), ok},
        {"duplicate_key_last_bad", request("\"1.2.3\"", "\"user\"", "5, \"at\": true"), "bad 'at'"},
        {"wrong_format_before_all_else", R"({"format": "other", "version": 1, "by": 2, "at": "x"})", "wrong format"},
        {"format_not_a_string", R"({"format": 1, "version": "1.2.3", "by": "user", "at": 1})", "wrong format"},
        {"version_not_a_string", request("123"), "bad version"},
        {"bad_version_before_bad_by", request("\"1.2\"", "\"User\"", "true"), "bad version"},
        {"by_capitalised", request("\"1.2.3\"", "\"User\""), "bad 'by'"},
        {"by_empty", request("\"1.2.3\"", "\"\""), "bad 'by'"},
        {"by_schedule", request("\"1.2.3\"", "\"schedule\""), ok},
        {"by_not_a_string", request("\"1.2.3\"", "null"), "bad 'by'"},
        {"at_true", request("\"1.2.3\"", "\"user\"", "true"), "bad 'at'"},
        {"at_false", request("\"1.2.3\"", "\"user\"", "false"), "bad 'at'"},
        {"at_decimal_point", request("\"1.2.3\"", "\"user\"", "12.0"), "bad 'at'"},
        {"at_exponent", request("\"1.2.3\"", "\"user\"", "1e9"), "bad 'at'"},
        {"at_text", request("\"1.2.3\"", "\"user\"", "\"12\""), "bad 'at'"},
        {"at_zero", request("\"1.2.3\"", "\"user\"", "0"), ok},
        {"at_negative", request("\"1.2.3\"", "\"user\"", "-42"), ok},
        {"at_30_digits", request("\"1.2.3\"", "\"user\"", "123456789012345678901234567890"), ok},
        {"at_30_digits_negative", request("\"1.2.3\"", "\"user\"", "-123456789012345678901234567890"), ok},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string got = verdict(row.raw);
        // The wording of decoder and reader errors is not compared here, so the input is parsed a
        // second time to check the type thrown.
        if (row.expected == "(decoder)") {
            EXPECT_THROW(parse_request(row.raw), DecodeError);
        } else if (row.expected == "(reader)") {
            EXPECT_THROW(parse_request(row.raw), ParseError);
        } else {
            EXPECT_EQ(got, row.expected);
        }
    }
}

TEST(UpdateRequest, ByteOrderMarkMessageSaysSo) {
    EXPECT_NE(verdict("\xEF\xBB\xBF" + request("\"1.2.3\"")).find("BOM"), std::string::npos);
}

TEST(UpdateRequest, ReturnsVersionAndByAsWritten) {
    // The time is checked by the reader but not handed back: the result has just the two texts,
    // and the 7 is dropped.
    auto [version, by] = parse_request(request("\"1.2.3-rc.1+build.5\"", "\"schedule\"", "7"));
    EXPECT_EQ(version, "1.2.3-rc.1+build.5");
    EXPECT_EQ(by, "schedule");
}

TEST(UpdateRequest, VersionTable) {
    struct V {
        const char* name;
        std::string version;
        bool passes;
    };
    // 65 characters of allowed parts: 1.2.3 (5) + "-" and four 10-character identifiers with dots (44)
    // + "+" and 15 build characters (16).
    const std::string long_version = "1.2.3-aaaaaaaaaa.bbbbbbbbbb.cccccccccc.dddddddddd+eeeeeeeeeeeeeee";
    // The rows sit on both sides of each limit: six digits a part against seven, five prerelease
    // identifiers against six, 64 characters against 65. An empty piece passes inside the build
    // part (`+a..b`), but a bare `+` does not.
    const V rows[] = {
        {"zeros", "0.0.0", true},
        {"plain", "1.2.3", true},
        {"six_digit_part", "999999.0.1", true},
        {"prerelease_and_build", "1.2.3-rc.1+build.5", true},
        {"prerelease_leading_zero", "1.0.0-01", true},
        {"five_prerelease_ids", "1.0.0-a.b.c.d.e", true},
        {"build_empty_pieces", "1.0.0+a..b", true},
        {"exactly_64", long_version.substr(0, 64), true},
        {"leading_zero", "01.2.3", false},
        {"two_parts", "1.2", false},
        {"four_parts", "1.2.3.4", false},
        {"leading_letter", "v1.2.3", false},
        {"bare_dash", "1.2.3-", false},
        {"bare_plus", "1.2.3+", false},
        {"seven_digits", "1000000.0.0", false},
        {"six_prerelease_ids", "1.0.0-a.b.c.d.e.f", false},
        {"line_feed_after", "1.2.3\n", false},
        {"arabic_indic_digit", "1.\xD9\xA2.3", false},
        {"fullwidth_digit", "1.2.\xEF\xBC\x93", false},
        {"non_ascii_in_prerelease", "1.2.3-\xC3\xA9", false},
        {"65_characters", long_version, false},
        {"empty", "", false},
    };
    // The 64 and 65 character rows are cut from this text, so they would test nothing useful if
    // its length changed.
    ASSERT_EQ(long_version.size(), 65u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(valid_version(row.version), row.passes);
        const std::string expected = row.passes ? "(accepted)" : "bad version";
        // The writer does not check the version, so even the refused ones, such as the empty one,
        // can be written out and must be stopped by the reader. The time 1.0 is written as 1; with
        // a decimal point the reader would answer "bad 'at'".
        EXPECT_EQ(verdict(request_text(row.version, "user", 1.0)), expected);
    }
}

TEST(UpdateRequest, TextIsExactBytes) {
    EXPECT_EQ(request_text("1.2.3", "user", 1767000000.75),
              R"({"format": "orvane-update-request", "version": "1.2.3", "by": "user", "at": 1767000000})");
    // Fractions are cut toward zero: rounding down would give -2 here.
    EXPECT_EQ(request_text("1.2.3", "schedule", -1.5),
              R"({"format": "orvane-update-request", "version": "1.2.3", "by": "schedule", "at": -1})");
    // Cutting -0.5 leaves zero, written without a minus sign.
    EXPECT_EQ(request_text("1.2.3", "user", -0.5),
              R"({"format": "orvane-update-request", "version": "1.2.3", "by": "user", "at": 0})");
    // 1e20 is past the range of a 64-bit integer and still has to come out in full digits, as the
    // reader refuses an exponent.
    EXPECT_EQ(request_text("1.2.3", "user", 1e20),
              R"({"format": "orvane-update-request", "version": "1.2.3", "by": "user", "at": 100000000000000000000})");
}

TEST(UpdateRequest, TextEscapesToPureAscii) {
    // é, a character beyond the basic plane, quote, backslash, the short escapes, another control, DEL.
    const std::string text = request_text("\xC3\xA9\xF0\x9F\x98\x80\"\\\n\r\t\b\f\x01\x7f", "user", 0);
    // U+1F600 lies above U+FFFF, so it takes two escapes: 0x1F600 - 0x10000 = 0xF600, whose top
    // ten bits give d83d and low ten bits de00.
    EXPECT_EQ(text, R"({"format": "orvane-update-request", "version": "\u00e9\ud83d\ude00\"\\\n\r\t\b\f\u0001\u007f", )"
                    R"("by": "user", "at": 0})");
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
}

TEST(UpdateRequest, NonFiniteTimeIsRefused) {
    // JSON has no number for NaN or infinity, so the writer throws rather than leave a request
    // that cannot be read.
    EXPECT_THROW(request_text("1.2.3", "user", std::nan("")), ValueError);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_THROW(request_text("1.2.3", "user", inf), ValueError);
    EXPECT_THROW(request_text("1.2.3", "user", -inf), ValueError);
}

TEST(UpdateRequest, RoundTrip) {
    auto [version, by] = parse_request(request_text("1.2.3", "user", 1767000000.9));
    EXPECT_EQ(version, "1.2.3");
    EXPECT_EQ(by, "user");
    // The closing brace in the searched text shows that the number ends there; rounding .9 up
    // would have given 1767000001.
    EXPECT_NE(request_text("1.2.3", "user", 1767000000.9).find("\"at\": 1767000000}"), std::string::npos);
    // A non-ASCII letter travels as an escape and is refused by the reader.
    const std::string escaped = request_text("1.2.3-\xC3\xA9", "user", 5);
    EXPECT_NE(escaped.find("\\u00e9"), std::string::npos);
    EXPECT_EQ(verdict(escaped), "bad version");
}

}  // namespace
}  // namespace orvane::install::routine::update_helper
