/*
 * Turns values into the text of a target syntax, string in and string out, with no state kept
 * between calls. The work is layered: next_code_point decodes for xml_text_ok and ps_literal,
 * markup_escaped serves the XML functions, and unit_value runs first inside unit_word and
 * desktop_exec_word. A value that a syntax refuses ends in a ValueError before any text is
 * returned, so a caller never gets half a result.
 */
#include "orvane/platform/quoting.hpp"

#include <algorithm>

#include "orvane/errors.hpp"

namespace orvane::platform {

namespace {

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// "50%" becomes "50%%"; text without a percent sign comes back unchanged.
std::string double_percent(std::string_view s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// The code point at s[i] (UTF-8), advancing i; a byte that does not start a well-formed sequence
// (stray continuation, truncated, overlong, surrogate or past U+10FFFF) is taken alone, as INVALID.
constexpr char32_t INVALID = 0x110000;
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14,
    // so 3; 0xF0 >> 3 is 30, so 4. A continuation byte such as 0x80 matches none and gives 0.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return INVALID;
    }
    // Keeps the payload bits of the lead byte, then takes 6 more from each continuation byte. E2
    // 80 99: 0xE2 & 0x0F is 2, then 0x80, then 0x2019.
    char32_t cp = len == 1 ? b : (b & (0xFF >> (len + 1)));
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 2) {
            // Steps over the lead byte alone, so the byte that broke the sequence is read again by
            // itself. In E2 27 the quote is still seen as a quote, which ps_literal depends on.
            ++i;
            return INVALID;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by len: the smallest code point that needs that many bytes. C0 80 decodes to 0,
    // below 0x80, and is refused, so a result of 0 means a real NUL byte.
    static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        ++i;
        return INVALID;
    }
    i += len;
    return cp;
}

// INVALID lies just past 0x10FFFF, outside all these ranges, so malformed UTF-8 fails here without
// a test of its own.
bool xml_char(char32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

std::string markup_escaped(std::string_view text, const MarkupEntities& entities) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    auto put = [&out](char c, std::string_view entity) {
        if (entity.empty())
            out += c;
        else
            out += entity;
    };
    // The characters replaced are ASCII, so a byte never stands inside a longer UTF-8 sequence.
    for (char c : text) {
        // One pass over the source text, so the "&" of an inserted entity is not escaped again:
        // "<" gives "&lt;", not "&amp;lt;".
        switch (c) {
            case '&':
                put(c, entities.amp);
                break;
            case '<':
                put(c, entities.lt);
                break;
            case '>':
                put(c, entities.gt);
                break;
            case '"':
                put(c, entities.quot);
                break;
            case '\'':
                put(c, entities.apos);
                break;
            case '\r':
                put(c, entities.cr);
                break;
            default:
                out += c;
        }
    }
    return out;
}

namespace {

std::string xml_escaped(std::string_view text, bool attribute) {
    // The check comes before the escaping because markup_escaped copies bytes it does not replace
    // without looking at them.
    if (!xml_text_ok(text)) throw ValueError("the value holds a character that XML cannot carry");
    // A raw CR would be folded away by any XML reader.
    return markup_escaped(text,
                          {"&amp;", "&lt;", "&gt;", attribute ? "&quot;" : "", attribute ? "&apos;" : "", "&#13;"});
}

}  // namespace

bool xml_text_ok(std::string_view utf8) {
    std::size_t i = 0;
    // next_code_point moves i by at least one byte, so the loop ends on malformed input too. Empty
    // text passes.
    while (i < utf8.size())
        if (!xml_char(next_code_point(utf8, i))) return false;
    return true;
}

void refuse_line_breaks(std::string_view value, std::string_view what) {
    for (unsigned char c : value)
        if (c == '\n' || c == '\r' || c == 0)
            throw ValueError(std::string(what) +
                             " holds a line break and cannot be written into a system file: " + std::string(value));
}

std::string shell_word(std::string_view word) {
    // Without the quotes an empty word would vanish from the command and shift the arguments after
    // it.
    if (word.empty()) return "''";
    const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
        // The ranges are ASCII, so a byte of a longer UTF-8 sequence sends the word to
        // shell_single.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(word);
    return shell_single(word);
}

std::string shell_join(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ' ';
        out += shell_word(words[i]);
    }
    return out;
}

// Nothing can be escaped inside single quotes, so the literal is closed, the quote written in
// double quotes, and the literal opened again: it's becomes 'it'"'"'s'.
std::string shell_single(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    return out + "'";
}

std::string shell_single_backslashed(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string windows_argument(std::string_view arg) {
    std::string out;
    const bool quote = arg.empty() || has_any(arg, " \t");
    if (quote) out += '"';
    // Backslashes are counted and held back, since how they are written depends on the character
    // that follows the run.
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            // Twice the run gives literal backslashes and one more escapes the quote: a\"b has a
            // run of 1, so 3 backslashes go before the quote.
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
            backslashes = 0;
        } else {
            out.append(backslashes, '\\');
            backslashes = 0;
            out += c;
        }
    }
    out.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) out += '"';
    return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string out;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) out += ' ';
        out += windows_argument(argv[i]);
    }
    return out;
}

std::string ps_literal(std::string_view text) {
    std::string out = "'";
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(text, i);
        if (cp == 0) throw ValueError("a PowerShell value cannot hold a NUL character");
        const std::string_view piece = text.substr(start, i - start);
        out.append(piece);
        // The same bytes go out a second time, so a curly quote is doubled as itself and not as
        // U+0027.
        if (cp == 0x27 || cp == 0x2018 || cp == 0x2019 || cp == 0x201A || cp == 0x201B) out.append(piece);
    }
    return out + "'";
}

std::string xml_text(std::string_view text) { return xml_escaped(text, false); }

std::string xml_attribute(std::string_view text) { return xml_escaped(text, true); }

std::string plist_string(std::string_view text) { return "<string>" + xml_text(text) + "</string>"; }

std::string toml_basic(std::string_view value, std::string_view what, std::string_view file) {
    std::string out = "\"";
    // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative and so count as
    // control characters below 0x20.
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            throw ValueError(std::string(what) + " holds a control character and cannot be written into " +
                             std::string(file));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A literal string has no escapes, so a single quote rules it out. A control character other than
// tab does too, and toml_basic then throws its usual message for it.
std::string toml_literal_or_basic(std::string_view value, std::string_view what, std::string_view file) {
    bool literal_ok = value.find('\'') == std::string_view::npos;
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) literal_ok = false;
    if (literal_ok) return "'" + std::string(value) + "'";
    return toml_basic(value, what, file);
}

std::string unit_value(std::string_view value, std::string_view what) {
    refuse_line_breaks(value, what);
    return double_percent(value);
}

std::string unit_word(std::string_view word, std::string_view what) {
    std::string v = unit_value(word, what);
    // Tested after the percent signs are doubled, which adds none of these characters: 50% x
    // becomes "50%% x" in quotes.
    if (!has_any(v, " \t\"'\\")) return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string desktop_exec_word(std::string_view word, std::string_view what) {
    const std::string s = unit_value(word, what);
    std::string out;
    // The set includes the four characters escaped below, so a word that needs a backslash escape
    // is also quoted.
    if (has_any(s, " \t\"'\\><~|&;$*?#()`")) {
        out = "\"";
        for (char c : s) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
            out += c;
        }
        out += "\"";
    } else {
        out = s;
    }
    // The value is a desktop-entry string too, whose own escape doubles every backslash.
    std::string escaped;
    // Must follow the quoting, as it also doubles the backslashes added there: a$b becomes "a\$b"
    // and then "a\\$b", and one backslash in the word ends as four.
    for (char c : out) {
        escaped += c;
        if (c == '\\') escaped += '\\';
    }
    return escaped;
}

}  // namespace orvane::platform
