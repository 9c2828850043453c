/*
 * Reads UTF-8 one sequence at a time and builds trimming, splitting, decoding, quoting and number
 * reading on that scan. utf8_step judges the bytes, next_cp turns a good sequence into a code
 * point or a bad byte into -1, and the callers test the result with the character predicates,
 * which ask ICU about anything outside ASCII. Case mapping takes another path, through ICU's
 * UTF-16 strings. Number text is first reduced to plain ASCII, then checked by hand before
 * std::from_chars or integer arithmetic sees it. Calls need no particular order; the one lasting
 * buffer, used in rounding, is per thread.
 */
#include "orvane/text_forms.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "orvane/errors.hpp"

namespace orvane::text_forms {

namespace {

// One step of a UTF-8 scan: a well-formed sequence of `len` bytes (reason null), or an ill-formed
// range of `len` bytes with the reason a strict decoder gives for it.
struct Step {
    std::size_t len;
    const char* reason;
};

// Needs n >= 1, since p[0] is read unconditionally. For an ill-formed range, `len` counts the
// bytes that were still a valid beginning, at least one: E2 82 at the end of the data gives length
// 2, while E2 followed by 28 gives length 1, so that 28 is scanned again as a character of its
// own.
Step utf8_step(const unsigned char* p, std::size_t n) {
    const unsigned c = p[0];
    if (c < 0x80) return {1, nullptr};
    // 80..BF are continuation bytes, C0 and C1 could only start overlong forms, and anything above
    // F4 would lie past U+10FFFF.
    if (c < 0xC2 || c > 0xF4) return {1, "invalid start byte"};
    const std::size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    for (std::size_t k = 1; k < need; ++k) {
        if (k >= n) return {k, "unexpected end of data"};
        const unsigned b = p[k];
        unsigned lo = 0x80, hi = 0xBF;
        // Only the second byte has a narrower range after certain lead bytes. E0 and F0 raise the
        // lower bound to shut out overlong forms, ED lowers the upper one to shut out surrogates
        // (ED A0 would be U+D800), and F4 lowers it to stop at U+10FFFF.
        if (k == 1) {
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
            else if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        }
        if (b < lo || b > hi) return {k, "invalid continuation byte"};
    }
    return {need, nullptr};
}

// Next code point of s at i (i advances); an ill-formed byte gives -1 and advances by one.
inline int32_t next_cp(std::string_view s, std::size_t& i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    Step st = utf8_step(p + i, s.size() - i);
    // Advances by one even when the ill-formed range is longer, so a caller sees -1 once for each
    // bad byte, and scanning forwards and backwards treats stray bytes alike.
    if (st.reason) {
        ++i;
        return -1;
    }
    int32_t c;
    switch (st.len) {
        case 1:
            c = p[i];
            break;
        case 2:
            c = ((p[i] & 0x1F) << 6) | (p[i + 1] & 0x3F);
            break;
        case 3:
            c = ((p[i] & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            break;
        default:
            c = ((p[i] & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
    }
    i += st.len;
    return c;
}

// Start of the code point that ends just before `end` (a stray byte counts alone).
inline std::size_t prev_start(std::string_view s, std::size_t end) {
    std::size_t k = end - 1;
    // A sequence has at most four bytes, so the walk back over continuation bytes stops there.
    // Needs end > 0.
    std::size_t lim = end >= 4 ? end - 4 : 0;
    while (k > lim && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    // Decoding forward again confirms the guess: the sequence must be well-formed and finish
    // exactly at `end`. With "a" followed by a stray 80, the walk reaches "a", but decoding stops
    // one byte short of `end`, so the 80 is returned alone.
    if (next_cp(s, j) >= 0 && j == end) return k;
    return end - 1;
}

// The test for -1 must come first: cast to char32_t it would become a huge value and be looked up
// as a character.
inline bool space_at(int32_t c) { return c >= 0 && is_space(static_cast<char32_t>(c)); }

std::string from_unicode(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// ICU counts lengths in int32_t, so the text must stay below 2^31 bytes. Ill-formed input turns
// into U+FFFD here, which is why the case functions do not preserve it.
icu::UnicodeString to_unicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// `width` is a minimum, padded with zeros: hex(10, 2) gives "0a". The buffer has room for 15
// digits; the callers pass bytes or code points, which need at most 8.
std::string hex(unsigned long v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*lx", width, v);
    return buf;
}

}  // namespace

// ---- Characters -------------------------------------------------------------------------------

bool is_space(char32_t c) {
    // ASCII is settled without ICU. 1C..1F belong here as well, although 1F is white space without
    // being a line break.
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    const auto u = static_cast<UChar32>(c);
    if (u_charType(u) == U_SPACE_SEPARATOR) return true;
    // The general category alone would miss U+0085, a control character, and U+2028 and U+2029,
    // which have categories of their own; their bidirectional classes bring them in.
    const auto dir = u_charDirection(u);
    return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

bool is_line_break(char32_t c) {
    switch (c) {
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

bool is_printable(char32_t c) {
    // The plain space has to be accepted before the switch, because its category is rejected there
    // along with the other space separators.
    if (c == ' ') return true;
    if (c > 0x10FFFF) return false;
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

int digit_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    // The remaining ASCII characters leave early. The category test below is needed because
    // u_charDigitValue alone may also give values to characters outside category Nd.
    if (c < 0x80 || c > 0x10FFFF) return -1;
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
    return u_charDigitValue(static_cast<UChar32>(c));
}

bool is_alnum(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c > 0x10FFFF) return false;
    // The mask has one bit per general category, so a single AND tests all letter and number
    // categories. Combining marks are in neither group and give false.
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// ---- White space and lines --------------------------------------------------------------------

std::string_view lstrip_view(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        if (!space_at(next_cp(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

// Works backwards one code point at a time, because a multi-byte space such as U+00A0 (C2 A0) must
// be removed whole. prev_start returns a position below `end`, so the loop ends.
std::string_view rstrip_view(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t k = prev_start(s, end);
        std::size_t j = k;
        if (!space_at(next_cp(s, j))) break;
        end = k;
    }
    return s.substr(0, end);
}

std::string_view strip_view(std::string_view s) { return rstrip_view(lstrip_view(s)); }
std::string strip(std::string_view s) { return std::string(strip_view(s)); }
std::string lstrip(std::string_view s) { return std::string(lstrip_view(s)); }
std::string rstrip(std::string_view s) { return std::string(rstrip_view(s)); }
bool is_blank(std::string_view s) { return lstrip_view(s).empty(); }

std::vector<std::string> split_space(std::string_view s) {
    std::vector<std::string> out;
    std::u32string word;
    for (char32_t c : to_u32(s)) {
        if (is_space(c)) {
            // Empty words are dropped, so leading, trailing and repeated white space produce no
            // entries.
            if (!word.empty()) out.push_back(to_utf8(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) out.push_back(to_utf8(word));
    return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
    std::vector<std::string> lines;
    std::size_t start = 0, i = 0;
    while (i < s.size()) {
        // `at` marks where the break begins and `i` where it ends, which is the only difference
        // between the two forms of a line. For "a\r\nb", `at` is 1 and `i` becomes 3, giving "a"
        // or "a\r\n", and "b" is added after the loop.
        std::size_t at = i;
        int32_t c = next_cp(s, i);
        if (c < 0 || !is_line_break(static_cast<char32_t>(c))) continue;
        if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
        lines.emplace_back(s.substr(start, (keepends ? i : at) - start));
        start = i;
    }
    if (start < s.size()) lines.emplace_back(s.substr(start));
    return lines;
}

// Going byte by byte is enough, since CR and LF never occur inside a multi-byte UTF-8 sequence.
// Each CR yields one LF and swallows at most one LF after it: "\r\r\n" becomes "\n\n".
std::string fold_newlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Expects bare "\n" line ends: existing CRs are not looked at, so "\r\n" would come out as
// "\r\r\n". Text of mixed origin goes through fold_newlines first.
std::string with_crlf(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 16);
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// ---- Case -------------------------------------------------------------------------------------

std::string lower(std::string_view s) {
    auto u = to_unicode(s);
    // The root locale keeps the result independent of the process's default locale; under a
    // Turkish one, "I" would become a dotless i. The byte length may change in any of the three
    // case functions.
    u.toLower(icu::Locale::getRoot());
    return from_unicode(u);
}

std::string upper(std::string_view s) {
    auto u = to_unicode(s);
    u.toUpper(icu::Locale::getRoot());
    return from_unicode(u);
}

std::string casefold(std::string_view s) {
    auto u = to_unicode(s);
    u.foldCase(U_FOLD_CASE_DEFAULT);
    return from_unicode(u);
}

// ---- UTF-8 ------------------------------------------------------------------------------------

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        Step st = utf8_step(p + i, bytes.size() - i);
        if (st.reason) return false;
        i += st.len;
    }
    return true;
}

std::string decode_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        Step st = utf8_step(p + i, bytes.size() - i);
        if (st.reason) {
            std::string msg = "'utf-8' codec can't decode ";
            // Positions are zero-based byte offsets, and the range includes its last byte. "a"
            // followed by E2 82 reports "bytes in position 1-2: unexpected end of data". Only the
            // first ill-formed range is reported.
            if (st.len == 1) {
                msg += "byte 0x" + hex(p[i], 2) + " in position " + std::to_string(i);
            } else {
                msg += "bytes in position " + std::to_string(i) + "-" + std::to_string(i + st.len - 1);
            }
            throw DecodeError(msg + ": " + st.reason);
        }
        i += st.len;
    }
    return std::string(bytes);
}

// Skips the whole ill-formed range for one U+FFFD, unlike to_u32, which goes through next_cp and
// emits one per byte. E2 82 at the end gives one replacement here and two there.
std::string decode_utf8_replace(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        Step st = utf8_step(p + i, bytes.size() - i);
        if (st.reason)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.substr(i, st.len));
        i += st.len;
    }
    return out;
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        int32_t c = next_cp(s, i);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

// Surrogates and values past U+10FFFF are replaced by U+FFFD, so the output is well-formed for
// every input. The lead byte holds the top bits and each later byte six more: U+00E9 becomes C3
// (C0 | 3) and A9 (80 | 29).
std::string to_utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        if (c >= 0xD800 && c <= 0xDFFF) return "\xEF\xBF\xBD";
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        return "\xEF\xBF\xBD";
    }
    return out;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) out += to_utf8(c);
    return out;
}

// ---- Text forms of values ---------------------------------------------------------------------

std::string int_text(long long v) { return std::to_string(v); }
std::string int_text(unsigned long long v) { return std::to_string(v); }
std::string bool_text(bool v) { return v ? "True" : "False"; }

std::string real_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same value.
    // Only the digits and exponent are taken from it; the layout is rebuilt below.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    // sci: [-]d[.ddd]e(+|-)dd
    std::string out;
    std::size_t i = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        i = 1;
    }
    std::size_t epos = sci.find('e');
    std::string digits;
    for (std::size_t k = i; k < epos; ++k)
        if (sci[k] != '.') digits.push_back(sci[k]);
    int exp = 0;
    // from_chars accepts a minus but no plus for integers, so a plus is stepped over and a minus
    // is left in place.
    std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    const int decpt = exp + 1;  // value = 0.digits * 10^decpt
    const int n = static_cast<int>(digits.size());
    // 0.0001 has exponent -4, so decpt is -3 and it stays fixed; 0.00001 has decpt -4 and becomes
    // "1e-05". At the upper end 1e15 has decpt 16 and stays fixed, while 1e16 has 17 and becomes
    // "1e+16".
    if (decpt > -4 && decpt <= 16) {
        // The three cases place the point before, after or within the digits. 0.05 has digits "5"
        // and decpt -1, giving "0." + "0" + "5"; 1500 has "15" and decpt 4, giving "15" + "00" +
        // ".0"; 12.5 has "125" and decpt 2, giving "12" + "." + "5".
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (decpt >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(decpt - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(decpt));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(decpt));
        }
        return out;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    std::string e = std::to_string(exp < 0 ? -exp : exp);
    if (e.size() < 2) e.insert(0, "0");
    out += e;
    return out;
}

std::string quoted(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Text with both kinds of quote falls back to single quotes, and the single quotes inside are
    // then escaped; the double quotes stand as they are.
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        int32_t c = next_cp(text, i);
        // A byte that is not part of well-formed UTF-8 is shown by its own value, so the message
        // stays valid text whatever it quotes.
        if (c < 0) {
            out += "\\x" + hex(static_cast<unsigned char>(text[at]), 2);
            continue;
        }
        if (c == q || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x" + hex(static_cast<unsigned long>(c), 2);
        } else if (c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (is_printable(static_cast<char32_t>(c))) {
            // Copies the original bytes of the character from `at` to `i`, so nothing is encoded
            // again.
            out.append(text.substr(at, i - at));
        } else if (c < 0x100) {
            out += "\\x" + hex(static_cast<unsigned long>(c), 2);
        } else if (c < 0x10000) {
            out += "\\u" + hex(static_cast<unsigned long>(c), 4);
        } else {
            out += "\\U" + hex(static_cast<unsigned long>(c), 8);
        }
    }
    out.push_back(q);
    return out;
}

// ---- Lenient number parsing -------------------------------------------------------------------

namespace {

// The text with white space removed at both ends and every digit of any script made ASCII;
// nullopt when anything else outside ASCII remains (no number can hold it).
std::optional<std::string> ascii_number_text(std::string_view s) {
    std::string_view body = strip_view(s);
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        int32_t c = next_cp(body, i);
        if (c < 0) return std::nullopt;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        int d = digit_value(static_cast<char32_t>(c));
        if (d < 0) return std::nullopt;
        out.push_back(static_cast<char>('0' + d));
    }
    return out;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between two digits, starting at i; appends the digits to `out`.
// Returns false on a misplaced underscore; leaves i after the run (possibly unchanged when empty).
bool digit_run(const std::string& s, std::size_t& i, std::string& out) {
    std::size_t start = i;
    while (i < s.size()) {
        if (is_digit(s[i])) {
            out.push_back(s[i++]);
        } else if (s[i] == '_') {
            // An underscore needs a digit on each side within this run: "1_000" appends "1000",
            // while "_1", "1_" and "1__0" fail. An empty run still returns true, so callers that
            // need digits check `out` themselves.
            if (i == start || !is_digit(s[i - 1]) || i + 1 >= s.size() || !is_digit(s[i + 1])) return false;
            ++i;
        } else {
            break;
        }
    }
    return true;
}

// Only `a` is lowered, and only for ASCII letters, so `b` must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<long long> parse_int(std::string_view s, int* overflow) {
    if (overflow) *overflow = 0;
    auto text = ascii_number_text(s);
    if (!text || text->empty()) return std::nullopt;
    const std::string& t = *text;
    std::size_t i = 0;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        i = 1;
    }
    std::string digits;
    // digit_run stops quietly at the first other character, so the check that everything was
    // consumed is what rejects "4.0" or "12a".
    if (!digit_run(t, i, digits) || digits.empty() || i != t.size()) return std::nullopt;
    unsigned long long mag = 0;
    bool big = false;
    // The negative side reaches one further than the positive, so the limit depends on the sign.
    const unsigned long long limit =
        neg ? static_cast<unsigned long long>(LLONG_MAX) + 1ULL : static_cast<unsigned long long>(LLONG_MAX);
    for (char d : digits) {
        unsigned v = static_cast<unsigned>(d - '0');
        if (big) continue;
        // Tests mag * 10 + v > limit without computing a product that could overflow. With mag
        // 922337203685477580, a last digit 7 still fits the positive limit; 8 fits only the
        // negative one. Once `big` is set, the remaining digits change nothing.
        if (mag > (limit - v) / 10) {
            big = true;
            continue;
        }
        mag = mag * 10 + v;
    }
    if (big) {
        if (overflow) *overflow = neg ? -1 : 1;
        return neg ? LLONG_MIN : LLONG_MAX;
    }
    // The magnitude of LLONG_MIN has no positive long long, so it cannot be cast and then negated
    // like the others.
    if (neg) return mag == limit ? LLONG_MIN : -static_cast<long long>(mag);
    return static_cast<long long>(mag);
}

std::optional<double> parse_real(std::string_view s) {
    auto text = ascii_number_text(s);
    if (!text || text->empty()) return std::nullopt;
    const std::string& t = *text;
    std::size_t i = 0;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        i = 1;
    }
    // The sign is kept apart from here on, since from_chars takes no leading plus; the magnitude
    // is parsed and the sign applied at the end, which also makes "-0" a negative zero.
    std::string_view rest(t.data() + i, t.size() - i);
    if (iequals(rest, "inf") || iequals(rest, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
    if (iequals(rest, "nan")) return neg ? -std::nan("") : std::nan("");

    std::string intpart, frac, expdigits;
    if (!digit_run(t, i, intpart)) return std::nullopt;
    bool point = false;
    if (i < t.size() && t[i] == '.') {
        point = true;
        ++i;
        if (i < t.size() && t[i] == '_') return std::nullopt;
        if (!digit_run(t, i, frac)) return std::nullopt;
    }
    // Either side of the point may be empty, but not both: "." and ".e5" are unreadable.
    if (intpart.empty() && frac.empty()) return std::nullopt;
    bool expneg = false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
            expneg = t[i] == '-';
            ++i;
        }
        if (!digit_run(t, i, expdigits) || expdigits.empty()) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;

    // Rebuilt without underscores or a plus sign, in the form from_chars reads: "+1_0.5E+3"
    // becomes "10.5e3".
    std::string clean = intpart;
    if (point) clean += "." + frac;
    if (!expdigits.empty()) clean += std::string(expneg ? "e-" : "e") + expdigits;
    double v = 0.0;
    auto res = std::from_chars(clean.data(), clean.data() + clean.size(), v, std::chars_format::general);
    // from_chars leaves `v` unchanged here and does not tell too large from too small, so the side
    // is worked out from the text.
    if (res.ec == std::errc::result_out_of_range) {
        // Decide the side by the decimal exponent of the leading digit.
        long long e = 0;
        for (char d : expdigits) {
            e = e * 10 + (d - '0');
            // Stopping early keeps `e` from overflowing on a very long exponent; its size already
            // decides the side for text of ordinary length.
            if (e > 1000000000LL) break;
        }
        if (expneg) e = -e;
        // `lead` is the power of ten of the first nonzero digit. "1e400" has lead 0 and e 400, so
        // infinity; "0.001e-400" has lead -3 and e -400, so zero. Text with only zero digits is
        // zero whatever its exponent.
        std::size_t nz = intpart.find_first_not_of('0');
        long long lead;
        if (nz != std::string::npos) {
            lead = static_cast<long long>(intpart.size() - nz) - 1;
        } else {
            std::size_t fz = frac.find_first_not_of('0');
            if (fz == std::string::npos) return neg ? -0.0 : 0.0;
            lead = -static_cast<long long>(fz) - 1;
        }
        v = (lead + e > 0) ? HUGE_VAL : 0.0;
    } else if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

// Only unreadable text throws. A number out of range comes back saturated from parse_int with no
// sign of it, so a caller that must know calls parse_int with `overflow`. The message quotes the
// text as given, untrimmed.
long long to_int(std::string_view s) {
    auto v = parse_int(s);
    if (!v) throw ValueError("invalid literal for int() with base 10: " + quoted(s));
    return *v;
}

double to_real(std::string_view s) {
    auto v = parse_real(s);
    if (!v) throw ValueError("could not convert string to float: " + quoted(s));
    return *v;
}

// ---- Rounding ---------------------------------------------------------------------------------

double round_half_even(double x) {
    if (!std::isfinite(x)) return x;
    // floor rounds downwards, so `diff` is never negative for negative x either: -2.5 gives f -3
    // and diff 0.5, and as -3 is odd the result is -2.
    double f = std::floor(x);
    double diff = x - f;
    double r;
    if (diff < 0.5)
        r = f;
    else if (diff > 0.5)
        r = f + 1.0;
    else
        r = std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
    // Restores the sign when the result is zero: -0.5 reaches here as 0.0 and must leave as -0.0.
    return std::copysign(r, x);
}

double round_half_even(double x, int ndigits) {
    if (!std::isfinite(x) || x == 0.0) return x;
    if (ndigits > 1100) return x;
    if (ndigits < -320) return std::copysign(0.0, x);
    // The exact decimal expansion of x (every double has one of at most 1074 fraction digits),
    // rounded by hand at the wanted place.
    static thread_local char buf[1600];
    // 1074 fraction digits hold any double exactly, so to_chars does no rounding of its own that
    // could hide or create a tie. The longest output is 309 digits, a point and 1074 more, which
    // fits the buffer.
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::fixed, 1074);
    std::string_view exact(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t dot = exact.find('.');
    std::string digits(exact.substr(0, dot));
    const long long int_len = static_cast<long long>(digits.size());
    digits += exact.substr(dot + 1);
    // Keep `keep` leading digits (value = digits * 10^-(len - int_len)).
    long long keep = int_len + ndigits;
    std::string kept;
    bool round_up = false;
    // The wanted place lies more than one position above the first digit, so the value is under
    // half of it: 7 rounded to hundreds has keep -1. `kept` stays empty and the result is a signed
    // zero.
    if (keep < 0) {
        round_up = false;
    } else {
        kept = digits.substr(0, static_cast<std::size_t>(std::min<long long>(keep, digits.size())));
        if (keep < static_cast<long long>(digits.size())) {
            char next = digits[static_cast<std::size_t>(keep)];
            bool rest_nonzero = digits.find_first_not_of('0', static_cast<std::size_t>(keep) + 1) != std::string::npos;
            // 2.675 is stored slightly lower, so its digits run 2674999...; for two places `kept`
            // is "267", the next digit is 4, and it stays. 0.125 is an exact tie after "012",
            // whose last digit is even, so it stays too. With nothing kept, a tie counts as even:
            // 50 to hundreds gives 0.
            if (next > '5' || (next == '5' && rest_nonzero))
                round_up = true;
            else if (next == '5')
                round_up = !kept.empty() && ((kept.back() - '0') % 2 == 1);
        }
    }
    if (round_up) {
        // Carries by hand: trailing nines become zeros and the digit before them goes up. 9.99 to
        // one place keeps "99", which becomes "100" and reads as 100e-1, that is 10.
        long long k = static_cast<long long>(kept.size()) - 1;
        while (k >= 0 && kept[static_cast<std::size_t>(k)] == '9') kept[static_cast<std::size_t>(k--)] = '0';
        if (k >= 0)
            ++kept[static_cast<std::size_t>(k)];
        else
            kept.insert(0, "1");  // 9...9 became 10...0: one more digit in front, same scale
    }
    if (kept.empty() || kept.find_first_not_of('0') == std::string::npos) return std::copysign(0.0, x);
    // kept holds the digits down to 10^-ndigits.
    std::string text = kept + "e" + std::to_string(-ndigits);
    double v = 0.0;
    auto back = std::from_chars(text.data(), text.data() + text.size(), v);
    // Rounding up can pass the largest double: 1.7e308 with ndigits -308 becomes 2e308.
    if (back.ec == std::errc::result_out_of_range || std::isinf(v))
        throw ValueError("rounded value too large to represent");
    return std::copysign(v, x);
}

long long round_to_int(double x) {
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
    double r = round_half_even(x);
    // Both bounds are powers of two and so exact as doubles, which LLONG_MAX is not. The upper one
    // is excluded and the lower one allowed. The check must precede the cast, whose behaviour is
    // undefined out of range.
    if (r >= 9223372036854775808.0 || r < -9223372036854775808.0)
        throw ValueError("rounded value outside the integer range");
    return static_cast<long long>(r);
}

}  // namespace orvane::text_forms
