// Finding the configuration file and reading it over the example file.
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
#include "orvane/json_depth.hpp"
#include "orvane/file_replace.hpp"
#include "orvane/logging.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/config_loader/detail.hpp"

namespace orvane::config_loader {

namespace tf = orvane::text_forms;
using namespace detail;

// Decides which configuration file applies and builds the raw settings table from it. The path
// comes from WORKER_CONFIG, then from an installed product's location, then from the default.
// Loading lays that file over the example, so a deployment needs to hold only what differs. The
// host's time zone is found in a similar way, with the TZ variable first, then the system and UTC
// last.
std::string system_iana_timezone(const Deps& deps) {
    std::string tz = tf::strip(env(deps, "TZ").value_or(""));
    std::size_t i = 0;
    while (i < tz.size() && tz[i] == ':') ++i;
    // ":Europe/Berlin" gives "Europe/Berlin"; a value of colons alone falls through to the host
    // lookup.
    if (i < tz.size()) return tz.substr(i);
    std::string name;
    try {
        name = deps.host_timezone ? deps.host_timezone() : real_host_timezone();
    } catch (const std::exception& e) {
        log()->warn("host time zone not found ({}); using UTC", e.what());
        return "UTC";
    }
    return name.empty() ? "UTC" : name;
}

// Finds the configuration of an installed product build and returns nothing for other builds. The
// manifest's data_dir is tried first and the fixed location second, and each counts only if a
// regular file is there.
std::optional<fs::path> detail::_product_linux_config(const Deps& deps) {
    if (paths::uses_os_data_dir(deps.folders)) return std::nullopt;
    if (!paths::is_product_build(deps.folders)) return std::nullopt;
    try {
        fs::path manifest = paths::install_root(deps.folders).parent_path() / "install.json";
        const std::string raw = read_text_file(manifest, false);
        const std::optional<nlohmann::json> doc = json_depth::parse_whole(raw);
        if (!doc) throw ValueError("install.json is no JSON document");
        // Thrown only to reach the handler below, which moves on to the fixed location.
        if (!doc->is_object() || !doc->contains("data_dir")) throw KeyError("data_dir");
        const auto& dd = doc->at("data_dir");
        std::string text;
        if (dd.is_string())
            text = dd.get<std::string>();
        else if (dd.is_null())
            text = "None";
        else if (dd.is_boolean())
            text = dd.get<bool>() ? "True" : "False";
        else
            text = dd.dump();
        fs::path candidate = platform::utf8_path(text) / "config.toml";
        // The path must be absolute: a null data_dir turns into "None/config.toml", which is
        // relative and is passed over.
        if (candidate.is_absolute() && regular_file_at(candidate)) return candidate;
    } catch (const std::exception&) {
        // A missing, unreadable or malformed manifest falls through to the fixed location.
    }
    fs::path fixed = deps.product_linux_config ? *deps.product_linux_config : fs::path(PRODUCT_LINUX_CONFIG);
    if (regular_file_at(fixed)) return fixed;
    return std::nullopt;
}

// Does not check that the file exists, so callers must handle its absence.
fs::path config_path(const Deps& deps) {
    std::string raw = tf::strip(env(deps, "WORKER_CONFIG").value_or(""));
    if (raw.empty()) {
        if (auto p = detail::_product_linux_config(deps)) return *p;
        return default_config(deps);
    }
    fs::path p = paths::expand_user(platform::utf8_path(raw), deps.folders);
    return absolute_from(p, deps);
}

// Merges tables key by key at every depth and replaces anything else whole, arrays included. With
// {a={x=1,y=2}} below {a={y=3}} the result is {a={x=1,y=3}}.
TomlTable merge_config(const TomlTable& base, const TomlTable& over) {
    TomlTable out = base;
    for (const auto& [k, v] : over) {
        TomlValue* mine = out.find(k);
        if (mine && mine->is_table() && v.is_table()) {
            *mine = TomlValue(merge_config(mine->as_table(), v.as_table()));
        } else {
            out.set(k, v);
        }
    }
    return out;
}

// Two paths that cannot be resolved count as different, so a failure here never reaches the caller
// as a system_error.
bool detail::_same_file(const fs::path& a, const fs::path& b) {
    try {
        return paths::resolve_path(a) == paths::resolve_path(b);
    } catch (const std::system_error&) {
        return false;
    }
}

TomlTable load_raw_config(const fs::path& path, const Deps& deps) {
    fs::path p = deps.current_dir ? absolute_from(path, deps) : path;
    TomlTable mine = parse_toml_file(p);
    fs::path example = example_path(deps);
    // The example itself needs no defaults beneath it, so it is not parsed a second time.
    if (detail::_same_file(p, example)) return mine;
    TomlTable base = parse_toml_file(example);
    return merge_config(base, mine);
}

// A missing section, or a plain value under its name, reads as an empty table, so callers can look
// up keys without a test. The reference points into raw and must not outlive it.
const TomlTable& detail::_table(const TomlTable& raw, std::string_view name) {
    static const TomlTable empty;
    const TomlValue* v = raw.find(name);
    if (v && v->is_table()) return v->as_table();
    return empty;
}

}  // namespace orvane::config_loader
