#pragma once
// The text rules the whole system relies on: Unicode white space and trimming, line breaks, case
// mapping, strict UTF-8 decoding, newline folding, the quoted form of values in messages, the text
// forms of numbers, lenient number parsing and round-half-to-even.
//
// Every text is UTF-8 in a std::string / std::string_view. Functions that take text assume it is
// valid UTF-8 (decode_utf8 checks); a stray invalid byte counts as neither white space nor a line
// break and is kept as it stands (the case functions turn it into U+FFFD). Unicode properties and
// case mappings come from ICU.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane::text_forms {

// ---- Characters -------------------------------------------------------------------------------

// White space: general category Zs or bidirectional class WS, B or S (space, tab, LF, VT, FF, CR,
// U+001C..U+001F, U+0085, U+00A0, U+2028, U+2029, ...). U+FEFF is not white space.
bool is_space(char32_t c);

// The line breaks of "split into lines": \n \r (and \r\n as one) \v \f \x1c \x1d \x1e \x85
// U+2028 U+2029.
bool is_line_break(char32_t c);

// Printable as the quoted form treats it: everything but the categories Cc, Cf, Cs, Co, Cn, Zl,
// Zp and Zs other than the plain space.
bool is_printable(char32_t c);

// A decimal digit of any script (category Nd): its value 0..9, else -1.
int digit_value(char32_t c);

// A letter (category L*) or a number of any kind (Nd, Nl, No), of any script.
bool is_alnum(char32_t c);

// ---- White space and lines --------------------------------------------------------------------

std::string_view strip_view(std::string_view s);   // white space removed at both ends
std::string_view lstrip_view(std::string_view s);  // ... at the start
std::string_view rstrip_view(std::string_view s);  // ... at the end
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);

// True when the text holds nothing but white space (or nothing at all).
bool is_blank(std::string_view s);

// Splits at every line break above; "\r\n" counts as one. A final line break gives no empty last
// line; an empty text gives no lines. With keepends the breaks stay at the end of their lines.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);

// The words between runs of Unicode white space; none for a blank text.
std::vector<std::string> split_space(std::string_view s);

// "\r\n" and lone "\r" become "\n"; nothing else changes.
std::string fold_newlines(std::string_view s);

// Every "\n" preceded by "\r", as Windows tools write lines.
std::string with_crlf(std::string_view s);

// ---- Case -------------------------------------------------------------------------------------

// Full Unicode lower-casing (context-sensitive final sigma, "İ" -> "i̇"), independent of any locale.
std::string lower(std::string_view s);
// Full Unicode upper-casing.
std::string upper(std::string_view s);
// Full Unicode case folding ("ß" -> "ss"), for case-insensitive comparison.
std::string casefold(std::string_view s);

// ---- UTF-8 ------------------------------------------------------------------------------------

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Strict decoding: the bytes unchanged when well-formed, else DecodeError with a message such as
// "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte". A byte-order mark stays.
std::string decode_utf8(std::string_view bytes);

// Lenient decoding: every ill-formed sequence (maximal subpart) becomes U+FFFD.
std::string decode_utf8_replace(std::string_view bytes);

// Code points of valid UTF-8 (invalid bytes come out as U+FFFD) and back.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
std::string to_utf8(char32_t c);

// ---- Text forms of values ---------------------------------------------------------------------

// Integers in decimal with a leading minus when negative.
std::string int_text(long long v);
std::string int_text(unsigned long long v);

// The text form of a real: the shortest digits that read back as the same number; fixed notation
// for decimal exponents -4..15 with ".0" after whole numbers (1.0, 100.0, 0.0001, -0.0), else
// exponent form with a sign and at least two digits (1e+16, 1.5e-05); "inf", "-inf", "nan".
std::string real_text(double v);

// "True" / "False".
std::string bool_text(bool v);

// The quoted form of a value in messages: text between single quotes (double quotes when the text
// holds a single quote and no double quote); inside, "\\" for a backslash, the enclosing quote
// escaped, \t \n \r, and \xhh, \uhhhh or \Uhhhhhhhh for any other character that is not printable.
std::string quoted(std::string_view text);
// At most `max_bytes` bytes of a UTF-8 text, never ending inside a character, with "..." after it when
// anything was left out: what a message quotes of a value that may be any size.
inline std::string cut_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
}
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
// Flags as True/False, integers in decimal, reals in their text form (no quotes for these).
inline std::string quoted(bool v) { return bool_text(v); }
inline std::string quoted(double v) { return real_text(v); }
template <typename I,
          std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int> = 0>
std::string quoted(I v) {
    if constexpr (std::is_signed_v<I>)
        return int_text(static_cast<long long>(v));
    else
        return int_text(static_cast<unsigned long long>(v));
}

// ---- Lenient number parsing -------------------------------------------------------------------

// Integer text: optional white space, optional + or -, decimal digits of any script with single
// underscores between two digits (leading zeros allowed), optional white space. Unreadable: "",
// "4.0", "1e3", "0x10", "1__0", "_1", "true". A number beyond the range of long long saturates at
// the bound of its side (so clamping still works); `overflow`, when given, tells -1 / 0 / +1.
std::optional<long long> parse_int(std::string_view s, int* overflow = nullptr);

// Real text: optional white space, optional sign, then digits with an optional point and fraction
// (".5" and "5." read; single underscores between digits) and an optional exponent (e/E, optional
// sign, digits), or inf / infinity / nan in any case; optional white space. Too large reads as
// infinity of its sign, too small as zero. Unreadable: "1,5", "0x1p3", "five", "true", "".
std::optional<double> parse_real(std::string_view s);

// The same, throwing ValueError("invalid literal for int() with base 10: '...'") /
// ValueError("could not convert string to float: '...'") for unreadable text.
long long to_int(std::string_view s);
double to_real(std::string_view s);

// ---- Rounding ---------------------------------------------------------------------------------

// Round half to even to a whole number (2.5 -> 2.0, 3.5 -> 4.0, -0.5 -> -0.0); inf and nan stay.
double round_half_even(double x);
// Round to `ndigits` decimal places (negative: tens, hundreds, ...), correctly rounded from the
// exact binary value with exact ties going to even: 2.675 -> 2.67 (it is below 2.675), 0.125 -> 0.12.
double round_half_even(double x, int ndigits);
// Whole-number rounding to an integer; ValueError for nan, OverflowError-like ValueError for inf
// or a result outside long long.
long long round_to_int(double x);

}  // namespace orvane::text_forms
