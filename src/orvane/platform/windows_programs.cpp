/*
 * Turns the first word of a command into the path of a program file. A name that already holds a
 * path passes through, a known system tool is placed below the system folder, and anything else is
 * searched for along PATH. No state is kept, and files are looked up only through the `exists`
 * callback, which is asked about PATH candidates alone.
 */
#include "orvane/platform/windows_programs.hpp"

#include <array>
#include <vector>

namespace orvane::platform {

namespace {

struct Tool {
    // Lower-case or not makes no difference, but the name stands without ".exe" because
    // system_tool_path strips that before comparing.
    std::string_view name;
    std::string_view below_system;  // the file below the system folder
};

// The size must match the list: a spare entry would have an empty name, which ".exe" matches once
// its suffix is stripped.
constexpr std::array<Tool, 8> TOOLS{{
    {"powershell", "WindowsPowerShell\\v1.0\\powershell.exe"},
    {"sc", "sc.exe"},
    {"net", "net.exe"},
    {"reg", "reg.exe"},
    {"schtasks", "schtasks.exe"},
    {"netsh", "netsh.exe"},
    {"w32tm", "w32tm.exe"},
    {"icacls", "icacls.exe"},
}};

// Tool names and suffixes are ASCII; this file is also built for Windows, where the ICU-based path rules
// are not available.
bool ascii_equal_ci(std::string_view a, std::string_view b) {
    // Also keeps b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    // The length test comes first because the subtraction would wrap around for a shorter text.
    return s.size() >= suffix.size() && ascii_equal_ci(s.substr(s.size() - suffix.size()), suffix);
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

// "C:\..." or "\\server\share\...".
bool is_absolute(std::string_view dir) {
    // The separator is required: "C:tools" depends on the current folder of drive C and does not
    // count.
    const bool drive = dir.size() >= 3 && ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z')) &&
                       dir[1] == ':' && is_sep(dir[2]);
    return drive || (dir.size() > 2 && is_sep(dir[0]) && is_sep(dir[1]));
}

// Trailing separators are cut, except the one in "C:\", since "C:" plus a name would be relative
// to the drive's current folder. "C:\bin\\" and "a.exe" give "C:\bin\a.exe".
std::string join(std::string_view dir, std::string_view name) {
    while (dir.size() > 1 && is_sep(dir.back()) && !(dir.size() == 3 && dir[1] == ':')) dir.remove_suffix(1);
    std::string out(dir);
    if (!out.empty() && !is_sep(out.back())) out += '\\';
    return out + std::string(name);
}

bool has_suffix(std::string_view name) {
    auto dot = name.rfind('.');
    // A leading dot starts no suffix, so ".tool" has none, while "tool.v2" has one.
    return dot != std::string_view::npos && dot > 0;
}

}  // namespace

std::optional<std::string> system_tool_path(std::string_view name, std::string_view system_folder) {
    std::string_view base = name;
    if (ends_with_ci(base, ".exe")) base.remove_suffix(4);
    for (const Tool& t : TOOLS) {
        if (ascii_equal_ci(base, t.name)) return join(system_folder, t.below_system);
    }
    return std::nullopt;
}

std::optional<std::string> resolve_windows_program(std::string_view name, std::string_view system_folder,
                                                   std::string_view path_variable, const FileExists& exists) {
    if (name.empty()) return std::nullopt;
    // Returned without asking `exists`, so the result may name a missing file; the same holds for
    // a system tool.
    if (name.find_first_of("\\/:") != std::string_view::npos) return std::string(name);
    if (auto tool = system_tool_path(name, system_folder)) return tool;
    std::vector<std::string> candidates{std::string(name)};
    // Replaces the bare name: "tool" is tried as "tool.exe" and "tool.com", but "tool.bat" just as
    // given.
    if (!has_suffix(name)) candidates = {std::string(name) + ".exe", std::string(name) + ".com"};
    std::size_t start = 0;
    // `<=` admits the empty element after a final ";", where substr is still valid; is_absolute
    // then rejects it.
    while (start <= path_variable.size()) {
        std::size_t semi = path_variable.find(';', start);
        std::string_view dir = path_variable.substr(start, semi == std::string_view::npos ? semi : semi - start);
        // Quotes around an element are allowed by Windows; relative elements are never searched.
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        if (is_absolute(dir)) {
            // All candidates are tried in one folder before the next, so "tool.com" in an earlier
            // folder wins over "tool.exe" in a later one.
            for (const auto& c : candidates) {
                const std::string full = join(dir, c);
                if (exists(full)) return full;
            }
        }
        // Must come before the step below: npos + 1 wraps to 0 and the search would start over
        // without end.
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return std::nullopt;
}

}  // namespace orvane::platform
