#pragma once
// The folder model: the product's name, the web server's ports and every folder the service and its tools
// work in. Operations only name folders; none creates one (except the write probe of dir_writable, which
// is created and removed at once).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/platform/platform.hpp"
#include "orvane/toml_tree.hpp"

namespace orvane::paths {

namespace fs = std::filesystem;

inline constexpr std::string_view APP_NAME = "Orvane";
inline constexpr int DEFAULT_SERVER_PORT = 3600;
inline constexpr int LEGACY_SERVER_PORT = 8000;

// The folder that holds the program, absolute, links resolved: the folder of the running program file,
// except for a development program run where the build left it, whose folder is the source tree's root.
// Computed once (install_root_for with this build's folders).
const fs::path& default_install_root();

// The rule behind default_install_root. A product build: the folder of `program_file`. Otherwise the
// same, unless that folder lies in `build_dir` outside `release_dir` (where the build assembles the
// release); then, and without a program file, `source_root`.
fs::path install_root_for(bool product, const fs::path& program_file, const fs::path& build_dir,
                          const fs::path& release_dir, const fs::path& source_root);

// The web bundle that ships with the program: the data root joined with "web" and "dist". Computed once.
const fs::path& default_web_dist();

enum class AppDataScope { system, user };

// Collaborators of the folder model. Every empty member means the real facility.
struct Deps {
    std::optional<orvane::platform::Platform> platform;  // none: the running platform
    std::function<bool()> is_product_build;              // the build flavour's answer
    std::optional<fs::path> install_root;                // default_install_root()
    std::optional<fs::path> web_dist;                    // default_web_dist()
    // The operating system's conventional application-data folder of an application name (system-wide or
    // for the account running the process), without vendor or version levels.
    std::function<fs::path(std::string_view platform, AppDataScope scope, std::string_view app_name)> app_data_dir;
    // Home folder of a user name; the empty name is the current user. Throws when none can be found.
    std::function<fs::path(const std::string& user)> home_dir;
    // The raw deployment configuration, read afresh each call. Default: the configuration loader's
    // load_raw_config(config_path()). Operating-system and invalid-content errors count as no configuration.
    std::function<TomlTable()> read_config;
    std::function<std::optional<std::string>(const std::string& name)> getenv;
    std::function<void(const std::string& name, const std::string& value)> setenv;
};

// The platform after applying the default.
orvane::platform::Platform effective_platform(const Deps& deps = {});
bool is_product_build(const Deps& deps = {});
fs::path install_root(const Deps& deps = {});

// The path made absolute against the current folder with symbolic links followed as far as the path exists
// (like a POSIX realpath that tolerates a missing tail); ".." and "." are removed. A loop of links throws
// std::filesystem::filesystem_error (ELOOP).
fs::path resolve_path(const fs::path& p);

// "~" alone or "~user" at the start replaced by that home folder; anything else unchanged.
fs::path expand_user(const fs::path& p, const Deps& deps = {});

// The conventional application-data folder of the platform (real default behind Deps::app_data_dir).
fs::path os_app_data_dir(std::string_view platform, AppDataScope scope, std::string_view app_name);

bool uses_os_data_dir(const Deps& deps = {});
fs::path default_data_dir(const Deps& deps = {});

// Each folder operation has two forms: without a raw configuration (the deployment file is read) and with
// one (used as given, no file is read).
fs::path data_dir(const Deps& deps = {});
fs::path data_dir(const TomlTable& raw, const Deps& deps = {});
fs::path log_dir(const Deps& deps = {});
fs::path log_dir(const TomlTable& raw, const Deps& deps = {});
fs::path recordings_dir(const Deps& deps = {});
fs::path recordings_dir(const TomlTable& raw, const Deps& deps = {});
fs::path plugins_dir(const Deps& deps = {});
fs::path plugins_dir(const TomlTable& raw, const Deps& deps = {});
fs::path web_bundle_dir(const Deps& deps = {});
fs::path web_bundle_dir(const TomlTable& raw, const Deps& deps = {});
fs::path tool_cache_dir(const Deps& deps = {});
fs::path tool_cache_dir(const TomlTable& raw, const Deps& deps = {});

// Whether a new file can be created in the folder (or its nearest existing ancestor). Memoised per process
// by the path as given.
bool dir_writable(const fs::path& path);

// Name of the just-in-time compiler cache variable and the folder put under the data folder.
inline constexpr std::string_view COMPILER_CACHE_VAR = "ORVANE_JIT_CACHE_DIR";
inline constexpr std::string_view COMPILER_CACHE_FOLDER = "jit_cache";
void ensure_compiler_cache_dir(const Deps& deps = {});

namespace detail {
// The configured folder of one [paths] key; raw null means the deployment file is read.
std::optional<fs::path> _configured(std::string_view key, const TomlTable* raw, const Deps& deps = {});
// Whether a runtime prefix lies within the install root (in either its plain absolute or resolved form).
bool _runs_from_checkout_env(const fs::path& runtime_prefix, const Deps& deps = {});
}  // namespace detail

}  // namespace orvane::paths
