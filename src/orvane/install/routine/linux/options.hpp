#pragma once
// What a Linux backend is built from: the system folders and the outside facilities its steps use,
// each empty member taking the real one.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/file_replace.hpp"
#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/installer_source.hpp"
#include "orvane/install/routine/linux/program_folder_names.hpp"
#include "orvane/install/routine/linux/program_folder.hpp"
#include "orvane/install/routine/linux/reach.hpp"
#include "orvane/install/routine/linux/session.hpp"
#include "orvane/install/routine/linux/timesync.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

using session_linux::TrayRestart;
// (program path, user ids already served) -> one result per other signed-in session.
using RestartTrays = std::function<std::vector<TrayRestart>(const fs::path& exe, const std::vector<unsigned>& skip)>;
// A program name -> its path on the search path, or none.
using Which = std::function<std::optional<fs::path>(const std::string& name)>;

// What the tray start asks of the desktop-session layer; empty members mean the real one.
struct TraySessionDeps {
    std::function<std::pair<unsigned, std::string>(const std::string& name)> user_ids;  // throws SessionError
    std::function<void(const fs::path& exe, unsigned uid)> stop_user_programs;
    std::function<session_linux::StartResult(const std::string& name, const std::vector<std::string>& argv,
                                             const Env& env)>
        start_detached;  // throws SessionError when no start can be tried
    // Passed to wait_for_service as its waiting callable: (port, timeout in seconds) -> answered.
    std::function<bool(int port, double timeout_s)> wait_for_port;
};

// The construction options; every empty member takes its default (invoking_user: default_invoking_user,
// user_logs: user_log_dirs("linux")).
struct LinuxBackendOptions : BackendBasics {
    fs::path unit_dir = "/etc/systemd/system";
    // The folders systemd reads units and drop-ins from, in its order (default: the system manager's
    // with the default unit_dir, else unit_dir alone).
    std::optional<std::vector<fs::path>> unit_path;
    // Whether systemd runs the units of unit_dir, so that it is asked (default: the default unit_dir on
    // a machine booted with systemd).
    std::function<bool()> systemd_runs;
    fs::path polkit_dir = "/etc/polkit-1/rules.d";
    fs::path udev_dir = "/etc/udev/rules.d";
    fs::path autostart_dir = "/etc/xdg/autostart";
    fs::path applications_dir = "/usr/share/applications";
    std::optional<fs::path> icons_dir;  // default: <parent of applications_dir>/icons/hicolor
    std::optional<Env> environment;     // default: the installer's own environment (an empty one stays empty)
    fs::path bin_dir = "/usr/local/bin";
    std::function<timesync_linux::ChronyPlan()> chrony_plan;  // default: the backend's payload plan
    timesync_linux::Runner chrony_runner;                     // default timesync_linux::run_with over execute
    // The time-sync plan's collaborators; its commands run through `execute` unless these name another.
    timesync_linux::PlanDeps timesync;
    RestartTrays restart_trays;  // default: session_linux::restart_trays over the backend's cmd
    Which which;                 // default: the search path
    TraySessionDeps session;
    // The service account's user and group ids, none while they do not exist (default: the databases).
    std::function<std::optional<Owner>()> service_owner;
    // Whether an account of that name is in the user database (default: the system's).
    std::function<bool(const std::string& name)> account_exists;
    // The home folders of every account but the service account (default: the user database).
    std::function<std::vector<fs::path>()> home_folders;
    // What the check that the service account reaches its folders asks of the system.
    ReachDeps reach;
    // What the check that only root may change the program folder asks of the system.
    TrustDeps trust;
    // The folder of the install record that outlives the program folder (made_folders.hpp).
    fs::path record_dir = std::string(INSTALL_RECORD_DIR);
    // The folder of the account files, where a stopped account tool leaves its lock files.
    fs::path account_files_dir = "/etc";
    // Opens `installer_src` for the kept copy (default: open_installer_source).
    OpenInstaller open_installer;
};

}  // namespace orvane::install::routine
