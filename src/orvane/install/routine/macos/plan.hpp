#pragma once
// The macOS plans' steps, each declared once in a step table in the order the plans run them: its key
// (the suffix of its catalogue keys, see step_catalogue_key), when the answers ask for it and its builder.
// The key lists come from the tables. The plan (plan.cpp), the uninstall plan (uninstall.cpp) and the
// tests name steps only through these keys. No macOS step carries an undo: a failed step is never rolled
// back. The macOS keys of their own begin with "mac_".
#include <array>
#include <string_view>

#include "orvane/install/routine/step_keys.hpp"
#include "orvane/install/routine/step_table.hpp"

namespace orvane::install::routine::macos_os {

class MacBackend;

// The builders of the steps.
namespace mac_plan {

struct Run;           // what the install steps of one run share (plan.cpp)
struct UninstallRun;  // what the uninstall steps of one run share (uninstall.cpp)

PlanStep stop_service(MacBackend& b, const Run& r, std::string_view key);
PlanStep copy_files(MacBackend& b, const Run& r, std::string_view key);
PlanStep service_account(MacBackend& b, const Run& r, std::string_view key);
PlanStep service(MacBackend& b, const Run& r, std::string_view key);
PlanStep launcher_tray(MacBackend& b, const Run& r, std::string_view key);
PlanStep network_time(MacBackend& b, const Run& r, std::string_view key);
PlanStep start(MacBackend& b, const Run& r, std::string_view key);
bool wants_network_time(const Answers& a);  // the answers' w32time

PlanStep remove_service(MacBackend& b, const UninstallRun& r, std::string_view key);
PlanStep remove_launcher(MacBackend& b, const UninstallRun& r, std::string_view key);
PlanStep remove_app(MacBackend& b, const UninstallRun& r, std::string_view key);
PlanStep remove_data(MacBackend& b, const UninstallRun& r, std::string_view key);
PlanStep keep_data(MacBackend& b, const UninstallRun& r, std::string_view key);

}  // namespace mac_plan

}  // namespace orvane::install::routine::macos_os

namespace orvane::install::routine::macos_os::macos_steps {

// The keys every backend has: STOP_SERVICE, COPY_FILES, START and the uninstall's REMOVE_SERVICE,
// REMOVE_APP, REMOVE_DATA and KEEP_DATA.
using namespace shared_steps;

inline constexpr std::string_view SERVICE_ACCOUNT = "service_account";
inline constexpr std::string_view SERVICE = "service";
inline constexpr std::string_view LAUNCHER_TRAY = "mac_launcher_tray";
inline constexpr std::string_view NETWORK_TIME = "mac_network_time";
inline constexpr std::string_view REMOVE_LAUNCHER = "mac_remove_launcher";

// Install, upgrade and repair.
using InstallStep = StepDecl<MacBackend, mac_plan::Run>;
inline constexpr std::array INSTALL_STEPS = {
    InstallStep{STOP_SERVICE, &mac_plan::stop_service},
    InstallStep{COPY_FILES, &mac_plan::copy_files},
    InstallStep{SERVICE_ACCOUNT, &mac_plan::service_account},
    InstallStep{SERVICE, &mac_plan::service},
    InstallStep{LAUNCHER_TRAY, &mac_plan::launcher_tray},
    InstallStep{NETWORK_TIME, &mac_plan::network_time, &mac_plan::wants_network_time},
    InstallStep{START, &mac_plan::start, &wants_start},
};

// Uninstall; the data goes or its note is logged.
using UninstallStep = StepDecl<MacBackend, mac_plan::UninstallRun>;
inline constexpr std::array UNINSTALL_STEPS = {
    UninstallStep{REMOVE_SERVICE, &mac_plan::remove_service},
    UninstallStep{REMOVE_LAUNCHER, &mac_plan::remove_launcher},
    UninstallStep{REMOVE_APP, &mac_plan::remove_app},
    UninstallStep{REMOVE_DATA, &mac_plan::remove_data, &wants_remove_data},
    UninstallStep{KEEP_DATA, &mac_plan::keep_data, &wants_keep_data},
};

// Every step an install plan can hold, in plan order.
inline constexpr auto INSTALL = step_keys(INSTALL_STEPS);
// Every step an uninstall plan can hold, in plan order (one of the last two).
inline constexpr auto UNINSTALL = step_keys(UNINSTALL_STEPS);

}  // namespace orvane::install::routine::macos_os::macos_steps

namespace orvane::install::routine {
namespace macos_steps = macos_os::macos_steps;
}  // namespace orvane::install::routine
