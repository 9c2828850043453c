#pragma once
// The development install's service wrapper XML: the shared text with the development command as its
// writer and the service program's module command as its arguments.
#include <string>
#include <string_view>

#include "orvane/install/routine/windows/texts.hpp"
#include "orvane/install/windows_steps/options.hpp"

namespace orvane::install::windows_steps {

inline constexpr std::string_view WINSW_COMMENT =
    "<!-- Written by `python3 -m orvane install-windows`; reinstall to change. -->";
inline constexpr std::string_view WINSW_ARGUMENTS = "-m orvane supervise";

// The WinSW configuration: written beside Options::winsw_exe() with the suffix ".xml".
std::string winsw_xml(const Options& o);

}  // namespace orvane::install::windows_steps
