/*
 * Finds out which program folder the system files of an install point at, by reading paths back
 * out of their texts. Small parsers turn a shell script, a desktop entry or a unit into lists of
 * words, and named_program_folder and names_program_folder look in those words for paths that an
 * install writes. The backend methods at the end feed the files through: _machine_install asks
 * which folder is named at all, _system_files_name whether one given folder is. The path matching
 * works on text alone, so it still answers when the folder is gone from the disk.
 */
#include "orvane/install/routine/linux/folder_traces.hpp"

#include <algorithm>
#include <array>

#include "orvane/errors.hpp"
#include "orvane/file_read.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/linux/installed.hpp"
#include "orvane/install/routine/linux/unit_file.hpp"
#include "orvane/install/routine/linux/update_units.hpp"

namespace orvane::install::routine {

namespace folder_traces {

namespace {

// The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": the
// carriage return goes, and a final newline adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // Without this stop, end + 1 would wrap to 0 on the last line and the loop would never
        // finish.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// "key=value" with blanks around either; false when the line is no such setting.
bool setting(std::string_view line, std::string_view& key, std::string_view& value) {
    line = trim(line);
    const auto eq = line.find('=');
    // A group header such as "[Desktop Entry]" has no "=" and drops out here too.
    if (eq == std::string_view::npos || line.empty() || line.front() == '#' || line.front() == ';') return false;
    key = trim(line.substr(0, eq));
    // Only the first "=" parts key from value, so "Exec=app --x=1" keeps "app --x=1" whole.
    value = trim(line.substr(eq + 1));
    return true;
}

// One command of a shell line: its words, up to the first unquoted control character or comment.
Words shell_words(std::string_view line) {
    Words words;
    std::string cur;
    // Kept apart from `cur`, because a quoted empty string is a word although it adds no
    // character.
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\'') {
            const auto end = line.find('\'', i + 1);
            // Nothing is an escape inside single quotes. A quote left open takes the rest of the
            // line.
            cur.append(line.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
            in_word = true;
            if (end == std::string_view::npos) break;
            i = end;
        } else if (c == '"') {
            in_word = true;
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                // Inside double quotes a backslash escapes only these four characters; before any
                // other, as in "a\b", it stays in the word.
                if (line[i] == '\\' && i + 1 < line.size() &&
                    std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos)
                    ++i;
                cur += line[i];
            }
        } else if (c == '\\') {
            if (i + 1 < line.size()) cur += line[++i];
            in_word = true;
        } else if (blank(c)) {
            if (in_word) words.push_back(cur);
            cur.clear();
            // A "#" starts a comment only at the start of a word, so "a#b" stays one word.
            in_word = false;
        } else if (c == ';' || c == '&' || c == '|' || (c == '#' && !in_word)) {
            break;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(cur);
    return words;
}

// The words of a desktop entry's Exec value, its string escapes already undone; "%%" is a percent sign.
Words exec_words(std::string_view value) {
    Words words;
    std::string cur;
    bool in_word = false;
    // Takes the index by reference to step over the second sign of a "%%": "50%%" becomes "50%". A
    // field code such as "%u" passes through unchanged.
    auto take = [&](std::size_t& i) {
        cur += value[i];
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            in_word = true;
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                take(i);
            }
        } else if (blank(c)) {
            if (in_word) words.push_back(cur);
            cur.clear();
            in_word = false;
        } else {
            take(i);
            in_word = true;
        }
    }
    if (in_word) words.push_back(cur);
    return words;
}

// Undoes one layer of escapes: "\s" becomes a space and a doubled backslash a single one. An
// unknown escape loses its backslash, while a lone backslash at the end is kept.
std::string desktop_unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        switch (s[++i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                out += s[i];
        }
    }
    return out;
}

}  // namespace

std::vector<Words> shell_exec_words(std::string_view script) {
    std::vector<Words> out;
    for (auto line : lines_of(script)) {
        Words words = shell_words(line);
        // A bare "exec" names no program and is left out.
        if (words.size() > 1 && words.front() == "exec") out.emplace_back(words.begin() + 1, words.end());
    }
    return out;
}

// Exec lines are taken from every group of the entry, since group headers are not tracked.
std::vector<Words> desktop_exec_words(std::string_view entry) {
    std::vector<Words> out;
    std::string_view key, value;
    for (auto line : lines_of(entry))
        if (setting(line, key, value) && key == "Exec") out.push_back(exec_words(desktop_unescape(value)));
    return out;
}

std::vector<Words> unit_path_words(std::string_view unit, std::string_view name) {
    const auto settings = unit_file::settings(unit);
    const unit_file::Identity id{std::string(name), {}};
    std::vector<Words> out = unit_file::reading(settings, id).commands;
    // Each path becomes a list of its own after the commands. A path whose specifiers cannot be
    // resolved stands as it is written.
    for (const auto& path : unit_file::list(settings, "Path", "DirectoryNotEmpty"))
        out.push_back({unit_file::resolve_specifiers(path, id).text.value_or(path)});
    return out;
}

std::optional<std::filesystem::path> named_program_folder(const std::vector<Words>& lines) {
    namespace fs = std::filesystem;
    // Paths below the folder, never the folder itself: its own app folder is named as "app" in a unit,
    // which must not make the app folder an install.
    const std::array<fs::path, 3> own = {
        fs::path("app") / std::string(APP_EXE), fs::path(std::string(INSTALLER_NAME)),
        fs::path(std::string(update_helper::REQUEST_DIR)) / std::string(update_helper::REQUEST_NEW)};
    for (const auto& words : lines)
        for (const auto& word : words) {
            const fs::path p = fs::path(word).lexically_normal();
            // Options, subcommands and relative paths cannot name a folder.
            if (!p.is_absolute()) continue;
            for (const auto& name : own) {
                fs::path folder = p;
                // Climbs one parent for each part of the name: from "/opt/orvane/app/" plus the
                // program's name, two steps lead to "/opt/orvane".
                for (auto part = name.begin(); part != name.end(); ++part) folder = folder.parent_path();
                // The climb alone proves nothing, so the parts climbed over must equal the name. A
                // folder without a relative path is the root, which is refused.
                if (folder.has_relative_path() && p.lexically_relative(folder) == name) return folder;
            }
        }
    return std::nullopt;
}

bool names_program_folder(const std::vector<Words>& lines, const std::filesystem::path& install) {
    namespace fs = std::filesystem;
    fs::path folder = install.lexically_normal();
    if (folder.filename().empty()) folder = folder.parent_path();  // a trailing separator
    if (!folder.is_absolute() || !folder.has_relative_path()) return false;
    for (const auto& words : lines)
        for (const auto& word : words)
            if (named_program_folder({{word}}) == folder) return true;
    return false;
}

bool unit_names_program_folder(const fs::path& unit, const fs::path& install) {
    // A unit that cannot be read gives no text and so counts as not naming the folder.
    const auto text = file_read::read_regular(unit, file_read::RECORD_LIMIT);
    return text && names_program_folder(unit_path_words(*text, unit.filename().string()), install);
}

}  // namespace folder_traces

LinuxBackend::DesktopEntries LinuxBackend::_desktop_entries() const {
    return {applications_dir / std::string(MENU_ENTRY), applications_dir / std::string(UNINSTALL_ENTRY),
            autostart_dir / std::string(TRAY_ENTRY)};
}

ServiceUnit LinuxBackend::_service_unit() const {
    return service_unit(ServiceUnitDeps{unit_path_, std::string(UNIT), systemd_runs_(), execute});
}

// The first trace that names a folder wins, in the order service, updater units, command wrapper,
// desktop entries. An empty result means that none of them named one.
LinuxBackend::MachineInstall LinuxBackend::_machine_install() const {
    using namespace folder_traces;
    auto text = [](const fs::path& p) { return file_read::read_regular(p, file_read::RECORD_LIMIT); };
    const ServiceUnit service = _service_unit();
    // An unclear service ends the search, so no folder from the other files can stand in for its
    // answer.
    if (service.problem) return {std::nullopt, service.problem};
    if (service.folder) return {service.folder, std::nullopt};
    // What an uninstall stopped after the service step leaves still names its folder.
    for (std::string_view name : {update_helper::UNIT, update_helper::PATH_UNIT})
        if (auto t = text(unit_dir / std::string(name)))
            if (auto folder = named_program_folder(unit_path_words(*t, name))) return {folder, std::nullopt};
    if (auto folder = _wrapper_folder()) return {folder, std::nullopt};
    for (const fs::path& entry : _desktop_entries().all())
        if (auto t = text(entry))
            if (auto folder = named_program_folder(desktop_exec_words(*t))) return {folder, std::nullopt};
    return {};
}

// Turns an unclear service into an error, so an empty result means that no folder was found, not
// that the answer is in doubt.
std::optional<fs::path> LinuxBackend::_system_files_owner() const {
    auto found = _machine_install();
    if (found.problem) throw AnswersError(*found.problem);
    return found.folder;
}

std::optional<fs::path> LinuxBackend::_wrapper_folder() const {
    auto t = file_read::read_regular(bin_dir / "orvane", file_read::RECORD_LIMIT);
    if (!t) return std::nullopt;
    return folder_traces::named_program_folder(folder_traces::shell_exec_words(*t));
}

// Asks each file about `install` itself instead of stopping at the first folder named, so traces
// of two installs do not hide each other. With `wrapper` false the command wrapper is not counted.
bool LinuxBackend::_system_files_name(const fs::path& install, bool wrapper) const {
    using namespace folder_traces;
    auto text = [](const fs::path& p) { return file_read::read_regular(p, file_read::RECORD_LIMIT); };
    if (auto script = text(bin_dir / "orvane");
        wrapper && script && names_program_folder(shell_exec_words(*script), install))
        return true;
    for (const fs::path& entry : _desktop_entries().all())
        if (auto t = text(entry); t && names_program_folder(desktop_exec_words(*t), install)) return true;
    for (std::string_view name : {update_helper::UNIT, update_helper::PATH_UNIT})
        if (unit_names_program_folder(unit_dir / std::string(name), install)) return true;
    const ServiceUnit service = _service_unit();
    // same_folder resolves both paths before comparing, whereas the checks above compare
    // normalized text.
    return service.folder && same_folder(*service.folder, install);
}

}  // namespace orvane::install::routine
