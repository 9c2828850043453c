// Reading the audio relay secret and setting one key line inside a section.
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

// Reads the relay secret from a parsed table and places key lines in the raw text of a file. The
// edit works on whole lines: it finds the section header, then replaces the key's line or adds
// one, and appends the section if there is none. The result is not parsed here, so callers must
// check it before they write it.
std::string detail::_configured_secret(const TomlTable& raw) {
    const TomlValue* v = detail::_table(raw, "capture").find(_SECRET_KEY);
    if (!v) return "";
    return tf::strip(toml_text_form(*v));
}

// The line must end in a line break, since it is inserted unchanged.
std::string detail::_with_key_line(std::string_view text, std::string_view section, std::string_view key,
                                   std::string_view line) {
    std::vector<std::string> lines = tf::splitlines(text, true);
    // The line count stands for "no such header", since no line has that index.
    std::size_t start = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (header_line_matches(lines[i], section)) {
            start = i;
            break;
        }
    }
    if (start == lines.size()) {
        std::string out(text);
        // Text "a = 1" without a line end becomes "a = 1", an empty line, the new header and the
        // key line.
        if (!out.empty() && out.back() != '\n') out += '\n';
        if (!tf::is_blank(text)) out += '\n';
        out += "[" + std::string(section) + "]\n";
        out += line;
        return out;
    }
    // The search stops at the next header, so an equal key in a later section is not touched.
    std::size_t end = lines.size();
    for (std::size_t i = start + 1; i < lines.size(); ++i) {
        if (any_header_matches(lines[i])) {
            end = i;
            break;
        }
    }
    bool replaced = false;
    for (std::size_t i = start + 1; i < end; ++i) {
        if (key_line_matches(lines[i], key)) {
            // The whole line goes, including an old comment behind the value.
            lines[i] = std::string(line);
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        // If the header is the last line and lacks a line end, the key would otherwise be joined
        // to it.
        if (lines[start].empty() || lines[start].back() != '\n') lines[start] += '\n';
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(start) + 1, std::string(line));
    }
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
}

std::string detail::_with_secret(std::string_view text, std::string_view secret) {
    // The secret is put between quotes without escaping, so it must hold no quote, backslash or
    // line break.
    std::string line =
        std::string(_SECRET_KEY) + " = \"" + std::string(secret) + "\"  # generated on first start; keep private\n";
    return detail::_with_key_line(text, "capture", _SECRET_KEY, line);
}

}  // namespace orvane::config_loader
