// The configured [paths], [timebase] and [sync_health] sections.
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

// Picks the known keys of three sections out of the merged table, so that callers receive small
// tables without unknown entries. Keys that are not configured are left out instead of being
// filled with defaults. Paths are turned into trimmed text, while the other two sections pass
// their values on unchanged.
TomlTable configured_paths(const TomlTable& raw) {
    const TomlTable& t = detail::_table(raw, "paths");
    TomlTable out;
    for (const char* key : {"data_dir", "log_dir", "plugins_dir", "web_bundle_dir"}) {
        const TomlValue* v = t.find(key);
        if (!v) continue;
        std::string s = tf::strip(toml_text_form(*v));
        // A blank path counts as not configured, so its key is missing from the result.
        if (!s.empty()) out.set(key, s);
    }
    return out;
}

TomlTable configured_timebase(const TomlTable& raw) {
    const TomlTable& t = detail::_table(raw, "timebase");
    TomlTable out;
    // Values keep their TOML type and are not checked here, so a wrong mode or number reaches the
    // caller as written.
    for (const char* key : {"mode", "window_hours"})
        if (const TomlValue* v = t.find(key)) out.set(key, *v);
    return out;
}

TomlTable configured_sync_health(const TomlTable& raw) {
    const TomlTable& t = detail::_table(raw, "sync_health");
    TomlTable out;
    if (const TomlValue* v = t.find("server")) out.set("server", *v);
    return out;
}

}  // namespace orvane::config_loader
