#pragma once
// The keys of the Windows plans' steps, in the order the plans run them. A key is the suffix of the step's
// catalogue keys (step_catalogue_key); it names the step's undo in the undo plan. The plan (plan.cpp), the
// uninstall plan (uninstall.cpp) and the tests name steps only through these. (The namespace is not
// windows_steps: that is the development install's.)
#include <array>
#include <string_view>

#include "orvane/install/routine/step_keys.hpp"

namespace orvane::install::routine::windows_os::win_steps {

// The keys every backend has: STOP_SERVICE, COPY_FILES, START and the uninstall's REMOVE_SERVICE,
// REMOVE_APP, REMOVE_DATA and KEEP_DATA.
using namespace shared_steps;

// Install, upgrade and repair; each carries its undo.
inline constexpr std::string_view OPERATORS_GROUP = "operators_group";
inline constexpr std::string_view SERVICE_FIREWALL = "service_firewall";
inline constexpr std::string_view START_MENU = "start_menu";
inline constexpr std::string_view WINDOWS_TIME = "windows_time";  // only with the answers' w32time

// Uninstall.
inline constexpr std::string_view REMOVE_START_MENU = "remove_start_menu";

// Every step an install plan can hold, in plan order.
inline constexpr std::array<std::string_view, 7> INSTALL = {
    STOP_SERVICE, COPY_FILES, OPERATORS_GROUP, SERVICE_FIREWALL, START_MENU, WINDOWS_TIME, START};
// Every step an uninstall plan can hold, in plan order (one of the last two).
inline constexpr std::array<std::string_view, 5> UNINSTALL = {REMOVE_SERVICE, REMOVE_START_MENU, REMOVE_APP,
                                                              REMOVE_DATA, KEEP_DATA};

}  // namespace orvane::install::routine::windows_os::win_steps

namespace orvane::install::routine {
namespace win_steps = windows_os::win_steps;
}  // namespace orvane::install::routine
