#pragma once
// The Windows Time settings of an install: automatic start, a manual peer list polled every 64 seconds,
// and a resynchronisation at once.
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/routine/windows/access.hpp"
#include "orvane/install/routine/windows/options.hpp"

namespace orvane::install::routine::windows_os {

inline constexpr std::string_view W32TIME_CONFIG_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\W32Time\\Config";
// Accepted by every command of the step: file not found, invalid parameter, no such service, service not
// started, element not found.
inline const routine::Ok W32TIME_OK = {0, 2, 87, 1060, 1062, 1168};

// The ten commands, in order.
std::vector<std::vector<std::string>> w32time_cmds(std::string_view peers);

// Runs w32time_cmds of Options::peers in order. A code outside W32TIME_OK raises InstallError at that
// command; the later ones do not run and the earlier changes stay.
void step_w32time(const Options& o, Runner& r);

}  // namespace orvane::install::routine::windows_os
