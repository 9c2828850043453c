// Lookup side of the text catalogue: key choice, plural forms, placeholders, HTML form and export.
#include "orvane/text/text.hpp"

#include <cmath>
#include <cstdio>

#include "orvane/platform/quoting.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/text/detail/store.hpp"
#include "orvane/text/sources.hpp"

namespace orvane::text {

namespace {

// Searches from the back, so when a name is given twice the later field wins. The pointer leads
// into `fields` and is good only as long as the caller's fields are.
const FieldValue* find_field(const Fields& fields, std::string_view name) {
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        if (it->first == name) return &it->second;
    return nullptr;
}

// Looks up by view without building a string, which the map's transparent hash and comparison
// allow. The result points into `texts`.
const std::string* find_text(const detail::Texts& texts, std::string_view key) {
    auto it = texts.values.find(key);
    return it == texts.values.end() ? nullptr : &it->second;
}

// The catalogue text chosen for a key before filling, or nothing. The snapshot keeps it alive.
const std::string* raw(const detail::Texts& texts, std::string_view key, const Fields& fields) {
    // An exact key wins over a plural family, so a key with its own text never looks at `count`.
    if (auto* exact = find_text(texts, key)) return exact;
    const std::string family = std::string(key) + ".";
    // The "other" form is what marks a family: a key that has only a "one" form is reported as
    // missing.
    if (auto* other = find_text(texts, family + "other")) {
        const FieldValue* count = find_field(fields, "count");
        if (!count) {
            detail::missing("variable count for plural " + std::string(key));
            return other;
        }
        // For key "files" and count 1 this tries "files.one"; a family without that form falls
        // back to "files.other".
        if (auto* form = find_text(texts, family + plural_form(*count))) return form;
        return other;
    }
    detail::missing("key " + std::string(key));
    return nullptr;
}

// Plain ASCII ranges, independent of the locale; bytes of multi-byte UTF-8 characters never match.
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

std::string html_escape(std::string_view s) {
    return platform::markup_escaped(s, {"&amp;", "&lt;", "&gt;", "&#34;", "&#39;", ""});
}

// A JSON string whose "<", ">" and "&" are written as escapes too, so it may stand in a <script>.
void json_string(std::string& out, std::string_view s) {
    out += '"';
    // Holds the longest escape: backslash, "u", four hex digits and the closing NUL make 7 bytes.
    char buf[8];
    for (char ch : s) {
        // Unsigned, so UTF-8 bytes from 0x80 up do not turn negative and pass for control
        // characters below; they are copied unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                if (c < 0x20) {
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string FieldValue::text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>)
                return v;
            else if constexpr (std::is_same_v<V, bool>)
                return v ? "True" : "False";
            else if constexpr (std::is_same_v<V, double>)
                return text_forms::real_text(v);
            else
                return std::to_string(v);
        },
        v_);
}

// Compares by numeric value, whatever type the field has: 1, 1.0 and true give "one", while 0, -1,
// NaN and text that does not parse as a number give "other".
std::string plural_form(const FieldValue& count, std::string_view /*lang*/) {
    // English has one form for exactly 1 and another for everything else.
    std::optional<double> n = std::visit(
        [](const auto& v) -> std::optional<double> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>)
                return text_forms::parse_real(v);
            else
                return static_cast<double>(v);
        },
        count.value());
    return n && *n == 1.0 ? "one" : "other";
}

// Works in one pass from left to right and never rescans what it inserted, so a value containing
// "{x}" appears literally. `escape` is applied to field values only, not to the template; `key`
// serves only for the report of a missing field.
std::string fill(std::string_view tmpl, const Fields& fields, std::string_view key, const Escape& escape) {
    std::string out;
    out.reserve(tmpl.size() + 16);
    for (std::size_t i = 0; i < tmpl.size();) {
        char c = tmpl[i];
        // Doubled braces are tested before placeholders, so "{{name}}" comes out as "{name}" and
        // is not filled.
        if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
            out += '{';
            i += 2;
            continue;
        }
        if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
            out += '}';
            i += 2;
            continue;
        }
        if (c == '{' && i + 1 < tmpl.size() && name_start(tmpl[i + 1])) {
            std::size_t j = i + 2;
            while (j < tmpl.size() && name_char(tmpl[j])) ++j;
            // Without a closing brace right after the name, as in "{a-b}" or "{a", this is no
            // placeholder: the brace is copied below and scanning goes on just behind it.
            if (j < tmpl.size() && tmpl[j] == '}') {
                std::string_view name = tmpl.substr(i + 1, j - i - 1);
                if (const FieldValue* v = find_field(fields, name)) {
                    out += escape ? escape(v->text()) : v->text();
                } else {
                    detail::missing("variable " + std::string(name) + " in " + std::string(key));
                    // Reached only outside strict mode, as missing() throws there; the placeholder
                    // stays in the text, braces included.
                    out.append(tmpl.substr(i, j + 1 - i));
                }
                i = j + 1;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

std::string t(std::string_view key, const Fields& fields) {
    auto snap = detail::ensured();  // one snapshot answers every step of the choice
    // `text` points into the maps of `snap`, which must therefore stay in scope until the result
    // is built, even if a reload publishes new maps meanwhile.
    const std::string* text = raw(*snap->texts, key, fields);
    if (!text) return std::string(key);
    // A lone "}" also rules out the shortcut, because fill() has to reduce "}}" to "}".
    if (text->find_first_of("{}") == std::string::npos) return *text;
    return fill(*text, fields, key);
}

// The catalogue text itself goes out as markup, unescaped; only the field values, and the key when
// it stands in for a missing text, are escaped.
Markup t_html(std::string_view key, const Fields& fields) {
    auto snap = detail::ensured();
    const std::string* text = raw(*snap->texts, key, fields);
    if (!text) return Markup(html_escape(key));
    return Markup(fill(*text, fields, key, [](std::string_view v) { return html_escape(v); }));
}

std::map<std::string, Entry> entries() { return detail::ensured()->texts->entries; }

// Exports the texts as stored: plural forms appear under their full keys and placeholders stay
// unfilled, so choosing and filling are left to the reader of the JSON.
std::string app_catalog_json() {
    auto snap = detail::ensured();
    const detail::Texts& texts = *snap->texts;
    std::string out = "{\"lang\":";
    json_string(out, SOURCE_LANG);
    out += ",\"text\":{";
    bool first = true;
    for (const auto& [key, surface] : texts.surface) {  // sorted by key: byte order is code-point order
        if (surface != BROWSER_SURFACES[0] && surface != BROWSER_SURFACES[1]) continue;
        auto value = texts.values.find(key);
        if (value == texts.values.end()) continue;
        // The flag changes only when an entry is written, so skipped surfaces leave no stray
        // comma.
        if (!first) out += ',';
        first = false;
        json_string(out, key);
        out += ':';
        json_string(out, value->second);
    }
    out += "}}";
    return out;
}

}  // namespace orvane::text
