#pragma once
// The text builders of the Windows installs: the service wrapper's XML file, the access entry of the
// operators group and its insertion into a security descriptor, the first configuration file, and the
// texts and commands of the packaged install (shortcut, access lists, Run value, Uninstall entry). Pure
// functions, except that those naming the tray program look for it (ProductOptions::tray_exe); every
// value is escaped for the syntax it goes into.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/windows/options.hpp"

namespace orvane::install::routine::windows_os {

// The service wrapper's XML: its header comment line (the writer of the file) and the service's argument
// text each stand in it exactly once.
std::string winsw_xml(const Options& o, std::string_view comment, std::string_view arguments);
// The message naming the first folder of `o` (program, data, source checkout) that winsw_xml could not
// write, a character XML 1.0 cannot carry; none when every one can stand there.
std::optional<std::string> winsw_xml_refusal(const Options& o);

// The packaged install's header comment and arguments: the core launcher takes the command itself.
inline constexpr std::string_view PRODUCT_WINSW_COMMENT =
    "<!-- Written by the Orvane installer; reinstall to change. -->";
inline constexpr std::string_view PRODUCT_WINSW_ARGUMENTS = "supervise";

// The service wrapper's XML of a packaged install: the core launcher with the single argument
// "supervise", written by "the Orvane installer".
std::string product_winsw_xml(const ProductOptions& o);

// "(A;;CCLCSWRPWPDTLORC;;;<sid>)".
std::string operators_ace(std::string_view sid);

// `sddl` with `ace` as the last entry of its discretionary list (before an "S:" part); unchanged when the
// entry is there already.
std::string add_ace(std::string_view sddl, std::string_view ace);

// The first config.toml of a Windows install.
std::string config_text(const Options& o);

// The web_bundle_dir line exactly as config_text writes it for a data folder.
std::string web_bundle_line(std::string_view data_dir);

// The first config.toml of a packaged install: config_text without its web_bundle_dir line.
std::string product_config_text(const ProductOptions& o);

// The text without every line that, trimmed, is exactly the web_bundle_dir line the first configuration
// writes for `data_dir`; the other lines keep their own line ends.
std::string strip_web_bundle_dir(std::string_view text, std::string_view data_dir);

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
// `name_folder`: the UninstallString names the program folder too (any but the default one), so that the
// entry reaches its own install even where the kept copy cannot tell it from its own place.
std::vector<UninstallValue> uninstall_values(const ProductOptions& o, bool name_folder = false);
// The command the installed-apps list runs to uninstall: the kept copy with "--action uninstall".
std::string uninstall_string(const ProductOptions& o, bool name_folder);
// The key of the tray's application user model id: AUMID_KEY \ APP_USER_MODEL_ID.
std::string aumid_key();

// The reg.exe commands that write the tray's Run value and the Uninstall entry.
std::vector<std::string> tray_run_command(const ProductOptions& o);
std::vector<std::vector<std::string>> uninstall_entry_commands(const ProductOptions& o, bool name_folder = false);

}  // namespace orvane::install::routine::windows_os
