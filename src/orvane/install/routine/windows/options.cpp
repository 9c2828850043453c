/*
 * Derives the folders and programs of an install from its program and data folders, and recognises
 * SID texts. The path members join Windows path texts from the current fields, so a changed
 * program_dir moves everything derived from it. ProductOptions replaces the app folder and the
 * launchers and inherits the rest. Only tray_exe looks at the disk, through the mapping that
 * local_paths also provides.
 */
#include "orvane/install/routine/windows/options.hpp"

#include <system_error>

#include "orvane/install/routine/constants.hpp"

#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win_path.hpp"

namespace orvane::install::routine::windows_os {

namespace {

using platform::WinPath;

// A given lookup replaces the process environment completely: when it returns none, the caller's
// default applies.
std::optional<std::string> lookup(const EnvLookup& env, const std::string& name) {
    if (env) return env(name);
    return platform::environment_variable(name);
}

std::string join(const std::string& base, std::string_view rel) { return (WinPath(base) / rel).str(); }

// Turns "C:\Data\logs" into "C:/Data/logs"; the drive letter stays as part of the text.
std::filesystem::path slashed(const std::string& windows_path) {
    std::string out = windows_path;
    for (char& c : out)
        if (c == '\\') c = '/';
    return platform::utf8_path(out);
}

bool digits(std::string_view s) {
    // An empty group is refused here, which is what makes is_sid reject "S-1-5-" and "S-1--5".
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Cuts off one group of digits per round. "S-1-5-18" leaves "5-18", which makes two groups and
// passes; "S-1-5" makes only one and fails.
bool is_sid(std::string_view text) {
    if (text.substr(0, 4) != "S-1-") return false;
    text.remove_prefix(4);
    std::size_t groups = 0;
    while (true) {
        const std::size_t dash = text.find('-');
        if (!digits(text.substr(0, dash))) return false;
        ++groups;
        if (dash == std::string_view::npos) break;
        text.remove_prefix(dash + 1);
    }
    return groups >= 2;
}

std::string detail::_default_program_dir(const EnvLookup& env) {
    return join(lookup(env, "ProgramFiles").value_or("C:\\Program Files"), APP_NAME);
}

std::string detail::_default_data_dir(const EnvLookup& env) {
    return join(lookup(env, "ProgramData").value_or("C:\\ProgramData"), APP_NAME);
}

std::string start_menu_dir(const EnvLookup& env) {
    return join(lookup(env, "ProgramData").value_or("C:\\ProgramData"), "Microsoft\\Windows\\Start Menu\\Programs");
}

std::string Options::app_dir() const { return dev_source ? *dev_source : join(program_dir, "app"); }
std::string Options::env_dir() const { return join(program_dir, ENV_DIR_NAME); }
std::string Options::runtime_exe() const { return join(join(env_dir(), "Scripts"), RUNTIME_EXE_NAME); }
std::string Options::runtime_exe_windowless() const {
    return join(join(env_dir(), "Scripts"), RUNTIME_EXE_WINDOWLESS_NAME);
}
std::string Options::service_dir() const { return join(program_dir, "service"); }
std::string Options::winsw_exe() const { return join(service_dir(), std::string(SERVICE_ID) + "Service.exe"); }
std::string Options::icon() const { return join(program_dir, std::string(APP_NAME) + ".ico"); }
std::string Options::icon_png() const { return join(program_dir, std::string(APP_NAME) + ".png"); }
std::string Options::config() const { return join(data_dir, "config.toml"); }

LocalPath local_paths(platform::WinApiPtr api) {
    api = platform::or_system(std::move(api));
    // The lambda holds its own copy of the pointer, so the API object lives as long as the
    // returned function.
    return [api](const std::string& windows_path) -> std::filesystem::path {
        try {
            return api->local_path(windows_path);
        } catch (const platform::Unavailable&) {
            return slashed(windows_path);
        }
    };
}

std::string ProductOptions::app_dir() const { return join(program_dir, "app"); }

std::string ProductOptions::runtime_exe() const { return join(app_dir(), std::string(APP_EXE) + ".exe"); }

std::string ProductOptions::runtime_exe_windowless() const { return runtime_exe(); }

std::string ProductOptions::tray_exe() const {
    const std::string tray = join(app_dir(), std::string(GUI_APP_EXE) + ".exe");
    // With an error code the test does not throw: a path that cannot be examined counts as no tray
    // program and the core launcher is returned.
    std::error_code ec;
    // A record whose `local` was never set still works, since calling an empty std::function would
    // throw.
    const std::filesystem::path where = local ? local(tray) : local_paths()(tray);
    // A folder of that name is no tray program.
    if (std::filesystem::is_regular_file(where, ec)) return tray;
    return runtime_exe();
}

std::string ProductOptions::uninstall_dir() const { return join(program_dir, "uninstall"); }

std::string ProductOptions::uninstaller() const { return join(uninstall_dir(), std::string(INSTALLER_NAME) + ".exe"); }

}  // namespace orvane::install::routine::windows_os
