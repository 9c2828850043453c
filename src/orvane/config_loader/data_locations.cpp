// The default locations of the databases and the runtime data files.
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

// Derives where the main database, its sibling databases and the runtime data files are placed.
// The main path hangs below the data folder, and the second overload lets the raw configuration
// take part in choosing that folder. Sibling names come from the text of the main path alone,
// while the device list files go to the folder that runtime_data_dir finds from the same path.
std::string default_db_path(const Deps& deps) {
    return (paths::data_dir(deps.folders) / "db" / "orvane.sqlite3").string();
}

std::string default_db_path(const TomlTable& raw, const Deps& deps) {
    return (paths::data_dir(raw, deps.folders) / "db" / "orvane.sqlite3").string();
}

namespace {

// Puts the ending between stem and suffix, so "/data/db/orvane.sqlite3" with "_cache" becomes
// "/data/db/orvane_cache.sqlite3".
std::string sibling(std::string_view main_db_path, std::string_view ending) {
    // Lexical clean-up: repeated separators, "." parts and a trailing separator go; ".." stays.
    std::string s(main_db_path);
    bool absolute = !s.empty() && s[0] == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The bound is inclusive, so a start equal to the length gives one last empty part, which is
    // dropped, and the loop then ends.
    while (i <= s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string part = s.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    // Inputs such as "", "/" and "." leave no part that could carry the ending.
    if (parts.empty()) throw ValueError(tf::quoted(std::string(main_db_path)) + " has an empty name");
    std::string name = parts.back();
    std::string stem = name, suffix;
    auto dot = name.rfind('.');
    // Only the last dot splits the name, and not when it is the first or last character: "a.b.db"
    // gives "a.b" and ".db", but ".db" is all stem.
    if (dot != std::string::npos && dot > 0 && dot < name.size() - 1) {
        stem = name.substr(0, dot);
        suffix = name.substr(dot);
    }
    parts.back() = stem + std::string(ending) + suffix;
    // The leading slash was lost with the empty parts and has to be put back, or an absolute path
    // would turn relative.
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out;
}

}  // namespace

std::string default_spectrogram_db_path(std::string_view main_db_path) { return sibling(main_db_path, "_spectrogram"); }
std::string default_cache_db_path(std::string_view main_db_path) { return sibling(main_db_path, "_cache"); }
std::string default_structure_scope_db_path(std::string_view main_db_path) {
    return sibling(main_db_path, "_structure_scope");
}

// Expansion comes first because a path starting with "~" is relative and would otherwise be placed
// below the current folder. A parent named "db" is stepped over: "/srv/x/db/a.sqlite3" and
// "/srv/x/a.sqlite3" both give "/srv/x" when resolving leaves them unchanged.
fs::path runtime_data_dir(const fs::path& main_db_path, const Deps& deps) {
    fs::path p = absolute_from(paths::expand_user(main_db_path, deps.folders), deps);
    fs::path folder = paths::resolve_path(p).parent_path();
    if (folder.filename() == "db") return folder.parent_path();
    return folder;
}

fs::path alsa_devices_json_path(const fs::path& main_db_path, const Deps& deps) {
    return runtime_data_dir(main_db_path, deps) / "alsa_devices.json";
}

fs::path audio_devices_json_path(const fs::path& main_db_path, const Deps& deps) {
    return runtime_data_dir(main_db_path, deps) / "audio_devices.json";
}

}  // namespace orvane::config_loader
