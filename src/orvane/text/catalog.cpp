/*
 * Turns the text of one catalogue into entries and sections in a single forward pass. parse cuts
 * the text into lines, offers each stripped line to match_section and then to match_entry, and
 * throws CatalogError on a line that fits neither. Between lines it carries the current section,
 * which prefixes later names, and the pending comment lines, which attach to the next header or
 * entry. Quoted values go through unquote, while a triple-quoted block makes parse consume further
 * lines itself. plural_base stands apart and works on finished keys.
 */
#include "orvane/text/catalog.hpp"

#include <algorithm>
#include <map>

#include "orvane/text_forms.hpp"

namespace orvane::text {

namespace {

namespace forms = orvane::text_forms;

// Decodes the code point at `i` and moves past it; a byte that is not UTF-8 comes back as a value above
// U+10FFFF, which no character class holds.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    int len = b0 < 0x80                    ? 1
              : (b0 >= 0xC2 && b0 <= 0xDF) ? 2
              : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
              : (b0 >= 0xF0 && b0 <= 0xF4) ? 4
                                           : 0;
    // The length test comes first because substr would silently shorten a sequence cut off by the
    // end of the text. On failure only one byte is passed, so decoding resumes at the very next
    // one.
    if (len == 0 || i + len > s.size() || !forms::is_valid_utf8(s.substr(i, len))) {
        ++i;
        return 0x110000;
    }
    char32_t c = forms::to_u32(s.substr(i, len))[0];
    i += len;
    return c;
}

std::string_view strip(std::string_view s) { return forms::strip_view(s); }

// ASCII lower case only: a line such as "Title (tab) = x" matches neither form, so parse rejects
// it.
bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Skips Unicode white space from `i`.
void skip_space(std::string_view s, std::size_t& i) {
    while (i < s.size()) {
        std::size_t j = i;
        if (!forms::is_space(next_code_point(s, j))) return;
        i = j;
    }
}

// A dotted name of [a-z0-9_] parts joined by single dots, read greedily from `i`. Empty when none.
std::string_view dotted_name(std::string_view s, std::size_t& i) {
    std::size_t start = i, end = i;
    std::size_t j = i;
    while (true) {
        std::size_t part = j;
        while (j < s.size() && name_char(s[j])) ++j;
        if (j == part) break;  // a part needs at least one character
        end = j;
        if (j < s.size() && s[j] == '.')
            ++j;
        else
            break;
    }
    // Stops after the last complete part, so a trailing or doubled dot stays unread: "a.b." gives
    // "a.b" and leaves i on the final dot, where the caller's next check fails.
    i = end;
    return s.substr(start, end - start);
}

// "[ name ]" followed by nothing but white space.
std::optional<std::string> match_section(std::string_view s) {
    std::size_t i = 0;
    if (s.empty() || s[0] != '[') return std::nullopt;
    ++i;
    skip_space(s, i);
    auto name = dotted_name(s, i);
    if (name.empty()) return std::nullopt;
    skip_space(s, i);
    if (i >= s.size() || s[i] != ']') return std::nullopt;
    ++i;
    skip_space(s, i);
    if (i != s.size()) return std::nullopt;
    return std::string(name);
}

// rest points into the matched line, so that text must outlive the struct.
struct EntryLine {
    std::string name;
    std::string kind;
    std::string_view rest;  // everything after '=', not yet stripped
};

// "name ( kind ) = rest".
std::optional<EntryLine> match_entry(std::string_view s) {
    std::size_t i = 0;
    // The line must arrive stripped, as no leading white space is skipped here.
    auto name = dotted_name(s, i);
    if (name.empty()) return std::nullopt;
    skip_space(s, i);
    if (i >= s.size() || s[i] != '(') return std::nullopt;
    ++i;
    skip_space(s, i);
    std::size_t k = i;
    while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
    // Only the shape of the kind is checked here. parse compares it with KINDS, so an unknown kind
    // gets its own message instead of the general one.
    if (i == k) return std::nullopt;
    std::string_view kind = s.substr(k, i - k);
    skip_space(s, i);
    if (i >= s.size() || s[i] != ')') return std::nullopt;
    ++i;
    skip_space(s, i);
    if (i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    return EntryLine{std::string(name), std::string(kind), s.substr(i)};
}

std::string kinds_list() {
    std::string out;
    for (auto k : KINDS) {
        if (!out.empty()) out += ", ";
        out += k;
    }
    return out;
}

// Expects raw to hold at least two characters with a quote at each end, which parse checks before
// calling. A bare quote inside the value is copied as it stands.
std::string unquote(std::string_view raw, const std::string& where) {
    std::string_view body = raw.substr(1, raw.size() - 2);
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        if (body[i] != '\\') {
            out += body[i++];
            continue;
        }
        if (i + 1 >= body.size()) throw CatalogError(where + ": unknown escape \\ in a quoted value");
        char e = body[i + 1];
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            default: {
                // Decodes a whole character after the backslash, so the message does not cut a
                // multi-byte one in half.
                std::size_t j = i + 1;
                next_code_point(body, j);
                throw CatalogError(where + ": unknown escape \\" + std::string(body.substr(i + 1, j - i - 1)) +
                                   " in a quoted value");
            }
        }
        i += 2;
    }
    return out;
}

// Removes the carriage returns that CRLF line ends leave behind after the split at line feeds.
// Block content gets no other trimming, so its indentation survives.
std::string_view without_trailing_cr(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

ParsedFile parse(std::string_view text, std::string_view path) {
    std::vector<std::string_view> lines;
    // A text ending in a line feed yields one more, empty line, and an empty text yields a single
    // empty line. The views point into text.
    for (std::size_t start = 0;;) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }

    ParsedFile out;
    out.path = std::string(path);
    std::string section;
    std::vector<std::string> note;
    // Maps each full key to the line that defined it, for the duplicate message.
    std::map<std::string, int, std::less<>> defined;
    auto location = [&](std::size_t index) { return out.path + ":" + std::to_string(index + 1); };

    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string_view s = strip(without_trailing_cr(lines[n]));
        // A blank line detaches the comments above it, so a note must stand directly over its
        // header or entry.
        if (s.empty()) {
            note.clear();
            continue;
        }
        if (s[0] == '#') {
            note.emplace_back(strip(s.substr(1)));
            continue;
        }
        if (auto name = match_section(s)) {
            bool seen = std::any_of(out.sections.begin(), out.sections.end(),
                                    [&](const auto& sec) { return sec.first == *name; });
            if (seen) throw CatalogError(location(n) + ": section [" + *name + "] appears twice in this file");
            out.sections.emplace_back(*name, join_lines(note));
            note.clear();
            // The new name replaces the old one instead of nesting: after [a] and then [b], keys
            // start with "b.".
            section = *name;
            continue;
        }
        if (auto entry = match_entry(s)) {
            // Fixed before a block moves n forward, so errors about this entry name its first
            // line; line_index below is kept for the same reason.
            const std::string where = location(n);
            if (std::find(KINDS.begin(), KINDS.end(), entry->kind) == KINDS.end())
                throw CatalogError(where + ": unknown kind (" + entry->kind + "); one of " + kinds_list());
            std::string_view rest = strip(entry->rest);
            const std::size_t line_index = n;
            std::string value;
            // Must be tested before the quoted form, which would also accept these three
            // characters and read them as a value of one quote.
            if (rest == "\"\"\"") {
                std::vector<std::string> content;
                bool closed = false;
                // Inside a block, blank lines, # lines and headers are plain content; only a line
                // that strips to three quotes ends it. n stops on that closing line, and the outer
                // loop then steps past it.
                while (++n < lines.size()) {
                    std::string_view body = without_trailing_cr(lines[n]);
                    if (strip(body) == "\"\"\"") {
                        closed = true;
                        break;
                    }
                    content.emplace_back(body);
                }
                if (!closed) throw CatalogError(where + ": unclosed \"\"\" block");
                value = join_lines(content);
            } else if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
                value = unquote(rest, where);
            } else {
                value = std::string(rest);
            }
            // Duplicates are judged on the joined key, so b.c under [a] collides with c under
            // [a.b]: both are a.b.c.
            std::string key = section.empty() ? entry->name : section + "." + entry->name;
            if (auto it = defined.find(key); it != defined.end())
                throw CatalogError(where + ": " + key + " is already defined on line " + std::to_string(it->second));
            const int line_no = static_cast<int>(line_index + 1);
            defined.emplace(key, line_no);
            out.entries.push_back(Entry{key, entry->kind, std::move(value), out.path, line_no, join_lines(note)});
            note.clear();
            continue;
        }
        throw CatalogError(location(n) + ": expected '[section]' or 'name (kind) = value', got " + forms::quoted(s));
    }
    return out;
}

// Only the last part is compared with PLURAL_FORMS. "one" has no dot and ".one" has an empty base,
// so both give nothing.
std::optional<std::string> plural_base(std::string_view key) {
    auto dot = key.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    auto last = key.substr(dot + 1);
    if (std::find(PLURAL_FORMS.begin(), PLURAL_FORMS.end(), last) == PLURAL_FORMS.end()) return std::nullopt;
    return std::string(key.substr(0, dot));
}

}  // namespace orvane::text
