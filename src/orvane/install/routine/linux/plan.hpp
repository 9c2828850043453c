#pragma once
// The Linux plans' steps, each declared once in a step table in the order the plans run them: its key
// (the suffix of its catalogue keys, see step_catalogue_key; it names the step's undo in the undo plan),
// when the answers ask for it and its builder. The key lists come from the tables. The plan (plan.cpp),
// the uninstall plan (uninstall.cpp) and the tests name steps only through these keys.
#include <array>
#include <string_view>

#include "orvane/install/routine/step_keys.hpp"
#include "orvane/install/routine/step_table.hpp"

namespace orvane::install::routine {

class LinuxBackend;

// The builders of the steps, each giving its step's action and undo.
namespace linux_plan {

struct Run;           // what the install steps of one run share (plan.cpp)
struct UninstallRun;  // what the uninstall steps of one run share (uninstall.cpp)
struct OrphanRun;     // what the steps of an uninstall of a folder left behind share (uninstall_orphan.cpp)

PlanStep stop_service(LinuxBackend& b, const Run& r, std::string_view key);
PlanStep copy_files(LinuxBackend& b, const Run& r, std::string_view key);
PlanStep service_account(LinuxBackend& b, const Run& r, std::string_view key);
PlanStep service(LinuxBackend& b, const Run& r, std::string_view key);
PlanStep menu_tray(LinuxBackend& b, const Run& r, std::string_view key);
PlanStep time_sync(LinuxBackend& b, const Run& r, std::string_view key);
PlanStep start(LinuxBackend& b, const Run& r, std::string_view key);
bool wants_time_sync(const Answers& a);  // the answers' install_chrony or disable_timesyncd

PlanStep remove_service(LinuxBackend& b, const UninstallRun& r, std::string_view key);
PlanStep remove_menu(LinuxBackend& b, const UninstallRun& r, std::string_view key);
PlanStep remove_app(LinuxBackend& b, const UninstallRun& r, std::string_view key);
PlanStep remove_data(LinuxBackend& b, const UninstallRun& r, std::string_view key);
PlanStep keep_data(LinuxBackend& b, const UninstallRun& r, std::string_view key);

PlanStep orphan_remove_app(LinuxBackend& b, const OrphanRun& r, std::string_view key);
PlanStep orphan_remove_data(LinuxBackend& b, const OrphanRun& r, std::string_view key);
PlanStep orphan_keep_data(LinuxBackend& b, const OrphanRun& r, std::string_view key);

}  // namespace linux_plan

}  // namespace orvane::install::routine

namespace orvane::install::routine::linux_steps {

// The keys every backend has: STOP_SERVICE, COPY_FILES, START and the uninstall's REMOVE_SERVICE,
// REMOVE_APP, REMOVE_DATA and KEEP_DATA.
using namespace shared_steps;

inline constexpr std::string_view SERVICE_ACCOUNT = "service_account";
inline constexpr std::string_view SERVICE = "service";
inline constexpr std::string_view MENU_TRAY = "menu_tray";
inline constexpr std::string_view TIME_SYNC = "time_sync";
inline constexpr std::string_view REMOVE_MENU = "remove_menu";

// Install, upgrade and repair; each step carries its undo.
using InstallStep = StepDecl<LinuxBackend, linux_plan::Run>;
inline constexpr std::array INSTALL_STEPS = {
    InstallStep{STOP_SERVICE, &linux_plan::stop_service},
    InstallStep{COPY_FILES, &linux_plan::copy_files},
    InstallStep{SERVICE_ACCOUNT, &linux_plan::service_account},
    InstallStep{SERVICE, &linux_plan::service},
    InstallStep{MENU_TRAY, &linux_plan::menu_tray},
    InstallStep{TIME_SYNC, &linux_plan::time_sync, &linux_plan::wants_time_sync},
    InstallStep{START, &linux_plan::start, &wants_start},
};

// Uninstall; the data goes or its note is logged.
using UninstallStep = StepDecl<LinuxBackend, linux_plan::UninstallRun>;
inline constexpr std::array UNINSTALL_STEPS = {
    UninstallStep{REMOVE_SERVICE, &linux_plan::remove_service},
    UninstallStep{REMOVE_MENU, &linux_plan::remove_menu},
    UninstallStep{REMOVE_APP, &linux_plan::remove_app},
    UninstallStep{REMOVE_DATA, &linux_plan::remove_data, &wants_remove_data},
    UninstallStep{KEEP_DATA, &linux_plan::keep_data, &wants_keep_data},
};

// The uninstall of a folder left behind while the system files belong to another install: only its own
// files, and its data when asked and not the other install's.
using OrphanStep = StepDecl<LinuxBackend, linux_plan::OrphanRun>;
inline constexpr std::array ORPHAN_UNINSTALL_STEPS = {
    OrphanStep{REMOVE_APP, &linux_plan::orphan_remove_app},
    OrphanStep{REMOVE_DATA, &linux_plan::orphan_remove_data, &wants_remove_data},
    OrphanStep{KEEP_DATA, &linux_plan::orphan_keep_data, &wants_keep_data},
};

// Every step an install plan can hold, in plan order.
inline constexpr auto INSTALL = step_keys(INSTALL_STEPS);
// Every step an uninstall plan can hold, in plan order (one of the last two).
inline constexpr auto UNINSTALL = step_keys(UNINSTALL_STEPS);
// Every step the uninstall of a folder left behind can hold, in plan order.
inline constexpr auto ORPHAN_UNINSTALL = step_keys(ORPHAN_UNINSTALL_STEPS);

}  // namespace orvane::install::routine::linux_steps
