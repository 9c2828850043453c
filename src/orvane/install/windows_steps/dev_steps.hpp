#pragma once
// The steps that serve development installs only: the checkout's runtime environment, the data folder, the
// service through WinSW, the Defender exclusion, the tray at sign-in, and the icons, Start-menu shortcut
// and the tray's application user model id.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/install/routine/commands.hpp"
#include "orvane/install/routine/windows/access.hpp"
#include "orvane/install/routine/windows/service_control.hpp"
#include "orvane/install/windows_steps/options.hpp"

namespace orvane::install::windows_steps {

namespace fs = std::filesystem;

// Collaborators of the development steps besides the runner; empty members mean the real facility.
struct DevDeps {
    // The local file of a Windows path: the path itself on Windows; tests map drive paths into a folder.
    std::function<fs::path(const std::string& windows_path)> local;
    // Fetches `url` into `dest`, which is written only when the body's SHA-256 equals `sha256` (default _download).
    std::function<void(const std::string& url, const fs::path& dest, const std::string& sha256)> download;
    // The installer's own environment, which children get with one variable added.
    std::function<routine::Env()> environment;
    Sleep sleep;
    // The service wrapper's expected SHA-256 (default WINSW_SHA256).
    std::optional<std::string> winsw_sha256;
};

// The environment tool's variable that names its runtime folder.
inline constexpr std::string_view ENV_TOOL_RUNTIME_VAR = "UV_PYTHON_INSTALL_DIR";
inline constexpr std::string_view RUNTIMES_DIR_NAME = "runtimes";
inline constexpr std::string_view SHORTCUT_DESCRIPTION = "Open Orvane and its tray icon";

// The environment tool found on the search path, else the one in ~/.local/bin.
std::string default_env_tool(const EnvLookup& env = {});

// The environment's search-path file that points its runtime at the checkout.
std::string path_file(const Options& o);

// Text as Windows text files hold it: every line feed as CR LF.
std::string windows_text(std::string_view text);

void step_program(const Options& o, Runner& r, const DevDeps& deps = {});
void step_data(const Options& o, Runner& r, const DevDeps& deps = {});
void step_service(const Options& o, Runner& r, const DevDeps& deps = {});
void step_defender(const Options& o, Runner& r);
void step_tray(const Options& o, Runner& r);
void step_start_menu(const Options& o, Runner& r, const DevDeps& deps = {});

// The ICO file (one frame drawn at each size) and a byte copy of the checkout's web icon.
void write_icons(const Options& o, const DevDeps& deps = {});
// One line of PowerShell that writes the Start-menu shortcut at `shortcut`.
std::string shortcut_script(const Options& o, std::string_view shortcut);

// The accounts other than Administrators, SYSTEM, the installer's own helpers and `user_sid` that may
// change the checkout, as "SID name" lines of a PowerShell query; empty in a dry run or when unreadable.
std::vector<std::string> checkout_writers(const Options& o, Runner& r, std::string_view user_sid = {});
std::string checkout_writers_script(std::string_view checkout);

}  // namespace orvane::install::windows_steps
