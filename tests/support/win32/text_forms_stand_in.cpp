// The Windows test build has no ICU: plain forms of the text functions that the modules under test reach.
// White space, case and line breaks are ASCII's here; UTF-8 passes through unchanged and is decoded for the
// code-point forms. The tests rely on nothing where these forms and the real ones disagree.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/text_forms.hpp"

namespace orvane::text_forms {

namespace {
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

// The bound is tested before the cast: U+0120 cut down to a char would be 0x20 and pass for a
// space.
bool is_space(char32_t c) { return c < 0x80 && ascii_space(static_cast<char>(c)); }
bool is_line_break(char32_t c) { return c == '\n' || c == '\r'; }

// Returns a view into the caller's buffer, so the result must not outlive the text it was cut
// from.
std::string_view lstrip_view(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    return s;
}
std::string_view rstrip_view(std::string_view s) {
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}
std::string_view strip_view(std::string_view s) { return rstrip_view(lstrip_view(s)); }
std::string strip(std::string_view s) { return std::string(strip_view(s)); }
std::string lstrip(std::string_view s) { return std::string(lstrip_view(s)); }
std::string rstrip(std::string_view s) { return std::string(rstrip_view(s)); }
bool is_blank(std::string_view s) { return strip_view(s).empty(); }

// Runs of white space separate words and never yield empty ones: "  a \t b " gives "a" and "b",
// and blank text gives an empty list.
std::vector<std::string> split_space(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && ascii_space(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !ascii_space(s[i])) ++i;
        // After trailing white space i equals start at the end of the text; without the test an
        // empty word would be added.
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

std::string fold_newlines(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            // The line feed of a CRLF pair is skipped because its '\n' is already written:
            // "a\r\n\rb" becomes "a\n\nb".
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length, tested from the highest range down. A stray continuation
        // byte such as 0xA9 counts as one byte and keeps its value.
        const int n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
        // 0xE9. The size test ends a sequence that is cut off by the end of the text.
        for (int k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::string to_utf8(char32_t c) {
    std::string out;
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
    return out;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) out += to_utf8(c);
    return out;
}

std::string int_text(long long v) { return std::to_string(v); }
std::string int_text(unsigned long long v) { return std::to_string(v); }
std::string bool_text(bool v) { return v ? "True" : "False"; }

// `overflow`, which may be null, tells the two kinds of nullopt apart: 1 or -1 for a number beyond
// long long, by its sign, and 0 for text that is no number.
std::optional<long long> parse_int(std::string_view s, int* overflow) {
    if (overflow) *overflow = 0;
    const std::string t = strip(s);
    if (t.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        const long long v = std::stoll(t, &used, 10);
        // stoll stops at the first character it cannot use, so "12x" gives used = 2 against a size
        // of 3 and is refused.
        if (used != t.size()) return std::nullopt;
        return v;
    } catch (const std::out_of_range&) {
        if (overflow) *overflow = t.front() == '-' ? -1 : 1;
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string casefold(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lower(std::string_view s) { return casefold(s); }

// Only '\n' ends a line, so a '\r' stays in its line. "a\n\nb\n" gives "a", "" and "b": an empty
// line counts, but nothing is added after a final line feed.
std::vector<std::string> splitlines(std::string_view s, bool keepends) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n') continue;
        out.emplace_back(s.substr(start, (keepends ? i + 1 : i) - start));
        start = i + 1;
    }
    if (start < s.size()) out.emplace_back(s.substr(start));
    return out;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

bool is_valid_utf8(std::string_view) { return true; }

std::string decode_utf8(std::string_view bytes) { return std::string(bytes); }

std::string decode_utf8_replace(std::string_view bytes) { return std::string(bytes); }

// Expects bare line feeds, as fold_newlines leaves them.
std::string with_crlf(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Throws where parse_int returns nullopt: stoll itself for empty text or overflow, the size test
// for trailing characters.
long long to_int(std::string_view s) {
    const std::string t = strip(s);
    std::size_t used = 0;
    const long long v = std::stoll(t, &used, 10);
    if (used != t.size()) throw std::invalid_argument("not a number: " + t);
    return v;
}

std::string real_text(double v) { return std::to_string(v); }

std::optional<double> parse_real(std::string_view s) {
    try {
        return std::stod(std::string(s));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace orvane::text_forms
