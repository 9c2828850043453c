#pragma once
// The keys of the Windows plans' steps, in the order the plans run them. A key is the step's
// "installer.steps." catalogue key; it names the step's undo in the undo plan. The plan (plan.cpp), the
// uninstall plan (uninstall.cpp) and the tests name steps only through these. (The namespace is not
// windows_steps: that is the development install's.)
#include <array>
#include <string_view>

namespace orvane::install::routine::windows_os::win_steps {

// Install, upgrade and repair; each carries its undo.
inline constexpr std::string_view STOP_SERVICE = "stop_service";
inline constexpr std::string_view COPY_FILES = "copy_files";
inline constexpr std::string_view OPERATORS_GROUP = "operators_group";
inline constexpr std::string_view SERVICE_FIREWALL = "service_firewall";
inline constexpr std::string_view START_MENU = "start_menu";
inline constexpr std::string_view WINDOWS_TIME = "windows_time";  // only with the answers' w32time
inline constexpr std::string_view START = "start";                // only with the answers' start

// Uninstall.
inline constexpr std::string_view REMOVE_SERVICE = "remove_service";
inline constexpr std::string_view REMOVE_START_MENU = "remove_start_menu";
inline constexpr std::string_view REMOVE_APP = "remove_app";
inline constexpr std::string_view REMOVE_DATA = "remove_data";  // with the answers' remove_data
inline constexpr std::string_view KEEP_DATA = "keep_data";      // without it

// Every step an install plan can hold, in plan order.
inline constexpr std::array<std::string_view, 7> INSTALL = {
    STOP_SERVICE, COPY_FILES, OPERATORS_GROUP, SERVICE_FIREWALL, START_MENU, WINDOWS_TIME, START};

}  // namespace orvane::install::routine::windows_os::win_steps

namespace orvane::install::routine {
namespace win_steps = windows_os::win_steps;
}  // namespace orvane::install::routine
