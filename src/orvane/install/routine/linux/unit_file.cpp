#include "orvane/install/routine/linux/unit_file.hpp"

#include <algorithm>
#include <utility>

#include "orvane/file_read.hpp"
#include "orvane/platform/utf8.hpp"

namespace orvane::install::routine::unit_file {

namespace fs = std::filesystem;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string undouble_percent(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One backslash escape at `s[i]` (just after the backslash); `i` ends on its last character.
void unescape(std::string_view s, std::size_t& i, std::string& out) {
    const char c = s[i];
    switch (c) {
        case 'n':
            out += '\n';
            return;
        case 't':
            out += '\t';
            return;
        case 'r':
            out += '\r';
            return;
        case 's':
            out += ' ';
            return;
        case 'x':
            if (i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
                out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
                i += 2;
                return;
            }
            out += c;
            return;
        default:
            out += c;
    }
}

}  // namespace

std::vector<Setting> settings(std::string_view text) {
    std::vector<Setting> out;
    std::string section, pending;
    bool continued = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && (line.front() == '#' || line.front() == ';')) continue;
        if (!continued && !line.empty() && line.front() == '[') {
            if (line.back() == ']') section = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        continued = !line.empty() && line.back() == '\\';
        if (continued) line.remove_suffix(1);
        pending += line;
        if (continued) {
            pending += ' ';
            if (!text.empty()) continue;
        }
        const std::string whole = std::exchange(pending, {});
        const auto eq = whole.find('=');
        if (eq == std::string::npos) continue;
        out.push_back(Setting{section, std::string(trim(std::string_view(whole).substr(0, eq))),
                              std::string(trim(std::string_view(whole).substr(eq + 1)))});
    }
    return out;
}

std::optional<std::vector<Setting>> read(const fs::path& unit) {
    // systemd follows a link at the unit's name (a unit put in place with "systemctl link").
    auto text = file_read::read_regular(unit, file_read::RECORD_LIMIT, nullptr, true);
    if (!text) return std::nullopt;
    return settings(*text);
}

std::optional<std::string> last(const std::vector<Setting>& s, std::string_view section, std::string_view key) {
    std::optional<std::string> value;
    for (const auto& one : s)
        if (one.section == section && one.key == key) value = one.value;
    return value;
}

std::vector<std::string> list(const std::vector<Setting>& s, std::string_view section, std::string_view key) {
    std::vector<std::string> values;
    for (const auto& one : s) {
        if (one.section != section || one.key != key) continue;
        if (one.value.empty())
            values.clear();
        else
            values.push_back(one.value);
    }
    return values;
}

std::optional<fs::path> working_dir(const std::vector<Setting>& s) {
    auto value = last(s, "Service", "WorkingDirectory");
    if (!value) return std::nullopt;
    std::string_view v = *value;
    if (!v.empty() && v.front() == '-') v.remove_prefix(1);
    const std::string path = undouble_percent(v);
    if (path.empty() || path.front() != '/') return std::nullopt;
    return platform::utf8_path(path).lexically_normal();
}

std::vector<std::string> command_words(std::string_view value) {
    value.remove_prefix(std::min(value.find_first_not_of("@-:+!|"), value.size()));
    std::vector<std::string> words;
    std::string cur;
    bool in_word = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if ((c == '"' || c == '\'') && !in_word) {
            in_word = true;
            for (++i; i < value.size() && value[i] != c; ++i) {
                if (value[i] == '\\' && i + 1 < value.size())
                    unescape(value, ++i, cur);
                else
                    cur += value[i];
            }
        } else if (c == '\\' && i + 1 < value.size()) {
            unescape(value, ++i, cur);
            in_word = true;
        } else if (blank(c)) {
            if (in_word) words.push_back(undouble_percent(cur));
            cur.clear();
            in_word = false;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(undouble_percent(cur));
    return words;
}

std::vector<std::vector<std::string>> exec_start(const std::vector<Setting>& s) {
    std::vector<std::vector<std::string>> out;
    for (const auto& value : list(s, "Service", "ExecStart")) out.push_back(command_words(value));
    return out;
}

}  // namespace orvane::install::routine::unit_file
