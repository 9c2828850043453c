#include "orvane/install/routine/linux/unit_file.hpp"

#include <algorithm>
#include <cstdint>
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

// One C escape at `s[i]` (just after the backslash) as systemd reads a command line: the value in `out`
// and the characters it takes; none for an escape it does not know, which it keeps as written.
std::optional<std::size_t> unescape(std::string_view s, std::size_t i, std::string& out) {
    const auto left = s.size() - i;
    const auto hex = [&](std::size_t n) -> std::optional<std::uint32_t> {
        if (left < n + 1) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = 1; k <= n; ++k) {
            const int d = hex_digit(s[i + k]);
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return v;
    };
    const auto utf8 = [&](std::uint32_t c) { out += text_forms::to_utf8(static_cast<char32_t>(c)); };
    static constexpr std::string_view simple = "abfnrtv\\\"'s", simple_to = "\a\b\f\n\r\t\v\\\"' ";
    if (const auto at = simple.find(s[i]); at != std::string_view::npos) {
        out += simple_to[at];
        return 1;
    }
    switch (s[i]) {
        case 'x':
            if (const auto v = hex(2); v && *v != 0) {
                out += static_cast<char>(*v);
                return 3;
            }
            return std::nullopt;
        case 'u':
            if (const auto v = hex(4); v && *v != 0) {
                utf8(*v);
                return 5;
            }
            return std::nullopt;
        case 'U':
            // Only a valid code point (no surrogate, non-character or byte-order mark).
            if (const auto v = hex(8); v && *v != 0 && *v < 0x110000 && (*v & 0xfffff800u) != 0xd800 &&
                                       (*v < 0xfdd0 || *v > 0xfdef) && (*v & 0xfffe) != 0xfffe) {
                utf8(*v);
                return 9;
            }
            return std::nullopt;
        default:
            if (s[i] >= '0' && s[i] <= '7' && left >= 3 && s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' &&
                s[i + 2] <= '7') {
                const int v = (s[i] - '0') * 64 + (s[i + 1] - '0') * 8 + (s[i + 2] - '0');
                if (v == 0 || v > 255) return std::nullopt;
                out += static_cast<char>(v);
                return 3;
            }
            return std::nullopt;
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

bool separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next word of a command line at `p`, as systemd takes it: blanks part words, quotes of either kind
// may start anywhere in a word and are dropped, C escapes are undone inside and outside quotes, and an
// escape systemd does not know stays as written. None at the end of the line, or when the word is
// refused (a quote left open, or a backslash at the very end of a quote); `bad` tells which.
std::optional<std::string> next_word(std::string_view& p, bool& bad) {
    bad = false;
    while (!p.empty() && separator(p.front())) p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
    std::string word;
    char quote = 0;
    std::size_t i = 0;
    for (; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 == p.size()) {
                if (quote != 0) break;
                word += '\\';  // a backslash at the end is kept
                continue;
            }
            if (const auto n = unescape(p, i + 1, word)) {
                i += *n;
            } else {
                word += '\\';
                word += p[++i];
            }
        } else if (quote != 0) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (separator(c)) {
            break;
        } else {
            word += c;
        }
    }
    if (quote != 0) {
        bad = true;
        p = {};
        return std::nullopt;
    }
    p.remove_prefix(i);
    while (!p.empty() && separator(p.front())) p.remove_prefix(1);
    return word;
}

// A program path as systemd keeps it: doubled separators and "." parts dropped.
std::string simplified_program(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::string out;
    for (std::size_t i = 0; i <= path.size();) {
        const auto end = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, end - i);
        if (!part.empty() && part != ".") {
            if (!out.empty() || absolute) out += '/';
            out += part;
        }
        i = end + 1;
    }
    return out.empty() ? std::string(absolute ? "/" : ".") : out;
}

// What systemd takes as the name of a program it starts: no control character, quote or backslash.
bool safe_program(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < ' ' || u == 127 || c == '"' || c == '\'' || c == '\\';
    });
}

// The commands of one ExecStart assignment (several when ";" parts them), as systemd 252 reads them,
// added to `r`. What systemd refuses fails the unit (the words are kept as read, for a person and for
// telling whose the file is), or with "-" drops the rest of the line; a word whose specifier only a
// running systemd knows stays as written and makes the reading `unknown`.
void exec_commands(const std::string& key, const std::string& value, const Identity& unit, Reading& r) {
    // Whether the line goes on after a refusal: not with "-", which makes systemd leave it out.
    const auto refuse = [&](bool ignore) {
        if (!ignore && !r.refused) r.refused = key + "=" + value;
        return !ignore;
    };
    const auto resolved = [&](const std::string& word, bool ignore) -> std::optional<std::string> {
        const Resolved w = resolve_specifiers(word, unit);
        if (w.text) return w.text;
        if (w.unknown) return refuse(ignore) ? std::optional<std::string>(word) : std::nullopt;
        if (!r.unknown) r.unknown = key + "=" + value + " (" + w.specifier + ")";
        return word;
    };
    const auto add = [&](std::vector<std::string> words) {
        r.commands.push_back(std::move(words));
        r.programs.push_back(platform::utf8_path(r.commands.back().front()));
    };
    std::string_view p = value;
    bool semicolon = true, bad = false;
    while (semicolon) {
        semicolon = false;
        auto first = next_word(p, bad);
        if (!first) return;  // a first word systemd cannot read drops the line
        if (*first == ";") {
            semicolon = true;
            continue;
        }
        // The prefixes, each as often as systemd takes it.
        bool ignore = false, argv0 = false, noenv = false, plus = false, bang = false, bangs = false;
        std::string_view f = *first;
        for (; !f.empty(); f.remove_prefix(1)) {
            const char c = f.front();
            if (c == '-' && !ignore)
                ignore = true;
            else if (c == '@' && !argv0)
                argv0 = true;
            else if (c == ':' && !noenv)
                noenv = true;
            else if (c == '+' && !plus && !bang && !bangs)
                plus = true;
            else if (c == '!' && !plus && !bang && !bangs)
                bang = true;
            else if (c == '!' && !plus && !bangs)
                bang = false, bangs = true;
            else
                break;
        }
        const auto path = resolved(std::string(f), ignore);
        if (!path) return;
        const bool absolute = !path->empty() && path->front() == '/';
        if (path->empty() || !safe_program(*path) || path->back() == '/' ||
            (!absolute && (path->find('/') != std::string::npos || *path == "." || *path == ".."))) {
            if (!refuse(ignore) || path->empty()) return;
        }
        std::vector<std::string> words = {simplified_program(*path)};
        if (!argv0) words.push_back(*path);
        while (!p.empty()) {
            if (p.front() == ';' && (p.size() == 1 || separator(p[1]))) {
                p.remove_prefix(1);
                semicolon = true;
                break;
            }
            if (p.substr(0, 2) == "\\;" && (p.size() == 2 || separator(p[2]))) {
                p.remove_prefix(2);
                while (!p.empty() && separator(p.front())) p.remove_prefix(1);
                words.emplace_back(";");
                continue;
            }
            auto word = next_word(p, bad);
            if (!word) {
                if (bad && refuse(ignore)) add(std::move(words));
                if (bad) return;
                break;
            }
            const auto arg = resolved(*word, ignore);
            if (!arg) return;
            words.push_back(*arg);
        }
        if (words.size() < 2) {
            refuse(ignore);  // "@" and no argument 0
            return;
        }
        add(std::move(words));
    }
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
                r.commands.clear();
                continue;
            }
            exec_commands(one.key, one.value, unit, r);
        }
    }
    return r;
}

namespace {

// The names `name` and its dash prefixes give drop-in folders, most specific first: "a-b-c.service"
// also takes "a-b-.service.d" and "a-.service.d".
std::vector<std::string> dropin_names(const std::string& name) {
    std::vector<std::string> out = {name};
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return out;
    const std::string type = name.substr(dot);
    std::string prefix = name.substr(0, std::min(name.find('@'), dot));
    for (;;) {
        if (!prefix.empty() && prefix.back() == '-') prefix.pop_back();
        const auto dash = prefix.rfind('-');
        if (dash == std::string::npos || dash == 0) return out;
        prefix.resize(dash + 1);
        out.push_back(prefix + type);
    }
}

// The other names of the unit loaded from `fragment` (the first folder's file of `name`): the names of the
// links it goes through to another unit file of the unit folders, and the links in the unit folders that
// lead to one of its names (an alias).
// `id` gets the unit's own name, the last link's.
std::vector<std::string> alias_names(const std::vector<fs::path>& search, const fs::path& fragment,
                                     const std::string& name, std::string& id) {
    std::vector<std::string> names = {name};
    std::error_code ec;
    const auto in_search = [&](const fs::path& dir) {
        return std::find(search.begin(), search.end(), dir.lexically_normal()) != search.end();
    };
    const auto add = [&](const std::string& n) {
        if (std::find(names.begin(), names.end(), n) != names.end()) return false;
        names.push_back(n);
        return true;
    };
    fs::path at = fragment;
    for (int hops = 0; hops < 8 && fs::is_symlink(at, ec); ++hops) {
        fs::path target = fs::read_symlink(at, ec);
        if (ec) break;
        if (target.is_relative()) target = at.parent_path() / target;
        if (!in_search(target.parent_path())) break;  // a unit put in place with "systemctl link"
        add(target.filename().string());
        id = target.filename().string();
        at = target;
    }
    const auto type = platform::utf8_path(name).extension();
    for (bool more = true; more;) {
        more = false;
        for (const auto& dir : search) {
            fs::directory_iterator it(dir, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                const fs::path p = it->path();
                if (p.extension() != type || !it->is_symlink(ec)) continue;
                const fs::path target = fs::read_symlink(p, ec);
                if (ec || std::find(names.begin(), names.end(), target.filename().string()) == names.end()) continue;
                if (add(p.filename().string())) more = true;
            }
            ec.clear();
        }
    }
    names.erase(names.begin());
    return names;
}

}  // namespace

Files find(const std::vector<fs::path>& search, std::string_view name) {
    Files f;
    std::error_code ec;
    const fs::path unit = platform::utf8_path(name);
    for (const auto& dir : search)
        if (!f.fragment && fs::exists(fs::symlink_status(dir / unit, ec))) f.fragment = dir / unit;
    // systemd's order of the folders: the unit's own name in every unit folder, then its aliases, then
    // the drop-ins of every unit of its type ("service.d"), the most generic last.
    std::vector<fs::path> dirs;
    std::vector<std::string> names = {std::string(name)};
    f.id = names.front();
    if (f.fragment)
        for (auto& alias : alias_names(search, *f.fragment, names.front(), f.id)) names.push_back(std::move(alias));
    for (const auto& n : names)
        for (const auto& dir : search)
            for (const auto& d : dropin_names(n)) dirs.push_back(dir / platform::utf8_path(d + ".d"));
    const auto type = unit.extension().string();
    if (!type.empty())
        for (const auto& dir : search) dirs.push_back(dir / platform::utf8_path(type.substr(1) + ".d"));
    std::map<std::string, fs::path> dropins;  // by file name: the first folder's
    for (const auto& dir : dirs) {
        fs::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const fs::path p = it->path();
            const std::string file = p.filename().string();
            // Hidden names are not read; whatever else ends in ".conf" systemd lists, folders too.
            if (file.front() != '.' && p.extension() == ".conf") dropins.emplace(file, p);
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
            // systemd reads nothing from a drop-in masked with a link to the null device (any character
            // device), a link that leads nowhere or a folder, and loads the unit without it.
            std::error_code ec;
            const auto st = fs::status(p, ec);
            if (fs::is_character_file(st) || fs::is_directory(st) || st.type() == fs::file_type::not_found) continue;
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

}  // namespace orvane::install::routine::unit_file
