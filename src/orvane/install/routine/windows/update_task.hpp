#pragma once
// The Windows scheduled task of the updater: it applies a downloaded update as SYSTEM when the service
// (or an operator) starts it, as the systemd units do on Linux.
#include <string>
#include <string_view>

#include "orvane/platform/platform.hpp"
#include "orvane/platform/winapi.hpp"

namespace orvane::install::routine::update_helper {

inline constexpr std::string_view TASK_NAME = "\\Orvane\\Update";
inline constexpr std::string_view RUN_TASK_NAME = "\\Orvane\\UpdateRun";
inline constexpr int TIMEOUT_S = 1800;

// The PowerShell script that registers TASK_NAME (SYSTEM, no trigger, at most TIMEOUT_S seconds) and lets
// Local Service, the operators group and, when given, `user` read and run it. Every value goes into the
// script as a single-quoted literal.
std::string task_script(std::string_view app_exe, std::string_view app_dir, std::string_view operators_group,
                        std::string_view user = {});
// The Windows system folder; "C:\Windows\System32" when the lookup gives nothing, and on other systems.
std::string system_dir(platform::WinApiPtr api = {}, platform::Platform on = {});

}  // namespace orvane::install::routine::update_helper
