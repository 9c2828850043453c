#include "orvane/text_forms.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "orvane/errors.hpp"

namespace tf = orvane::text_forms;

namespace {

// The control separators U+001C to U+001F and the next-line character U+0085 count as white space.
// The zero-width space and the byte-order mark do not, although they are just as invisible.
TEST(WhiteSpace, UnicodeSetAndNotBom) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\x1c', U'\x1d', U'\x1e', U'\x1f', U'\x85', U'\xa0',
                       U'\u2028', U'\u2029', U'\u3000', U'\u2009'})
        EXPECT_TRUE(tf::is_space(c)) << static_cast<unsigned>(c);
    for (char32_t c : {U'a', U'\0', U'\x1b', U'\ufeff', U'\u200b', U'_', U'\x7f'})
        EXPECT_FALSE(tf::is_space(c)) << static_cast<unsigned>(c);
}

TEST(WhiteSpace, StripBothEndsAndEachSide) {
    // The bytes c2 a0 are the UTF-8 form of the no-break space, so both ends carry white space of
    // more than one byte, while the single space between x and y must survive.
    const std::string s = "\u2003\t x y \xc2\xa0\n\u3000";
    EXPECT_EQ(tf::strip(s), "x y");
    EXPECT_EQ(tf::lstrip(s), "x y \xc2\xa0\n\u3000");
    EXPECT_EQ(tf::rstrip(s), "\u2003\t x y");
    EXPECT_EQ(tf::strip("\ufeffa "), "\ufeffa");
    EXPECT_EQ(tf::strip(" \t\r\n "), "");
    EXPECT_TRUE(tf::is_blank("\u2028 "));
    EXPECT_FALSE(tf::is_blank(" . "));
    // A stray byte is no white space and is kept.
    EXPECT_EQ(tf::strip(" \xff "), "\xff");
    // The bytes e2 80 begin the encoding of U+2028, a real white space character, but without a
    // third byte they are not one. A strip that matched on the prefix would lose them.
    EXPECT_EQ(tf::strip(" \xe2\x80 "), "\xe2\x80");
}

// A \r\n pair is one break, so "a\r\r\nb" has a lone \r and then a pair, which leaves one empty
// line between. A break at the very end adds no empty last line. \x1f is white space but no break,
// so 6 and 7 stay together. The literals are cut into pieces because a \x escape takes in every
// hex digit after it, and "\x1c4" would be one escape.
TEST(Lines, SplitlinesMatchesTheLineBreakSet) {
    struct Case {
        std::string in;
        std::vector<std::string> out;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"1\v2\f3\x1c"
         "4\x1d"
         "5\x1e"
         "6\x1f"
         "7",
         {"1", "2", "3", "4", "5",
          "6\x1f"
          "7"}},
        {"x\xc2\x85y\u2028z\u2029w", {"x", "y", "z", "w"}},
        {"\n", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(tf::splitlines(c.in), c.out) << tf::quoted(c.in);
    // With the flag set each line keeps its own break: \r\n stays whole, and the last line is
    // nothing but U+2028, spelled in bytes.
    EXPECT_EQ(tf::splitlines("a\r\nb\n\xe2\x80\xa8", true), (std::vector<std::string>{"a\r\n", "b\n", "\xe2\x80\xa8"}));
}

TEST(Lines, FoldNewlines) {
    // After the c come \n, \r\n and \r, three separate breaks, so three \n remain. Merging \n with
    // the \r after it would lose one.
    EXPECT_EQ(tf::fold_newlines("a\r\nb\rc\n\r\n\r"), "a\nb\nc\n\n\n");
    // Folding touches only \r and \r\n; the vertical tab, form feed and U+2028, at which
    // splitlines cuts, pass through unchanged.
    EXPECT_EQ(tf::fold_newlines("\x0b\x0c\u2028"), "\x0b\x0c\u2028");
}

TEST(Case, LowerFoldUpper) {
    EXPECT_EQ(tf::lower("ÀÉÎ Straße ΣΑΣ"), "àéî straße σας");  // final sigma
    EXPECT_EQ(tf::lower("İ"), "i\u0307");
    EXPECT_EQ(tf::casefold("Straße"), "strasse");
    // Folding makes the final and the ordinary small sigma equal, which is why comparison without
    // case needs casefold and not lower.
    EXPECT_EQ(tf::casefold("ΣΑΣ"), tf::casefold("σας"));
    EXPECT_EQ(tf::upper("ß"), "SS");
    EXPECT_EQ(tf::lower("TRUE"), "true");
}

// The message counts the bytes that formed a valid start before the failure, with both ends
// included. In e2 82 41 the first two fit and 41 does not, so it names 0-1; in e2 41 only byte 0
// is named. After ed, e0 and f4 the second byte has a narrower range, which shuts out surrogates,
// overlong forms and values past U+10FFFF, so there too only the first byte is at fault.
TEST(Utf8, StrictDecodingMessages) {
    struct Case {
        std::string in;
        const char* message;
    } cases[] = {
        {"ab\xff", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
        {"\x80", "'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte"},
        {"\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
        {"x\xe2\x82", "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data"},
        {"\xe2\x41", "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte"},
        {"\xe2\x82\x41", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
        {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
        {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
        {"\xe0\x80\x80", "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The yes-or-no check and the throwing decoder must agree on every row, so both run on the
        // same bytes.
        EXPECT_FALSE(tf::is_valid_utf8(c.in));
        try {
            tf::decode_utf8(c.in);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const orvane::DecodeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    const std::string good = "\xef\xbb\xbfh\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    EXPECT_EQ(tf::decode_utf8(good), good);  // the byte-order mark stays
    EXPECT_TRUE(tf::is_valid_utf8(good));
}

TEST(Utf8, ReplaceDecodingAndCodePoints) {
    // A cut-off sequence becomes one U+FFFD as a whole: e2 82 before the c gives a single mark,
    // not two. The literal is split so that b and c are not read as more hex digits.
    EXPECT_EQ(tf::decode_utf8_replace("a\xff"
                                      "b\xe2\x82"
                                      "c\xe2\x82\xac"),
              "a\uFFFDb\uFFFDc\u20ac");
    // Here a0 may not follow ed, so ed stands alone as a bad start, and a0 and 80 are each a stray
    // byte: three marks for three bytes.
    EXPECT_EQ(tf::decode_utf8_replace("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(tf::to_u32("h\u00e9\U0001F600"), U"h\u00e9\U0001F600");
    EXPECT_EQ(tf::to_utf8(U"h\u00e9\U0001F600"), "h\u00e9\U0001F600");
}

TEST(TextForms, Reals) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {1.5, "1.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-5, "1e-05"},
        {1.5e-5, "1.5e-05"},
        {5e-324, "5e-324"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-2.5, "-2.5"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tf::real_text(c.v), c.text);
    }
}

TEST(TextForms, QuotedForm) {
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"a = b", "'a = b'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
        {std::string("\x00\x1b\x7f", 3), "'\\x00\\x1b\\x7f'"},
        {"\xc2\xa0\xc2\x85", "'\\xa0\\x85'"},
        {"\ufeff\u2028\u200b", "'\\ufeff\\u2028\\u200b'"},
        {"\U000E0001", "'\\U000e0001'"},
        {"\U000F0000", "'\\U000f0000'"},
        {"caf\u00e9 \u3000x", "'caf\u00e9 \\u3000x'"},
        {"\U0001F600", "'\U0001F600'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(tf::quoted(c.in), c.out);
    }
    EXPECT_EQ(tf::quoted(true), "True");
    EXPECT_EQ(tf::quoted(false), "False");
    EXPECT_EQ(tf::quoted(-42), "-42");
    EXPECT_EQ(tf::quoted(7u), "7");
    EXPECT_EQ(tf::quoted(1.0), "1.0");
    EXPECT_EQ(tf::quoted("x"), "'x'");  // a literal is text, not a flag
    // The smallest 64-bit value is written as a difference because 9223372036854775808 on its own
    // does not fit a long long.
    EXPECT_EQ(tf::int_text(-9223372036854775807LL - 1), "-9223372036854775808");
    EXPECT_EQ(tf::bool_text(true), "True");
}

// White space around the number is dropped, but none may stand inside it or after the sign. An
// underscore is allowed only between two digits, so "1_0_0" is 100 while "1__0", "_1" and "1_" are
// refused. Leading zeros and the decimal digits of other scripts count.
TEST(Parsing, Integers) {
    struct Case {
        std::string in;
        std::optional<long long> v;
    } cases[] = {
        {"0", 0},
        {" 42 ", 42},
        {"\u3000-7\n", -7},
        {"+5", 5},
        {"007", 7},
        {"1_000", 1000},
        {"1_0_0", 100},
        {"\u0661\u0662", 12},  // Arabic-Indic digits
        {"\uff13", 3},         // full-width digit
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"4.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"true", std::nullopt},
        {"- 1", std::nullopt},
        {"+-1", std::nullopt},
        {"1 2", std::nullopt},
        {"\u00b2", std::nullopt},  // superscript two is no decimal digit
    };
    for (const auto& c : cases) EXPECT_EQ(tf::parse_int(c.in), c.v) << tf::quoted(c.in);

    // A number too large still gives a result, clamped to the nearer end of the range, and the
    // flag tells the direction: 1 above, -1 below. The flag is 0 again after the exact limits, so
    // a call overwrites what an earlier one left there.
    int over = 0;
    EXPECT_EQ(tf::parse_int("99999999999999999999999", &over), std::numeric_limits<long long>::max());
    EXPECT_EQ(over, 1);
    EXPECT_EQ(tf::parse_int("-99999999999999999999999", &over), std::numeric_limits<long long>::min());
    EXPECT_EQ(over, -1);
    EXPECT_EQ(tf::parse_int("-9223372036854775808", &over), std::numeric_limits<long long>::min());
    EXPECT_EQ(over, 0);
    EXPECT_EQ(tf::parse_int("9223372036854775807", &over), std::numeric_limits<long long>::max());
    EXPECT_EQ(over, 0);

    EXPECT_EQ(tf::to_int(" 12 "), 12);
    try {
        tf::to_int("x1");
        ADD_FAILURE();
    } catch (const orvane::ValueError& e) {
        EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'x1'");
    }
}

// The digit rules are those of the integers, applied on each side of the point and in the
// exponent. Too large a number becomes infinity and too small a one zero, neither being an error.
// Hexadecimal forms are refused, although strtod would read them.
TEST(Parsing, Reals) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string in;
        std::optional<double> v;
    } cases[] = {
        {"1", 1.0},
        {" 1.5 ", 1.5},
        {".5", 0.5},
        {"5.", 5.0},
        {"-2.5e3", -2500.0},
        {"1E-2", 0.01},
        {"+1e+2", 100.0},
        {"1_000.000_1", 1000.0001},
        {"1e1_0", 1e10},
        {"\u0661.\u0665", 1.5},
        {"inf", inf},
        {"-Infinity", -inf},
        {"+iNf", inf},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"4.9e-324", 5e-324},
        {"0.1", 0.1},
        {"1,5", std::nullopt},
        {"0x1p3", std::nullopt},
        {"five", std::nullopt},
        {"true", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1_.5", std::nullopt},
        {"1._5", std::nullopt},
        {"_1.0", std::nullopt},
        {"1.0_", std::nullopt},
        {"infinit", std::nullopt},
        {"in f", std::nullopt},
        {"nan x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = tf::parse_real(c.in);
        EXPECT_EQ(got.has_value(), c.v.has_value()) << tf::quoted(c.in);
        // The values are compared only when both exist, as reading an empty optional is undefined.
        // NaN equals nothing, itself included, so it is checked apart from the table.
        if (got && c.v) {
            EXPECT_EQ(*got, *c.v) << tf::quoted(c.in);
        }
    }
    // Underflow keeps the sign. Since -0.0 == 0.0, only the sign bit can show it.
    EXPECT_TRUE(std::signbit(*tf::parse_real("-1e-400")));
    EXPECT_TRUE(std::isnan(*tf::parse_real(" NaN ")));
    EXPECT_TRUE(std::isnan(*tf::parse_real("-nan")));
    try {
        tf::to_real("1,5");
        ADD_FAILURE();
    } catch (const orvane::ValueError& e) {
        EXPECT_STREQ(e.what(), "could not convert string to float: '1,5'");
    }
}

TEST(Rounding, HalfToEven) {
    struct Case {
        double in, out;
    } whole[] = {{0.5, 0.0},
                 {1.5, 2.0},
                 {2.5, 2.0},
                 {3.5, 4.0},
                 {-2.5, -2.0},
                 {-3.5, -4.0},
                 {2.4999999999999996, 2.0},
                 {2.5000000000000004, 3.0},
                 {-0.4, -0.0},
                 {1e300, 1e300}};
    for (const auto& c : whole) EXPECT_EQ(tf::round_half_even(c.in), c.out) << c.in;
    EXPECT_TRUE(std::signbit(tf::round_half_even(-0.5)));
    EXPECT_TRUE(std::isnan(tf::round_half_even(std::nan(""))));

    // Digits may be negative and then count to the left of the point: 15 at -1 is a tie between 10
    // and 20 and goes to 20, the even ten, while 5 goes to 0. Ties are judged on the exact binary
    // value, and 400 digits must leave a number as it is and not overflow a power of ten.
    struct Digits {
        double in;
        int nd;
        double out;
    } digits
        [] =
            {
                {2.675, 2, 2.67},  // the double lies below 2.675
                {0.125, 2, 0.12},  // exact tie goes to even
                {0.375, 2, 0.38},    {1234.5, -1, 1230.0},  {15.0, -1, 20.0},    {5.0, -1, 0.0},
                {25.0, -1, 20.0},    {999.9, -3, 1000.0},   {0.1 + 0.2, 1, 0.3}, {1.23456789, 4, 1.2346},
                {-1.005, 2, -1.0},  // -1.00499999999999989...
                {123.456, 0, 123.0}, {5e-324, 400, 5e-324}, {1.5, 400, 1.5},     {12345.0, -10, 0.0},
            };
    for (const auto& c : digits) EXPECT_EQ(tf::round_half_even(c.in, c.nd), c.out) << c.in << " " << c.nd;
    // Rounded to the 308th place this would be 2e308, past the largest double of about 1.8e308, so
    // it throws instead of returning infinity.
    EXPECT_THROW(tf::round_half_even(1.7e308, -308), orvane::ValueError);

    EXPECT_EQ(tf::round_to_int(2.5), 2);
    EXPECT_EQ(tf::round_to_int(-3.5), -4);
    // Neither NaN nor a number far beyond the 64-bit range has an integer to return, so both
    // throw.
    EXPECT_THROW(tf::round_to_int(std::nan("")), orvane::ValueError);
    EXPECT_THROW(tf::round_to_int(1e300), orvane::ValueError);
}

TEST(Characters, PrintableAndDigits) {
    EXPECT_TRUE(tf::is_printable(U' '));
    EXPECT_TRUE(tf::is_printable(U'\u00e9'));
    // The plain space is the one white space character checked here as printable; the no-break
    // space is not, which is why quoted writes it as \xa0.
    EXPECT_FALSE(tf::is_printable(U'\u00a0'));
    EXPECT_FALSE(tf::is_printable(U'\u00ad'));  // soft hyphen, Cf
    EXPECT_FALSE(tf::is_printable(U'\ue000'));  // private use
    EXPECT_EQ(tf::digit_value(U'7'), 7);
    EXPECT_EQ(tf::digit_value(U'\u0969'), 3);  // Devanagari three
    EXPECT_EQ(tf::digit_value(U'a'), -1);
    EXPECT_TRUE(tf::is_line_break(U'\u2029'));
    EXPECT_FALSE(tf::is_line_break(U'\x1f'));
}

}  // namespace

// Runs of white space at the ends or between words yield no empty strings, so text of white space
// alone gives an empty list.
TEST(TextForms, SplitSpaceCutsAtRunsOfUnicodeWhiteSpace) {
    using orvane::text_forms::split_space;
    EXPECT_EQ(split_space(""), std::vector<std::string>{});
    EXPECT_EQ(split_space(" \t\u00a0 "), std::vector<std::string>{});
    EXPECT_EQ(split_space("  a\u2003b\n\u3000c  "), (std::vector<std::string>{"a", "b", "c"}));
}
