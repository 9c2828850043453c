#include "orvane/install/routine/linux/unit_file.hpp"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "orvane/file_read.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::unit_file {

namespace fs = std::filesystem;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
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
        std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string_view line = trim(raw);
        if (!line.empty() && (line.front() == '#' || line.front() == ';')) continue;
        if (!continued && !line.empty() && line.front() == '[') {
            if (line.back() == ']') section = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        // "\\" is an escaped backslash: only an odd number at the very end joins the next line, which
        // systemd takes as it stands, leading blanks and all.
        std::size_t slashes = 0;
        while (slashes < raw.size() && raw[raw.size() - 1 - slashes] == '\\') ++slashes;
        continued = slashes % 2 == 1;
        if (continued) {
            pending.append(raw.substr(0, raw.size() - 1));
            pending += ' ';
            if (!text.empty()) continue;
        } else {
            pending.append(raw);
        }
        const std::string whole = std::exchange(pending, {});
        const auto eq = whole.find('=');
        if (eq == std::string::npos) continue;
        out.push_back(Setting{section, std::string(trim(std::string_view(whole).substr(0, eq))),
                              std::string(trim(std::string_view(whole).substr(eq + 1)))});
    }
    return out;
}

namespace {

// A unit name's escapes undone as systemd does for %P, %I, %J and %f: "-" is "/", "\xNN" a byte.
std::string unescape_name(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '-') {
            out += '/';
        } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex_digit(s[i + 2]) >= 0 &&
                   hex_digit(s[i + 3]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 2]) * 16 + hex_digit(s[i + 3]));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A path systemd takes as a folder: absolute, valid UTF-8 and without "..", with "." parts, doubled and
// trailing separators dropped. None when systemd refuses it.
std::optional<fs::path> simplified_path(const std::string& p) {
    if (p.empty() || p.front() != '/' || !text_forms::is_valid_utf8(p)) return std::nullopt;
    std::string out;
    std::size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') ++i;
        const auto end = std::min(p.find('/', i), p.size());
        const std::string_view part = std::string_view(p).substr(i, end - i);
        i = end;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        out += '/';
        out += part;
    }
    return platform::utf8_path(out.empty() ? "/" : out);
}

}  // namespace

namespace {

// The words of a command line, quotes and C escapes undone (specifiers not yet resolved).
std::vector<std::string> raw_command_words(std::string_view value) {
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
            if (in_word) words.push_back(cur);
            cur.clear();
            in_word = false;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(cur);
    return words;
}

}  // namespace

Resolved resolve_specifiers(std::string_view s, const Identity& unit) {
    const std::string& name = unit.name;
    const auto dot = name.rfind('.');
    const std::string stem = name.substr(0, dot);  // "orvane": no template, so no instance
    const auto at = stem.find('@');
    const std::string prefix = stem.substr(0, at);
    const std::string instance = at == std::string::npos ? std::string() : stem.substr(at + 1);
    const auto dash = prefix.rfind('-');
    const std::string last = dash == std::string::npos ? prefix : prefix.substr(dash + 1);
    Resolved r;
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        const char c = i + 1 < s.size() ? s[++i] : '\0';
        switch (c) {
            case '%':
                out += '%';
                break;
            case 'n':
                out += name;
                break;
            case 'N':
                out += stem;
                break;
            case 'p':
                out += prefix;
                break;
            case 'P':
                out += unescape_name(prefix);
                break;
            case 'i':
                out += instance;
                break;
            case 'I':
                out += unescape_name(instance);
                break;
            case 'j':
                out += last;
                break;
            case 'J':
                out += unescape_name(last);
                break;
            case 'f':
                out += "/" + unescape_name(instance.empty() ? prefix : instance);
                break;
            case 'y':
                out += unit.fragment.string();
                break;
            case 'Y':
                out += unit.fragment.parent_path().string();
                break;
            case 'u':
            case 'g':
                out += "root";
                break;
            case 'U':
            case 'G':
                out += "0";
                break;
            case 'h':
                out += "/root";
                break;
            case 't':
                out += "/run";
                break;
            case 'S':
                out += "/var/lib";
                break;
            case 'C':
                out += "/var/cache";
                break;
            case 'L':
                out += "/var/log";
                break;
            case 'E':
                out += "/etc";
                break;
            case 'T':
                out += "/tmp";
                break;
            case 'V':
                out += "/var/tmp";
                break;
            case 'd':
                out += "/run/credentials/" + name;
                break;
            default:
                // The host's and the running system's values (and the root account's shell) systemd
                // knows; any other letter it refuses.
                r.unknown = std::string_view("aAbBHlmMoqvwWcrRs").find(c) == std::string_view::npos || c == '\0';
                r.specifier = c == '\0' ? "%" : std::string("%") + c;
                return r;
        }
    }
    r.text = std::move(out);
    return r;
}

Reading reading(const std::vector<Setting>& s, const Identity& unit) {
    Reading r;
    auto quoted = [](std::string_view key, const std::string& value) { return std::string(key) + "=" + value; };
    for (const auto& one : s) {
        if (one.section != "Service") continue;
        if (one.key == "WorkingDirectory") {
            std::string_view v = one.value;
            if (v.empty()) {
                r.working_dir.reset();
                continue;
            }
            const bool missing_ok = v.front() == '-';
            if (missing_ok) v.remove_prefix(1);
            if (v == "~") {
                r.working_dir.reset();
                continue;
            }
            const Resolved text = resolve_specifiers(v, unit);
            if (!text.text && !text.unknown) {
                r.unknown = quoted(one.key, one.value) + " (" + text.specifier + ")";
                continue;
            }
            std::optional<fs::path> path = text.text ? simplified_path(*text.text) : std::nullopt;
            if (path)
                r.working_dir = path;
            else if (!missing_ok && !r.refused)
                r.refused = quoted(one.key, one.value);
        } else if (one.key == "ExecStart") {
            if (one.value.empty()) {
                r.programs.clear();
                continue;
            }
            std::string_view v = one.value;
            v.remove_prefix(std::min(v.find_first_not_of("@-:+!|"), v.size()));
            // Every word's specifiers must resolve, or systemd refuses the command (a "-" does not help).
            std::optional<std::string> program;
            for (const auto& word : raw_command_words(v)) {
                const Resolved w = resolve_specifiers(word, unit);
                if (w.unknown && !r.refused) r.refused = quoted(one.key, one.value);
                if (!w.text && !w.unknown && !program && !r.unknown)
                    r.unknown = quoted(one.key, one.value) + " (" + w.specifier + ")";
                if (!program) program = w.text.value_or(word);
            }
            if (program) r.programs.push_back(platform::utf8_path(*program));
        }
    }
    return r;
}

Files find(const std::vector<fs::path>& search, std::string_view name) {
    Files f;
    std::error_code ec;
    const fs::path unit = platform::utf8_path(name);
    for (const auto& dir : search)
        if (!f.fragment && fs::exists(fs::symlink_status(dir / unit, ec))) f.fragment = dir / unit;
    std::map<std::string, fs::path> dropins;  // by file name: the first folder's
    for (const auto& dir : search)
        for (const auto& sub : {platform::utf8_path(std::string(name) + ".d"), fs::path("service.d")}) {
            fs::directory_iterator it(dir / sub, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                const fs::path p = it->path();
                if (p.extension() == ".conf") dropins.emplace(p.filename().string(), p);
            }
            ec.clear();
        }
    for (auto& [_, p] : dropins) f.dropins.push_back(p);
    return f;
}

std::optional<std::vector<Setting>> read_all(const Files& files) {
    std::vector<Setting> all;
    if (files.fragment) {
        auto s = read(*files.fragment);
        if (!s) return std::nullopt;
        all = std::move(*s);
    }
    for (const auto& p : files.dropins) {
        auto text = file_read::read_regular(p, file_read::RECORD_LIMIT, nullptr, true);
        if (!text) {
            // A drop-in masked with a link to the null device is empty: systemd takes any character
            // device so.
            std::error_code ec;
            if (fs::is_character_file(p, ec)) continue;
            return std::nullopt;
        }
        for (auto& one : settings(*text)) all.push_back(std::move(one));
    }
    return all;
}

std::vector<fs::path> system_unit_path() {
    return {"/etc/systemd/system.control",   "/run/systemd/system.control",  "/run/systemd/transient",
            "/run/systemd/generator.early",  "/etc/systemd/system",          "/etc/systemd/system.attached",
            "/run/systemd/system",           "/run/systemd/system.attached", "/run/systemd/generator",
            "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",      "/lib/systemd/system",
            "/run/systemd/generator.late"};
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
    return reading(s, Identity{"orvane.service", {}}).working_dir;
}

std::vector<std::string> command_words(std::string_view value, const Identity& unit) {
    value.remove_prefix(std::min(value.find_first_not_of("@-:+!|"), value.size()));
    std::vector<std::string> words;
    for (auto& word : raw_command_words(value)) words.push_back(resolve_specifiers(word, unit).text.value_or(word));
    return words;
}

std::vector<std::vector<std::string>> exec_start(const std::vector<Setting>& s, const Identity& unit) {
    std::vector<std::vector<std::string>> out;
    for (const auto& value : list(s, "Service", "ExecStart")) out.push_back(command_words(value, unit));
    return out;
}

}  // namespace orvane::install::routine::unit_file
