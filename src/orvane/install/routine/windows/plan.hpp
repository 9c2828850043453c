#pragma once
// The Windows plans' steps, each declared once in a step table in the order the plans run them: its key
// (the suffix of its catalogue keys, see step_catalogue_key; it names the step's undo in the undo plan),
// when the answers ask for it and its builder. The key lists come from the tables. The plan (plan.cpp),
// the uninstall plan (uninstall.cpp) and the tests name steps only through these keys. (The namespace is
// not windows_steps: that is the development install's.)
#include <array>
#include <string_view>

#include "orvane/install/routine/step_keys.hpp"
#include "orvane/install/routine/step_table.hpp"

namespace orvane::install::routine::windows_os {

class WindowsBackend;

// The builders of the steps, each giving its step's action and undo.
namespace win_plan {

struct Run;           // what the install steps of one run share (plan.cpp)
struct UninstallRun;  // what the uninstall steps of one run share (uninstall.cpp)

PlanStep stop_service(WindowsBackend& b, const Run& r, std::string_view key);
PlanStep copy_files(WindowsBackend& b, const Run& r, std::string_view key);
PlanStep operators_group(WindowsBackend& b, const Run& r, std::string_view key);
PlanStep service_firewall(WindowsBackend& b, const Run& r, std::string_view key);
PlanStep start_menu(WindowsBackend& b, const Run& r, std::string_view key);
PlanStep windows_time(WindowsBackend& b, const Run& r, std::string_view key);
PlanStep start(WindowsBackend& b, const Run& r, std::string_view key);
bool wants_w32time(const Answers& a);

PlanStep remove_service(WindowsBackend& b, const UninstallRun& r, std::string_view key);
PlanStep remove_start_menu(WindowsBackend& b, const UninstallRun& r, std::string_view key);
PlanStep remove_app(WindowsBackend& b, const UninstallRun& r, std::string_view key);
PlanStep remove_data(WindowsBackend& b, const UninstallRun& r, std::string_view key);
PlanStep keep_data(WindowsBackend& b, const UninstallRun& r, std::string_view key);

}  // namespace win_plan

}  // namespace orvane::install::routine::windows_os

namespace orvane::install::routine::windows_os::win_steps {

// The keys every backend has: STOP_SERVICE, COPY_FILES, START and the uninstall's REMOVE_SERVICE,
// REMOVE_APP, REMOVE_DATA and KEEP_DATA.
using namespace shared_steps;

inline constexpr std::string_view OPERATORS_GROUP = "operators_group";
inline constexpr std::string_view SERVICE_FIREWALL = "service_firewall";
inline constexpr std::string_view START_MENU = "start_menu";
inline constexpr std::string_view WINDOWS_TIME = "windows_time";
inline constexpr std::string_view REMOVE_START_MENU = "remove_start_menu";

// Install, upgrade and repair; each step carries its undo.
using InstallStep = StepDecl<WindowsBackend, win_plan::Run>;
inline constexpr std::array INSTALL_STEPS = {
    InstallStep{STOP_SERVICE, &win_plan::stop_service},
    InstallStep{COPY_FILES, &win_plan::copy_files},
    InstallStep{OPERATORS_GROUP, &win_plan::operators_group},
    InstallStep{SERVICE_FIREWALL, &win_plan::service_firewall},
    InstallStep{START_MENU, &win_plan::start_menu},
    InstallStep{WINDOWS_TIME, &win_plan::windows_time, &win_plan::wants_w32time},
    InstallStep{START, &win_plan::start, &wants_start},
};

// Uninstall; the data goes or its note is logged.
using UninstallStep = StepDecl<WindowsBackend, win_plan::UninstallRun>;
inline constexpr std::array UNINSTALL_STEPS = {
    UninstallStep{REMOVE_SERVICE, &win_plan::remove_service},
    UninstallStep{REMOVE_START_MENU, &win_plan::remove_start_menu},
    UninstallStep{REMOVE_APP, &win_plan::remove_app},
    UninstallStep{REMOVE_DATA, &win_plan::remove_data, &wants_remove_data},
    UninstallStep{KEEP_DATA, &win_plan::keep_data, &wants_keep_data},
};

// Every step an install plan can hold, in plan order.
inline constexpr auto INSTALL = step_keys(INSTALL_STEPS);
// Every step an uninstall plan can hold, in plan order (one of the last two).
inline constexpr auto UNINSTALL = step_keys(UNINSTALL_STEPS);

}  // namespace orvane::install::routine::windows_os::win_steps

namespace orvane::install::routine {
namespace win_steps = windows_os::win_steps;
}  // namespace orvane::install::routine
