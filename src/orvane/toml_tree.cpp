/*
 * Turns TOML text into an ordered value tree and writes such values out again as text for
 * messages. A document is checked as UTF-8, has its line ends folded and its nesting counted by a
 * scan that builds nothing, and only then goes to toml++. The nodes that come back are copied
 * recursively, with keys sorted into source order and the depth checked again. A table holds a
 * vector of entries for order and a hash index of positions into that vector for lookup, so a
 * change to one must be matched in the other. The text form passes arrays and tables to the debug
 * form, which in turn sends scalars other than texts back to the text form.
 */
#include "orvane/toml_tree.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "orvane/errors.hpp"
#include "orvane/file_read.hpp"
#include "orvane/text_forms.hpp"

namespace orvane {

// ----------------------------------------------------------------------------------------------- table

TomlTable::TomlTable(std::initializer_list<Entry> entries) {
    // Going through set() keeps keys unique: a key listed twice keeps its first position and takes
    // its last value.
    for (const auto& e : entries) set(e.first, e.second);
}

bool TomlTable::contains(std::string_view key) const { return find(key) != nullptr; }

// The pointer leads into entries_, so a later set() that appends, or an erase(), can leave it
// dangling.
const TomlValue* TomlTable::find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

TomlValue* TomlTable::find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const TomlValue& TomlTable::at(std::string_view key) const {
    if (const auto* v = find(key)) return *v;
    throw KeyError(std::string(key));
}

void TomlTable::set(std::string key, TomlValue value) {
    if (auto* v = find(key)) {
        *v = std::move(value);
        return;
    }
    // The index is filled first, while `key` still holds its text; the next line moves it away.
    // entries_.size() before the append is exactly the position the new entry will get.
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
}

bool TomlTable::erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    // The position is copied out because erasing from the index invalidates `it`.
    const std::size_t at = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    // Entries behind the gap have moved down one place, so their stored positions must follow.
    // With a, b, c at 0, 1, 2, erasing b leaves c at 1. This makes an erase linear in the size of
    // the table.
    for (auto& [k, pos] : index_)
        if (pos > at) --pos;
    return true;
}

bool TomlTable::operator==(const TomlTable& other) const {
    if (size() != other.size()) return false;
    // Entries are looked up by key, so two tables with the same content in a different order are
    // equal. Checking one direction is enough: the sizes match and keys are unique, so the other
    // table has no room for an extra key.
    for (const auto& [k, v] : entries_) {
        const auto* o = other.find(k);
        if (!o || !(*o == v)) return false;
    }
    return true;
}

// ----------------------------------------------------------------------------------------------- value

namespace {
// Being [[noreturn]], this lets the as_ accessors end without a return statement after it.
[[noreturn]] void wrong_kind(TomlKind have, TomlKind want) {
    throw TypeError("expected a TOML " + std::string(toml_kind_name(want)) + ", got a " +
                    std::string(toml_kind_name(have)));
}
}  // namespace

const std::string& TomlValue::as_text() const {
    if (auto* p = if_text()) return *p;
    wrong_kind(kind(), TomlKind::text);
}
std::int64_t TomlValue::as_integer() const {
    if (auto* p = if_integer()) return *p;
    wrong_kind(kind(), TomlKind::integer);
}
// Nothing is converted between kinds: a value parsed from `1` is an integer and throws here, while
// `1.0` is accepted.
double TomlValue::as_real() const {
    if (auto* p = if_real()) return *p;
    wrong_kind(kind(), TomlKind::real);
}
bool TomlValue::as_flag() const {
    if (auto* p = if_flag()) return *p;
    wrong_kind(kind(), TomlKind::flag);
}
const TomlDateTime& TomlValue::as_datetime() const {
    if (auto* p = if_datetime()) return *p;
    wrong_kind(kind(), TomlKind::datetime);
}
const TomlArray& TomlValue::as_array() const {
    if (auto* p = if_array()) return *p;
    wrong_kind(kind(), TomlKind::array);
}
const TomlTable& TomlValue::as_table() const {
    if (auto* p = if_table()) return *p;
    wrong_kind(kind(), TomlKind::table);
}

// The variant compares the held alternative first and then the content. Arrays compare element by
// element in order, whereas nested tables use TomlTable's own comparison, which ignores order.
bool TomlValue::operator==(const TomlValue& other) const { return v_ == other.v_; }

std::string_view toml_kind_name(TomlKind kind) {
    switch (kind) {
        case TomlKind::text:
            return "text";
        case TomlKind::integer:
            return "integer";
        case TomlKind::real:
            return "real";
        case TomlKind::flag:
            return "flag";
        case TomlKind::datetime:
            return "date/time";
        case TomlKind::array:
            return "array";
        case TomlKind::table:
            return "table";
    }
    return "value";
}

// ----------------------------------------------------------------------------------------------- parse

namespace {

// Shared by the scan before parsing and the check during conversion, so both refusals read the
// same.
std::string nests_too_deep(std::size_t line) {
    return "keys, tables and values nest deeper than " + std::to_string(TOML_MAX_DEPTH) + " levels (at line " +
           std::to_string(line) + ")";
}

// A value `depth` levels below the document: the bound holds for the tree as built, whatever the scan
// before could not tell (a header part that an earlier [[header]] made an array of tables).
void check_depth(const toml::node& node, std::size_t depth) {
    // The limit itself is allowed: with a maximum of 128, a node at level 128 passes and one at
    // 129 throws.
    if (depth > TOML_MAX_DEPTH) throw ParseError(nests_too_deep(node.source().begin.line));
}

// Declared ahead because convert() and convert_table() call each other.
TomlValue convert(const toml::node& node, std::size_t depth);

TomlTable convert_table(const toml::table& tbl, std::size_t depth) {
    // Only pointers are collected and sorted; they lead into `tbl`, which has to outlive this
    // call.
    std::vector<std::pair<const toml::key*, const toml::node*>> items;
    items.reserve(tbl.size());
    for (auto&& [k, v] : tbl) items.emplace_back(&k, &v);
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        const auto& sa = a.first->source().begin;
        const auto& sb = b.first->source().begin;
        if (sa.line != sb.line) return sa.line < sb.line;
        return sa.column < sb.column;
    });
    TomlTable out;
    for (const auto& [k, v] : items) {
        // The check comes before the descent, so the recursion stops at the limit. A table at
        // level `depth` has its values one level lower; the document itself is level 0.
        check_depth(*v, depth + 1);
        out.set(std::string(k->str()), convert(*v, depth + 1));
    }
    return out;
}

TomlDate to_date(const toml::date& d) { return {d.year, d.month, d.day}; }
TomlTime to_time(const toml::time& t) { return {t.hour, t.minute, t.second, t.nanosecond}; }

TomlValue convert(const toml::node& node, std::size_t depth) {
    switch (node.type()) {
        case toml::node_type::string:
            return TomlValue(std::string(*node.as_string()));
        case toml::node_type::integer:
            return TomlValue(static_cast<std::int64_t>(node.as_integer()->get()));
        case toml::node_type::floating_point:
            return TomlValue(node.as_floating_point()->get());
        case toml::node_type::boolean:
            return TomlValue(node.as_boolean()->get());
        case toml::node_type::date: {
            // Only the date is set. Which of the three optionals are filled is what tells the four
            // TOML date/time kinds apart.
            TomlDateTime dt;
            dt.date = to_date(node.as_date()->get());
            return TomlValue(dt);
        }
        case toml::node_type::time: {
            TomlDateTime dt;
            dt.time = to_time(node.as_time()->get());
            return TomlValue(dt);
        }
        case toml::node_type::date_time: {
            const auto& v = node.as_date_time()->get();
            TomlDateTime dt;
            dt.date = to_date(v.date);
            dt.time = to_time(v.time);
            // Kept as signed minutes: +05:30 becomes 330 and -07:00 becomes -420. A local
            // date-time leaves the field empty, which differs from an offset of 0.
            if (v.offset) dt.offset_minutes = v.offset->minutes;
            return TomlValue(dt);
        }
        case toml::node_type::array: {
            TomlArray arr;
            for (const auto& el : *node.as_array()) {
                // Elements sit one level below their array: in `a = [[1]]` the outer array is at
                // level 1, the inner one at 2 and the number at 3.
                check_depth(el, depth + 1);
                arr.push_back(convert(el, depth + 1));
            }
            return TomlValue(std::move(arr));
        }
        // The table's own level is passed on unchanged, since convert_table() adds the one for its
        // values.
        case toml::node_type::table:
            return TomlValue(convert_table(*node.as_table(), depth));
        default:
            break;
    }
    throw ParseError("unsupported TOML node");
}

}  // namespace

std::optional<std::size_t> toml_too_deep(std::string_view text, std::size_t max_depth) noexcept {
    // Counts the levels the tree will hold, summed across lines: the current table's depth from its header,
    // then each key's parts on top of its table, each array one level for its elements and each inline
    // table its keys' parts on top of its own level. Strings and comments are skipped whole, so a dot or
    // bracket inside them counts for nothing. Text the reader refuses may count anyhow: it is refused
    // at the same point by the reader, which never builds what stands after it.
    enum class At { key, key_part, key_after_part, key_after_dot, value, after_value };
    struct Open {
        bool array;
        std::size_t depth;  // the array's or inline table's own level
    };
    const std::size_t n = text.size();
    std::size_t line = 1;
    // Takes the index of an opening quote and returns the index just past the string, adding the
    // line ends inside it to `line`. An empty string `""` is not mistaken for a multi-line one,
    // because that needs three quotes in a row.
    auto skip_string = [&](std::size_t i) {
        const char q = text[i];
        const bool literal = q == '\'';
        const bool multi = i + 2 < n && text[i + 1] == q && text[i + 2] == q;
        i += multi ? 3 : 1;
        while (i < n) {
            const char c = text[i];
            if (c == '\n') {
                // Returns the line end itself, not the place after it, so that the main loop still
                // counts the line and resets its state.
                if (!multi) return i;  // unterminated: the reader refuses it
                ++line;
            } else if (c == '\\' && !literal) {
                // The escaped character is stepped over, so `\"` does not close the string. A
                // backslash at the end of a line hides the line end from the branch above, hence
                // the separate count.
                ++i;
                if (i < n && text[i] == '\n') ++line;
            } else if (c == q) {
                if (!multi) return i + 1;
                if (i + 2 < n && text[i + 1] == q && text[i + 2] == q) {
                    // Any further quotes of the run are passed too; left behind, they would look
                    // like the start of another string to the main loop.
                    i += 3;
                    // A closing run may carry up to two quotes of the string's own.
                    for (int k = 0; k < 2 && i < n && text[i] == q; ++k) ++i;
                    return i;
                }
            }
            ++i;
        }
        return n;
    };
    auto bare = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    try {
        std::vector<Open> open;  // each level deeper than the one before, so never more than max_depth + 1
        open.reserve(std::min<std::size_t>(max_depth + 1, 256));
        At at = At::key;
        int header = 0;               // inside [ ] (1) or [[ ]] (2)
        std::size_t table = 0;        // the current table's level, from its header
        std::size_t parts = 0;        // parts of the key or header being read
        std::size_t value_depth = 0;  // the level of the value expected next
        // The level that key parts are counted from: the innermost open inline table, or else the
        // table named by the last header.
        auto base = [&] { return open.empty() ? table : open.back().depth; };
        auto too_deep = [&](std::size_t depth) { return depth > max_depth; };
        auto start_part = [&] {
            ++parts;
            // Header parts count from the root, not from the previous table. Under [[ ]] the name
            // stands for an array and its element is one level deeper, so `[[a]]` already needs
            // level 2.
            return too_deep((header ? 0 : base()) + parts + (header == 2 ? 1 : 0));
        };
        std::size_t i = 0;
        while (i < n) {
            const char c = text[i];
            // Stops at the line end without consuming it, so the '\n' case still runs.
            if (c == '#') {
                while (i < n && text[i] != '\n') ++i;
                continue;
            }
            if (c == '"' || c == '\'') {
                if (at == At::key || at == At::key_after_dot) {
                    if (start_part()) return line;
                    // A quoted part is complete once skipped, so the state goes straight past
                    // key_part; only a dot can lead to another part.
                    at = At::key_after_part;
                } else if (at == At::value) {
                    if (too_deep(value_depth)) return line;
                    at = At::after_value;
                }
                i = skip_string(i);
                continue;
            }
            switch (c) {
                case '\n':
                    ++line;
                    // A line end closes a statement only when no array or inline table is open.
                    // Inside one, the state is kept, so an array spread over several lines goes on
                    // being counted.
                    if (open.empty()) {
                        at = At::key;
                        header = 0;
                        parts = 0;
                    } else if (at == At::key_part) {
                        at = At::key_after_part;
                    }
                    break;
                case ' ':
                case '\t':
                    // A blank ends a bare part but not the key: `a . b` still counts two parts,
                    // because the dot is accepted after the blank.
                    if (at == At::key_part) at = At::key_after_part;
                    break;
                case '.':
                    if (at == At::key_part || at == At::key_after_part) {
                        // A dot inside a number such as 1.5 never gets here, as the state is
                        // already after_value from the first digit on.
                        at = At::key_after_dot;
                    } else if (at == At::value) {
                        if (too_deep(value_depth)) return line;
                        at = At::after_value;
                    }
                    break;
                case '=':
                    if (!header && (at == At::key_part || at == At::key_after_part)) {
                        // The value takes the level of its key's last part: `c.d` in a table at
                        // level 2 puts the value at level 4.
                        value_depth = base() + parts;
                        at = At::value;
                    }
                    break;
                case '[':
                    // The same character opens a header at the start of a statement and an array
                    // where a value is expected; the state decides which.
                    if (at == At::key && open.empty() && !header && parts == 0) {
                        header = 1;
                        if (i + 1 < n && text[i + 1] == '[') {
                            header = 2;
                            ++i;
                        }
                    } else if (at == At::value) {
                        if (too_deep(value_depth)) return line;
                        // The state stays at `value`, so the next character may be an element,
                        // another opening bracket or the closing one.
                        open.push_back({true, value_depth});
                        ++value_depth;  // its elements
                    }
                    break;
                case '{':
                    if (at == At::value) {
                        if (too_deep(value_depth)) return line;
                        open.push_back({false, value_depth});
                        at = At::key;
                        // The outer key's part count can be dropped here, since value_depth has
                        // already taken it in.
                        parts = 0;
                    }
                    break;
                case ']':
                    if (header && (at == At::key_part || at == At::key_after_part)) {
                        // The level for the keys on the lines that follow: 2 after `[a.b]`, 3
                        // after `[[a.b]]`.
                        table = parts + (header == 2 ? 1 : 0);
                        if (header == 2 && i + 1 < n && text[i + 1] == ']') ++i;
                        header = 0;
                        parts = 0;
                        at = At::after_value;
                    } else if ((at == At::value || at == At::after_value) && !open.empty() && open.back().array) {
                        open.pop_back();
                        at = At::after_value;
                    }
                    break;
                case '}':
                    // The `key` state is accepted so that an empty `{}` closes.
                    if ((at == At::key || at == At::after_value) && !open.empty() && !open.back().array) {
                        open.pop_back();
                        at = At::after_value;
                    }
                    break;
                case ',':
                    if (at == At::after_value && !open.empty()) {
                        if (open.back().array) {
                            // Recomputed from the stack because whatever the last element held has
                            // overwritten it. In `a = [{b = 1}, 2]` the number 1 leaves
                            // value_depth at 3, but the 2 is at level 2.
                            value_depth = open.back().depth + 1;
                            at = At::value;
                        } else {
                            parts = 0;
                            at = At::key;
                        }
                    }
                    break;
                default:
                    if (at == At::key || at == At::key_after_dot) {
                        // Later characters of a bare part arrive in the key_part state and match
                        // no branch, so a part is counted once, at its first character.
                        if (bare(c)) {
                            if (start_part()) return line;
                            at = At::key_part;
                        }
                    } else if (at == At::value) {
                        // A number, date, flag, inf or nan: its characters are read over after it.
                        if (too_deep(value_depth)) return line;
                        at = At::after_value;
                    }
                    break;
            }
            ++i;
        }
        return std::nullopt;
    } catch (...) {
        return line;  // no memory for the count: refuse rather than guess
    }
}

TomlTable parse_toml(std::string_view text) {
    // Called only for its check; the result is not used.
    text_forms::decode_utf8(text);  // throws DecodeError
    std::string folded = text_forms::fold_newlines(text);
    // Runs before the reader, so a text counted as too deep is never given to it. The scan and the
    // reader both work on the folded text, which keeps their line numbers in step.
    if (auto line = toml_too_deep(folded, TOML_MAX_DEPTH)) throw ParseError(nests_too_deep(*line));
    try {
        toml::table tbl = toml::parse(std::string_view(folded));
        return convert_table(tbl, 0);
    } catch (const toml::parse_error& e) {
        const auto& b = e.source().begin;
        throw ParseError(std::string(e.description()) + " (at line " + std::to_string(b.line) + ", column " +
                         std::to_string(b.column) + ")");
    }
}

std::string read_text_file(const std::filesystem::path& path, bool follow_links) {
    file_read::Failure failure;
    std::optional<std::string> read = file_read::read_regular(path, file_read::RECORD_LIMIT, &failure, follow_links);
    // `failure` describes why nothing was read. Its reasons are tested in order, so the message
    // for a non-regular file wins over the ones for size and opening; the system error code goes
    // along in each case.
    if (!read)
        throw std::filesystem::filesystem_error(failure.not_regular ? "not a regular file"
                                                : failure.too_large ? "file too large"
                                                : failure.opening   ? "cannot open file"
                                                                    : "cannot read file",
                                                path, std::error_code(failure.err, std::generic_category()));
    const std::string& raw = *read;
    try {
        text_forms::decode_utf8(raw);
    } catch (const DecodeError& e) {
        // The decoder sees only bytes, so the path is added to its message here.
        throw DecodeError(std::string(e.what()) + " (" + path.string() + ")");
    }
    return text_forms::fold_newlines(raw);
}

TomlTable parse_toml_file(const std::filesystem::path& path) {
    std::string text = read_text_file(path);
    // Unlike the decoding error above, a ParseError thrown here gives the position in the text but
    // not the path.
    return parse_toml(text);
}

// ----------------------------------------------------------------------------------------------- forms

namespace {

std::string two(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

std::string datetime_form(const TomlDateTime& dt) {
    std::string out;
    if (dt.date) {
        char b[32];
        std::snprintf(b, sizeof b, "%04d-%02d-%02d", dt.date->year, dt.date->month, dt.date->day);
        out += b;
    }
    if (dt.time) {
        // Date and time are joined by a space rather than a `T`; a time on its own gets no leading
        // space.
        if (!out.empty()) out += ' ';
        out += two(dt.time->hour) + ":" + two(dt.time->minute) + ":" + two(dt.time->second);
        if (dt.time->nanosecond) {
            char b[16];
            // Nanoseconds are cut, not rounded, to six digits: 123456789 gives `.123456`. A zero
            // fraction is left out altogether.
            std::snprintf(b, sizeof b, ".%06u", dt.time->nanosecond / 1000);
            out += b;
        }
    }
    if (dt.offset_minutes) {
        int m = *dt.offset_minutes;
        // The sign is written first and then dropped, because `/` and `%` on a negative number
        // would each give a negative part. -330 becomes `-05:30`.
        out += m < 0 ? '-' : '+';
        if (m < 0) m = -m;
        out += two(m / 60) + ":" + two(m % 60);
    }
    return out;
}

}  // namespace

std::string toml_text_form(const TomlValue& value) {
    switch (value.kind()) {
        case TomlKind::text:
            return value.as_text();
        case TomlKind::integer:
            return std::to_string(value.as_integer());
        case TomlKind::real:
            return text_forms::real_text(value.as_real());
        case TomlKind::flag:
            return value.as_flag() ? "True" : "False";
        case TomlKind::datetime:
            return datetime_form(value.as_datetime());
        // Arrays and tables only. append_debug() handles both itself and calls back here just for
        // scalars, so the two functions cannot loop.
        default:
            return toml_debug_form(value);
    }
}

namespace {

// Appends the debug form of `value` to `out` until `out` holds more than `budget` bytes; what lies
// deeper than any document we read may nest shows as "...", so no value recurses without end.
void append_debug(std::string& out, const TomlValue& value, std::size_t budget, std::size_t depth) {
    // The budget is a stopping point, not a hard cap: output may run past it, and that excess is
    // how the later cut can tell that something was left out.
    if (out.size() > budget) return;
    if (depth > TOML_MAX_DEPTH) {
        out += "...";
        return;
    }
    switch (value.kind()) {
        case TomlKind::text: {
            const std::string& text = value.as_text();
            // Only what can still show is quoted, cut between characters: enough to pass the budget.
            std::size_t room = budget - out.size() + 4;
            // The subtraction cannot wrap, as the check on entry ensures that `out` is within the
            // budget. The 4 spare bytes leave room for backing up over as many as three
            // continuation bytes: with a budget of 100 and an empty `out`, room starts at 104 and
            // ends no lower than 101, still past the budget.
            if (room < text.size()) {
                while (room > 0 && (static_cast<unsigned char>(text[room]) & 0xC0) == 0x80) --room;
                out += text_forms::quoted(std::string_view(text).substr(0, room));
            } else {
                out += text_forms::quoted(text);
            }
            return;
        }
        case TomlKind::array: {
            out += '[';
            bool first = true;
            for (const auto& v : value.as_array()) {
                // Leaving here skips the closing bracket, which does no harm: the output is
                // already over the budget and its end will be cut off.
                if (out.size() > budget) return;
                if (!first) out += ", ";
                first = false;
                append_debug(out, v, budget, depth + 1);
            }
            out += ']';
            return;
        }
        case TomlKind::table: {
            out += '{';
            bool first = true;
            for (const auto& [k, v] : value.as_table()) {
                if (out.size() > budget) return;
                if (!first) out += ", ";
                first = false;
                // The key is appended whole; the budget is tested again on entry to the call for
                // its value.
                out += text_forms::quoted(k) + ": ";
                append_debug(out, v, budget, depth + 1);
            }
            out += '}';
            return;
        }
        default:
            out += toml_text_form(value);
    }
}

}  // namespace

std::string toml_debug_form(const TomlValue& value) {
    std::string out;
    // In effect no limit. The 8 is taken off because append_debug() adds 4 to what remains of the
    // budget, and with npos itself that sum would wrap round to 3 and cut texts short.
    append_debug(out, value, std::string::npos - 8, 0);
    return out;
}

std::string toml_short_form(const TomlValue& value, std::size_t max_bytes) {
    std::string out;
    // Passing the limit down means a huge value is not written out in full just to be cut;
    // cut_text() then brings the small excess back to max_bytes.
    append_debug(out, value, max_bytes, 0);
    return text_forms::cut_text(out, max_bytes);
}

}  // namespace orvane
