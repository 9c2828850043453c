#pragma once
// The keys of the macOS plan's steps, in the order the plans run them. A key is the step's
// "installer.steps." catalogue key; the plan (plan.cpp), the uninstall plan (uninstall.cpp) and the
// tests name steps only through these. No macOS step carries an undo: a failed step is never rolled back.
#include <array>
#include <string_view>

namespace orvane::install::routine::macos_os::macos_steps {

// Install, upgrade and repair.
inline constexpr std::string_view STOP_SERVICE = "stop_service";
inline constexpr std::string_view COPY_FILES = "copy_files";
inline constexpr std::string_view SERVICE_ACCOUNT = "service_account";
inline constexpr std::string_view SERVICE = "service";
inline constexpr std::string_view LAUNCHER_TRAY = "mac_launcher_tray";
inline constexpr std::string_view NETWORK_TIME = "mac_network_time";  // only with the answers' w32time
inline constexpr std::string_view START = "start";                    // only with the answers' start

// Uninstall.
inline constexpr std::string_view REMOVE_SERVICE = "remove_service";
inline constexpr std::string_view REMOVE_LAUNCHER = "mac_remove_launcher";
inline constexpr std::string_view REMOVE_APP = "remove_app";
inline constexpr std::string_view REMOVE_DATA = "remove_data";  // with the answers' remove_data
inline constexpr std::string_view KEEP_DATA = "keep_data";      // without it

// Every step an install plan can hold, in plan order.
inline constexpr std::array<std::string_view, 7> INSTALL = {
    STOP_SERVICE, COPY_FILES, SERVICE_ACCOUNT, SERVICE, LAUNCHER_TRAY, NETWORK_TIME, START};

}  // namespace orvane::install::routine::macos_os::macos_steps

namespace orvane::install::routine {
namespace macos_steps = macos_os::macos_steps;
}  // namespace orvane::install::routine
