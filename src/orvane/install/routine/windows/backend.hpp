#pragma once
// The Windows backend: turns the settled answers into the steps that install, upgrade, repair or remove
// the packaged service (WinSW around the core launcher, run as Local Service), with its operators group,
// data folder, tasks, firewall rule, shell entries and uninstaller, and can undo a failed install step.
// Paths are Windows path texts; files are reached through `local`, commands through `cmd`.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/windows/options.hpp"
#include "orvane/install/routine/windows/texts.hpp"

namespace orvane::install::routine::windows_os {

namespace fs = std::filesystem;

// The mark before each member that the operators group query prints.
inline constexpr std::string_view GROUP_MEMBER_MARK = "MEMBER ";

class WindowsBackend : public Backend {
public:
    explicit WindowsBackend(WindowsBackendOptions options = {});

    bool windows() const override { return true; }
    bool is_elevated() override;
    // (program folder, data folder): the answers' folders, else the manifest's data folder, else the defaults.
    // Without a program folder in the answers, the kept uninstaller (<folder>\uninstall\orvane-installer.exe)
    // serves the folder it was kept in: for an uninstall always, for another action when an install is there.
    std::optional<Folders> resolve(const Answers& a) override;
    // The default program folder of this machine, in Windows form.
    std::string default_program_dir() const;
    // The program folder whose kept uninstaller this run's program is; none when it is no kept copy.
    std::optional<std::string> kept_copy_folder() const;
    bool is_installed(const Answers& a) override;
    // ProgramData, and the action that restricts a new staging folder to Administrators and Local System.
    Staging staging() override;
    // The folders, the manifest read where the program folder lives on this file system, and (except for an
    // uninstall) the accounts the install serves.
    RunContext context(const Answers& a, std::optional<Folders> folders = std::nullopt) override;
    Steps plan(const RunContext& ctx) override;
    // What the program and data folders hold, then another folder's install that Windows has registered.
    std::optional<std::string> folder_refusal(const Folders& f) override;
    std::optional<rollback::Plan> undo_steps(const Steps& steps) override;

    // The full path of icacls.exe in the system folder; InstallError when the system folder is unknown.
    std::string icacls();
    // Makes the staging folder "orvane-payload-<random>" in `parent`, protected from its creation on.
    fs::path create_staging(const fs::path& parent);
    // Restricts a new staging folder and makes sure nobody else made it or put anything in it.
    void secure_staging(const fs::path& path);
    // The options record of a run: its folders and the accounts of its context, the answers' choices.
    ProductOptions options(const RunContext& ctx);
    // The same for answers alone, whose context is settled here.
    ProductOptions options(const Answers& a);
    // The persons in the operators group, one per line of the script's output.
    std::vector<std::string> _group_members();
    // The Start-menu shortcut.
    std::string _lnk() const;
    // Creates the program folder; a custom one gets Administrators as owner and the standard access list.
    void _secure_program_dir(const Answers& a, const ProductOptions& o);
    // Copies the payload tree and drops links out of it and special files, with a warning each.
    void _copy_app(const fs::path& src, const fs::path& dest);

    // Where a Windows path text lives on this file system.
    fs::path local(const std::string& windows_path) const { return local_(windows_path); }
    // One environment variable of this run.
    std::optional<std::string> env(const std::string& name) const { return env_(name); }

    // The constructor's collaborators, for the steps.
    platform::ExecutePtr execute;
    platform::WinApiPtr winapi;
    platform::HttpClientPtr http;  // empty: the shared client, taken when a download happens
    std::optional<fs::path> installer_src;
    std::function<void(const fs::path& src, const fs::path& to)> copy_installer;
    std::optional<fs::path> start_menu;
    std::optional<fs::path> winsw;
    std::function<std::optional<std::string>()> _user;
    FolderLookup _system_dir;
    FolderLookup _program_data;
    UserLogs _user_logs;
    std::function<bool(int, double)> wait_for_port;        // empty: the shared wait
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps

private:
    std::function<bool()> elevated_;
    std::function<std::optional<std::string>(const std::string&)> env_;
    LocalPath local_;
};

// The factory that backend_for uses for "win32".
std::unique_ptr<Backend> make_windows_backend(const WindowsBackendOptions& options);

}  // namespace orvane::install::routine::windows_os
