#pragma once
// The keys of the Linux plans' steps, in the order the plans run them. A key is the suffix of the step's
// catalogue keys (step_catalogue_key); it names the step's undo in the undo plan. The plan (plan.cpp),
// the uninstall plan (uninstall.cpp) and the tests name steps only through these.
#include <array>
#include <string_view>

#include "orvane/install/routine/step_keys.hpp"

namespace orvane::install::routine::linux_steps {

// The keys every backend has: STOP_SERVICE, COPY_FILES, START and the uninstall's REMOVE_SERVICE,
// REMOVE_APP, REMOVE_DATA and KEEP_DATA.
using namespace shared_steps;

// Install, upgrade and repair; each carries its undo.
inline constexpr std::string_view SERVICE_ACCOUNT = "service_account";
inline constexpr std::string_view SERVICE = "service";
inline constexpr std::string_view MENU_TRAY = "menu_tray";
inline constexpr std::string_view TIME_SYNC =
    "time_sync";  // only with the answers' install_chrony or disable_timesyncd

// Uninstall.
inline constexpr std::string_view REMOVE_MENU = "remove_menu";

// Every step an install plan can hold, in plan order.
inline constexpr std::array<std::string_view, 7> INSTALL = {
    STOP_SERVICE, COPY_FILES, SERVICE_ACCOUNT, SERVICE, MENU_TRAY, TIME_SYNC, START};
// Every step an uninstall plan can hold, in plan order (one of the last two).
inline constexpr std::array<std::string_view, 5> UNINSTALL = {REMOVE_SERVICE, REMOVE_MENU, REMOVE_APP, REMOVE_DATA,
                                                              KEEP_DATA};

}  // namespace orvane::install::routine::linux_steps
