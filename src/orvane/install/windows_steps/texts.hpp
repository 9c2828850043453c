#pragma once
// The text builders of the Windows service steps: the service wrapper's XML file, the access entry of the
// operators group and its insertion into a security descriptor, and the first configuration file. Pure
// functions; every value is escaped for the syntax it goes into.
#include <optional>
#include <string>
#include <string_view>

#include "orvane/install/windows_steps/options.hpp"

namespace orvane::install::windows_steps {

// The comment line and the service's argument text, each written exactly once by winsw_xml, so that the
// packaged variant can replace them.
inline constexpr std::string_view WINSW_COMMENT =
    "<!-- Written by `python3 -m orvane install-windows`; reinstall to change. -->";
inline constexpr std::string_view WINSW_ARGUMENTS = "-m orvane supervise";

// The WinSW configuration: written beside Options::winsw_exe() with the suffix ".xml".
std::string winsw_xml(const Options& o);
// The message naming the first folder of `o` (program, data, source checkout) that winsw_xml could not
// write, a character XML 1.0 cannot carry; none when every one can stand there.
std::optional<std::string> winsw_xml_refusal(const Options& o);

// "(A;;CCLCSWRPWPDTLORC;;;<sid>)".
std::string operators_ace(std::string_view sid);

// `sddl` with `ace` as the last entry of its discretionary list (before an "S:" part); unchanged when the
// entry is there already.
std::string add_ace(std::string_view sddl, std::string_view ace);

// The first config.toml of a Windows install.
std::string config_text(const Options& o);

// The web_bundle_dir line exactly as config_text writes it for a data folder, and a configuration text
// without that line (each line compared trimmed), for installs whose service finds its bundle itself.
std::string web_bundle_line(std::string_view data_dir);
std::string strip_web_bundle_dir(std::string_view text, std::string_view data_dir);

}  // namespace orvane::install::windows_steps
