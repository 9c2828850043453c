#pragma once
// The development install's use of the Windows options record (shared with the packaged install) and the
// constants of its own steps.
#include <string_view>

#include "orvane/install/routine/commands.hpp"
#include "orvane/install/routine/windows/options.hpp"

namespace orvane::install::windows_steps {

// Every step of the development install works on the shared record and the shared constants.
using namespace routine::windows_os;
using routine::Runner;
// Not the installer's own name of the same spelling.
using routine::windows_os::APP_NAME;

inline constexpr std::string_view VCREDIST_URL = "https://aka.ms/vs/17/release/vc_redist.x64.exe";
inline constexpr std::string_view VCREDIST_KEY = "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
// The runtime version the development environment installs.
inline constexpr std::string_view RUNTIME_VERSION = "3.13";

}  // namespace orvane::install::windows_steps
