/*
 * Decodes and cleans UTF-8 text and converts floating-point numbers to and from text.
 * next_code_point is the decoder under strip, quoted and valid_utf8; it reports a malformed byte
 * as a value above U+10FFFF instead of failing, and each caller decides what that means. ICU
 * supplies the character classes for white space and printability. real_text and parse_real handle
 * numbers, the latter stripping its input first. No function here keeps state between calls.
 */
#include "orvane/text/detail/forms.hpp"

#include <charconv>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <unicode/uchar.h>

namespace orvane::text::detail {

namespace {
// One past the last code point. Adding the offending byte keeps it recoverable: 0xFF becomes
// 0x1100FF, and quoted subtracts the base again.
constexpr char32_t kInvalid = 0x110000;
}

// i must be below s.size(). It moves past a whole valid sequence or past exactly one bad byte, so
// loops built on it always advance.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // C0 and C1 could only begin overlong forms, and F5 upwards would exceed U+10FFFF, so neither
    // range counts as a lead byte.
    int len = (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3 : (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return kInvalid + b0;
    }
    // The shift leaves just the payload bits of the lead byte. For E2 82 AC, len is 3 and the mask
    // 0x0F, so c runs through 0x2, 0x82 and 0x20AC.
    char32_t c = b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kInvalid + b0;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Two-byte overlong forms are already excluded by the lead byte range. The next test also
    // refuses surrogates, such as ED A0 80 for U+D800.
    bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
    if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return kInvalid + b0;
    }
    i += len;
    return c;
}

bool is_space(char32_t c) {
    if (c > 0x10FFFF) return false;
    auto cp = static_cast<UChar32>(c);
    // Both tests are needed: a no-break space is a space separator without a white-space direction
    // class, while tab and line feed are control characters known only by their direction class.
    if (u_charType(cp) == U_SPACE_SEPARATOR) return true;
    auto dir = u_charDirection(cp);
    return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

// The result is a view into s and lives no longer than that text. Malformed bytes count as
// non-space and are kept; text of nothing but white space gives an empty view.
std::string_view strip(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t j = begin;
        if (!is_space(next_code_point(s, j))) break;
        begin = j;
    }
    // Walk forward remembering where the last non-space character ends.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        if (!is_space(next_code_point(s, i))) end = i;
    }
    return s.substr(begin, end - begin);
}

// Has no range check of its own: quoted sorts out values above U+10FFFF before calling it.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

namespace {
bool printable(char32_t c) {
    // The plain space belongs to the separator class refused below, so it has to be let through
    // first.
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}
}  // namespace

std::string quoted(std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes are used only when they spare an escape: it's becomes "it's", but a text with
    // both kinds gets single quotes and \' inside.
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    char buf[16];
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_code_point(s, i);
        if (c > 0x10FFFF) {  // a byte that is not UTF-8
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c - kInvalid));
            out += buf;
        } else if (c == U'\\' || c == static_cast<char32_t>(q)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (!printable(c)) {
            if (c < 0x100)
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            else if (c < 0x10000)
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            else
                std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            out += buf;
        } else {
            append_utf8(out, c);
        }
    }
    out += q;
    return out;
}

std::string real_text(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buf[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same double.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);  // "-d.ddde+XX"
    std::string sign;
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    // Positional form covers exponents -4 to 15. 1234.5 has digits 12345 and exp 3, so the point
    // falls after four digits; 0.00012 has exp -4 and gets three zeros after "0.". 1e16 leaves
    // this range and stays "1e+16".
    if (exp >= -4 && exp < 16) {
        int point = exp + 1;  // digits before the decimal point
        if (point <= 0) {
            out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (point >= static_cast<int>(digits.size())) {
            out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        // buf can be reused because the digits were copied out of it. The exponent has at least
        // two digits, as in 1.5e-07.
        std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += buf;
    }
    return sign + out;
}

std::optional<double> parse_real(std::string_view text) {
    std::string_view s = strip(text);
    std::string clean;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            // An underscore needs a digit on both sides: 1_000 reads as 1000, while 1__0 and _1
            // are refused.
            bool between = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                           std::isdigit(static_cast<unsigned char>(s[i + 1]));
            if (!between) return std::nullopt;
            continue;
        }
        clean += c;
    }
    std::string_view v = clean;
    bool neg = false;
    // The sign is taken off by hand because from_chars does not accept a leading plus. A second
    // sign is refused below, as from_chars would still take a minus.
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
    }
    if (v.empty() || v[0] == '+' || v[0] == '-') return std::nullopt;
    std::string low;
    for (char c : v) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    double out = 0;
    if (low == "inf" || low == "infinity") {
        out = HUGE_VAL;
    } else if (low == "nan") {
        out = NAN;
    } else {
        if (low.find_first_not_of("0123456789.e+-") != std::string::npos) return std::nullopt;
        auto res = std::from_chars(v.data(), v.data() + v.size(), out, std::chars_format::general);
        // The whole text must be used up: 1.2.3 stops at the second point and 1e at the e, so both
        // give nothing.
        if (res.ptr != v.data() + v.size()) return std::nullopt;
        // from_chars leaves out unchanged when the value is out of range, so strtod supplies the
        // limit value: 1e400 becomes infinity.
        if (res.ec == std::errc::result_out_of_range) out = std::strtod(std::string(v).c_str(), nullptr);
        else if (res.ec != std::errc()) return std::nullopt;
    }
    return neg ? -out : out;
}

// bad_at may be null; it is written only on failure, with the byte offset where the first
// malformed sequence starts.
bool valid_utf8(std::string_view s, std::size_t* bad_at) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        if (next_code_point(s, i) > 0x10FFFF) {
            if (bad_at) *bad_at = at;
            return false;
        }
    }
    return true;
}

// A CR LF pair and a lone CR each become one line feed: "a\r\nb\rc" gives "a\nb\nc".
std::string fold_newlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace orvane::text::detail
