// The module constants and the line matchers of the deployment file editor.
#include "orvane/config_loader.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#if !defined(_WIN32)
#include <sys/random.h>
#endif

#include <nlohmann/json.hpp>

#include "orvane/build_flavor.hpp"
#include "orvane/errors.hpp"
#include "orvane/file_replace.hpp"
#include "orvane/logging.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/config_loader/detail.hpp"

namespace orvane::config_loader {

namespace tf = orvane::text_forms;
using namespace detail;

// Holds the default paths and word lists shared by the loader, and recognises table headers and
// key lines in TOML text, one line at a time. The two configuration paths are worked out on first
// use and then kept for the life of the process. The matchers are plain left-to-right scans that
// keep no state and allow only spaces and tabs between tokens.
const fs::path& default_repo_root() { return paths::default_install_root(); }

const fs::path& example_config_path() {
    static const fs::path p = default_repo_root() / "config" / "example.toml";
    return p;
}

const fs::path& default_config_path() {
    static const fs::path p = compute_default_config_path(Deps{});
    return p;
}

const std::vector<std::string> _TRUTHY{"yes", "true", "1", "on"};

const std::vector<std::string> _FALSEY{"0", "false", "off", "no"};

const ModeAliases _MODE_ALIASES{
    {"always", {"1", "true", "yes", "on", "force", "all"}},
    {"skip", {"0", "false", "no", "off", "none"}},
};

namespace {
std::string_view without_final_lf(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}
// Returns at most s.size() when i starts within the text, so callers may pass the result straight
// to substr, which throws for a start beyond the end.
std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}
}  // namespace

// The name must be followed by the closing bracket, so for "capture" the line "[capture] # mic"
// matches while "[capture.x]" stops at the dot.
bool header_line_matches(std::string_view line, std::string_view section) {
    std::string_view s = without_final_lf(line);
    std::size_t i = skip_blanks(s, 0);
    if (i >= s.size() || s[i] != '[') return false;
    i = skip_blanks(s, i + 1);
    if (s.substr(i, section.size()) != section) return false;
    i = skip_blanks(s, i + section.size());
    if (i >= s.size() || s[i] != ']') return false;
    i = skip_blanks(s, i + 1);
    if (i == s.size()) return true;
    if (s[i] != '#') return false;
    return s.find('\n', i) == std::string_view::npos;
}

// A second bracket is not looked at, so "[[inputs]]" counts as a header just as "[capture]" does.
bool any_header_matches(std::string_view line) {
    std::size_t i = skip_blanks(line, 0);
    return i < line.size() && line[i] == '[';
}

// Requiring '=' right after the key and its blanks keeps longer names apart: for key "port", "port
// = 1" matches but "port_b = 1" does not. A commented-out line fails at its '#'.
bool key_line_matches(std::string_view line, std::string_view key) {
    std::size_t i = skip_blanks(line, 0);
    if (line.substr(i, key.size()) != key) return false;
    i = skip_blanks(line, i + key.size());
    return i < line.size() && line[i] == '=';
}

}  // namespace orvane::config_loader
