#pragma once
// The Linux backend: turns the settled answers into the steps that install, upgrade, repair or remove
// the service on a machine run by systemd, and into the undo plan of a failed run. Every outside
// facility (commands, system folders, environment, desktop sessions, time sync) is an option whose
// default is the real one, so a plan can run against temporary folders and recorded commands.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvane/file_replace.hpp"
#include "orvane/install/answers.hpp"
#include "orvane/install/routine/backend.hpp"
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
};

// The account name of the person who started the installer: ORVANE_INSTALLER_UID (a non-zero id in
// digits with a password entry), else SUDO_USER unless it is "root"; none otherwise.
std::optional<std::string> default_invoking_user();

// The record, in the program folder, of the icon theme folders the icon step made.
inline constexpr std::string_view ICON_FOLDERS_RECORD = "icon-folders.json";

// The file name of the polkit rule that lets the operators group control the service.
inline constexpr std::string_view POLKIT_FILE = "50-orvane.rules";

class LinuxBackend : public Backend {
public:
    explicit LinuxBackend(LinuxBackendOptions options = {});

    bool windows() const override { return false; }
    bool is_elevated() override;
    std::optional<Folders> resolve(const Answers& a) override;
    bool is_installed(const Answers& a) override;
    // Except for an uninstall, the accounts served: those known that are real accounts of this system.
    RunContext context(const Answers& a, std::optional<Folders> folders = std::nullopt) override;
    using Backend::plan;
    Steps plan(const RunContext& ctx) override;
    Staging staging() override { return {}; }
    using Backend::undo_steps;
    std::optional<rollback::Plan> undo_steps(const RunContext& ctx, const Steps& steps) override;

    // The folders and facilities the steps use, fixed at construction.
    platform::ExecutePtr execute;
    fs::path unit_dir, polkit_dir, udev_dir, autostart_dir, applications_dir, icons_dir, bin_dir;
    Env environ_;
    std::optional<fs::path> installer_src;
    timesync_linux::Runner chrony_runner;
    timesync_linux::PlanDeps timesync_deps;

    // The payload folder of the last plan (none before a plan, or for an uninstall plan).
    const std::optional<fs::path>& payload_dir() const noexcept { return payload_dir_; }

    // Writes a generated system file: missing folders are made, the file is replaced atomically (a link
    // standing at the path is replaced, never followed) and gets exactly `mode`.
    static void _write(const fs::path& path, const std::string& text, mode_t mode = 0644);

    // Steps of the install plan.
    void _copy_app(const fs::path& src, const fs::path& dest);
    void _trim_app(const fs::path& app);
    void _accounts(const Answers& a, const fs::path& data);
    void _data(const Answers& a, const fs::path& data);
    void _eula(const Answers& a, const fs::path& data, const std::optional<fs::path>& payload);
    void _uninstaller(const Answers& a, const fs::path& install, const fs::path& app, const fs::path& data);
    std::vector<std::string> _group_members();
    std::pair<std::vector<std::string>, std::vector<std::string>> _known_users(const Answers& a,
                                                                               const fs::path& install);

    void _update_helper(const fs::path& install, const fs::path& app, const fs::path& data);
    void _service(const Answers& a, const fs::path& app, const fs::path& data, const fs::path& unit);
    void _polkit_rule();
    fs::path udev_rule_path() const;
    void _udev_rule();
    void _udev_reload();
    void _tailscale_operator();
    std::vector<fs::path> _service_files(const fs::path& install) const;

    void _desktop(const Answers& a, const fs::path& app, const std::optional<fs::path>& payload = std::nullopt,
                  const std::optional<fs::path>& install = std::nullopt);
    void _icons(const fs::path& payload, const fs::path& app);
    std::vector<fs::path> _icon_paths() const;
    // Removes the icon theme folders that the icon step made (recorded in the program folder), where they
    // are empty once the icons are gone.
    void _remove_icon_folders(const fs::path& install);
    std::vector<fs::path> _menu_files(const fs::path& install) const;
    // Starts the tray in the invoking user's session; says in `outcome` whether the service answered
    // and the browser opened.
    void _start_tray(const Answers& a, const fs::path& app, RunOutcome& outcome);

    timesync_linux::ChronyPlan _payload_chrony_plan();
    void _timesync(const Answers& a);
    void _timesync_steps(const Answers& a);

    Steps _uninstall_steps(const Answers& a, const fs::path& install, const fs::path& data, const fs::path& unit);
    // Why `data` must not be deleted by --remove-data, or none when it is proven this install's own.
    std::optional<std::string> _data_removal_problem(const fs::path& install, const fs::path& data);

private:
    std::optional<fs::path> kept_installer_copy(const std::optional<fs::path>& install) const;

    std::function<bool()> elevated_;
    Which which_;
    UserLogs user_logs_;
    std::function<std::optional<std::string>()> invoking_user_;
    std::function<timesync_linux::ChronyPlan()> chrony_plan_;
    RestartTrays restart_trays_;
    TraySessionDeps session_;
    std::optional<fs::path> payload_dir_;
    std::function<std::optional<Owner>()> service_owner_;
    std::function<bool(const std::string&)> account_exists_;
    std::function<std::vector<fs::path>()> home_folders_;
};

// The factory that backend_for uses for Linux.
std::unique_ptr<Backend> make_linux_backend(const LinuxBackendOptions& options);

}  // namespace orvane::install::routine
