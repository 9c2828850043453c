#pragma once
// The packaged Windows install: its options record, which runs the payload's core launcher from the
// program folder's "app" folder, and the texts and commands in which it differs from a development
// install. Only the tray program's test looks at the file system.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/windows_steps/options.hpp"
#include "orvane/platform/winapi.hpp"

namespace orvane::install::routine::windows_os {

// Where a Windows path text lives on the file system this program sees.
using LocalPath = std::function<std::filesystem::path(const std::string& windows_path)>;

// The platform layer's mapping (the path itself on Windows). Where the platform has no Windows paths
// at all, the text with "/" for each "\", so that a dry run elsewhere reads the folders it was given.
LocalPath local_paths(platform::WinApiPtr api = {});

// The options of a packaged install: the same fields as the development options, other derived paths.
struct ProductOptions : windows_steps::Options {
    // How the tray program's test reaches the file system (default: local_paths()).
    LocalPath local;

    std::string app_dir() const override;                 // program_dir\app, whatever dev_source says
    std::string runtime_exe() const override;             // app_dir\orvane-core.exe
    std::string runtime_exe_windowless() const override;  // the same
    // app_dir\orvane.exe while that is a regular file, else runtime_exe(); tested at every call.
    std::string tray_exe() const;
    std::string uninstall_dir() const;  // program_dir\uninstall
    std::string uninstaller() const;    // uninstall_dir\orvane-installer.exe
};

// The first config.toml: the development text without its web_bundle_dir line.
std::string product_config_text(const ProductOptions& o);

// The text without every line that, trimmed, is exactly the web_bundle_dir line the first configuration
// writes for `data_dir`; the other lines keep their own line ends.
std::string strip_web_bundle_dir(std::string_view text, std::string_view data_dir);

// The service wrapper's XML: the core launcher with the single argument "supervise", written by "the
// Orvane installer".
std::string product_winsw_xml(const ProductOptions& o);

// One PowerShell line that writes the Start-menu shortcut `lnk` to the tray program.
std::string product_shortcut_script(const ProductOptions& o, std::string_view lnk);

// Whether the answers name a program folder other than the default one, compared as Windows names
// folders (separators, "." and "..", a trailing separator, case).
bool is_custom_install_dir(const Answers& a, const EnvLookup& env = {});
// A Windows path text in that compared form.
std::string normalise_win_path(std::string_view path);

using Command = std::vector<std::string>;

// Administrators made owner of the folder, then the standard access list inherited by everything in it.
std::vector<Command> program_acl_cmds(std::string_view program_dir, std::string_view icacls);

// The payload staging folder readable by Administrators and Local System only.
Command staging_acl_cmd(std::string_view path, std::string_view icacls);

// The Run value's data: the tray program in double quotes, then " tray".
std::string tray_run_data(const ProductOptions& o);
// The values of the Uninstall entry, in the order they are written.
struct UninstallValue {
    std::string name, type, data;
    friend bool operator==(const UninstallValue&, const UninstallValue&) = default;
};
std::vector<UninstallValue> uninstall_values(const ProductOptions& o);
// The reg.exe commands that write the tray's Run value and the Uninstall entry.
std::vector<std::string> tray_run_command(const ProductOptions& o);
std::vector<std::vector<std::string>> uninstall_entry_commands(const ProductOptions& o);

}  // namespace orvane::install::routine::windows_os
