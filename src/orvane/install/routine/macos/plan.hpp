#pragma once
// The keys of the macOS plan's steps, in the order the plans run them. A key is the suffix of the step's
// catalogue keys (step_catalogue_key); the plan (plan.cpp), the uninstall plan (uninstall.cpp) and the
// tests name steps only through these. No macOS step carries an undo: a failed step is never rolled back.
// The macOS keys of their own begin with "mac_"; their titles have no explanation in the wizard.
#include <array>
#include <string_view>

#include "orvane/install/routine/step_keys.hpp"

namespace orvane::install::routine::macos_os::macos_steps {

// The keys every backend has: STOP_SERVICE, COPY_FILES, START and the uninstall's REMOVE_SERVICE,
// REMOVE_APP, REMOVE_DATA and KEEP_DATA.
using namespace shared_steps;

// Install, upgrade and repair.
inline constexpr std::string_view SERVICE_ACCOUNT = "service_account";
inline constexpr std::string_view SERVICE = "service";
inline constexpr std::string_view LAUNCHER_TRAY = "mac_launcher_tray";
inline constexpr std::string_view NETWORK_TIME = "mac_network_time";  // only with the answers' w32time

// Uninstall.
inline constexpr std::string_view REMOVE_LAUNCHER = "mac_remove_launcher";

// Every step an install plan can hold, in plan order.
inline constexpr std::array<std::string_view, 7> INSTALL = {
    STOP_SERVICE, COPY_FILES, SERVICE_ACCOUNT, SERVICE, LAUNCHER_TRAY, NETWORK_TIME, START};
// Every step an uninstall plan can hold, in plan order (one of the last two).
inline constexpr std::array<std::string_view, 5> UNINSTALL = {REMOVE_SERVICE, REMOVE_LAUNCHER, REMOVE_APP, REMOVE_DATA,
                                                              KEEP_DATA};

}  // namespace orvane::install::routine::macos_os::macos_steps

namespace orvane::install::routine {
namespace macos_steps = macos_os::macos_steps;
}  // namespace orvane::install::routine
