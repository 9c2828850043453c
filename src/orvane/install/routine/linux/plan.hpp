#pragma once
// The keys of the Linux plans' steps, in the order the plans run them. A key is the step's
// "installer.steps." catalogue key; it names the step's undo in the undo plan. The plan (plan.cpp), the
// uninstall plan (uninstall.cpp) and the tests name steps only through these.
#include <array>
#include <string_view>

namespace orvane::install::routine::linux_steps {

// Install, upgrade and repair; each carries its undo.
inline constexpr std::string_view STOP_SERVICE = "stop_service";
inline constexpr std::string_view COPY_FILES = "copy_files";
inline constexpr std::string_view SERVICE_ACCOUNT = "service_account";
inline constexpr std::string_view SERVICE = "service";
inline constexpr std::string_view MENU_TRAY = "menu_tray";
inline constexpr std::string_view TIME_SYNC =
    "time_sync";                                    // only with the answers' install_chrony or disable_timesyncd
inline constexpr std::string_view START = "start";  // only with the answers' start

// Uninstall.
inline constexpr std::string_view REMOVE_SERVICE = "remove_service";
inline constexpr std::string_view REMOVE_MENU = "remove_menu";
inline constexpr std::string_view REMOVE_APP = "remove_app";
inline constexpr std::string_view REMOVE_DATA = "remove_data";  // with the answers' remove_data
inline constexpr std::string_view KEEP_DATA = "keep_data";      // without it

// Every step an install plan can hold, in plan order.
inline constexpr std::array<std::string_view, 7> INSTALL = {
    STOP_SERVICE, COPY_FILES, SERVICE_ACCOUNT, SERVICE, MENU_TRAY, TIME_SYNC, START};

}  // namespace orvane::install::routine::linux_steps
