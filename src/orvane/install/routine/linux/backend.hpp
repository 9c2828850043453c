#pragma once
// The Linux backend: turns the settled answers into the steps that install, upgrade, repair or remove
// the service on a machine run by systemd, each install step with its undo. Every outside facility
// (commands, system folders, environment, desktop sessions, time sync) is an option (options.hpp) whose
// default is the real one, so a plan can run against temporary folders and recorded commands. The plan
// and its step keys are in plan.hpp/plan.cpp, the step bodies in steps.cpp, what their undos are made of
// in undo.cpp, the uninstall plan in uninstall.cpp and the generated system files in texts.hpp.
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvane/file_replace.hpp"
#include "orvane/install/answers.hpp"
#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/linux/installed.hpp"
#include "orvane/install/routine/linux/made_folders.hpp"
#include "orvane/install/routine/linux/options.hpp"
#include "orvane/install/routine/invoking_user.hpp"
#include "orvane/install/routine/linux/session.hpp"
#include "orvane/install/routine/linux/program_folder_names.hpp"
#include "orvane/install/routine/linux/timesync.hpp"
#include "orvane/posix/held_folder.hpp"
#include "orvane/posix/unique_fd.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

// The file name of the polkit rule that lets the operators group control the service.
inline constexpr std::string_view POLKIT_FILE = "50-orvane.rules";

// The desktop entries an install writes, by file name: the app's menu entry, the uninstaller's menu entry
// and the tray's autostart entry.
inline constexpr std::string_view MENU_ENTRY = "orvane.desktop";
inline constexpr std::string_view UNINSTALL_ENTRY = "orvane-uninstall.desktop";
inline constexpr std::string_view TRAY_ENTRY = "orvane-tray.desktop";

class LinuxBackend : public Backend {
public:
    explicit LinuxBackend(LinuxBackendOptions options = {});

    bool windows() const override { return false; }
    bool is_elevated() override;
    std::optional<Folders> resolve(const Answers& a) override;
    bool is_installed(const Answers& a) override;
    bool only_leftovers(const Answers& a) override;
    // The install the service unit runs from, when the answers name no program folder and it is not the
    // one they resolve to.
    std::optional<Folders> found_elsewhere(const Answers& a) override;
    // Also an install in another folder, a path systemd refuses, a program folder another user could
    // change, and folders the service account cannot reach.
    std::optional<std::string> folder_refusal(const Folders& f) override;
    // Except for an uninstall, the accounts served: those known that are real accounts of this system.
    RunContext context(const Answers& a, std::optional<Folders> folders = std::nullopt) override;
    Steps plan(const RunContext& ctx) override;
    Staging staging() override { return {}; }
    std::optional<rollback::Plan> undo_steps(const Steps& steps) override;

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

    // The bodies of the install steps (steps.cpp), in plan order; plan.cpp
    // builds each step from them together with its undo.
    // Makes the program folder before the copy and proves it root's alone (program_folder.hpp); the
    // folders made above it go into `made` for the undo and into the record for the uninstall.
    // The record's entry for the install (made_folders.hpp) names `data` from here on.
    void _program_folder(const fs::path& install, const fs::path& data, MadeFolders& made);
    void _copy_app(const fs::path& src, const fs::path& dest);
    void _trim_app(const fs::path& app);
    // The service account and the operators group, with `users` added to it and to JOURNAL_GROUP; gives
    // the memberships of JOURNAL_GROUP it added (those users were not in it before), each also added to
    // `joined` as soon as it is made, so a failure halfway leaves the undo knowing it.
    std::vector<AddedMembership> _accounts(const Answers& a, const fs::path& data,
                                           const std::vector<std::string>& users,
                                           std::vector<AddedMembership>* joined = nullptr);
    // Keeps `added` in the install record for the uninstall that removes the group.
    void _record_memberships(const fs::path& install, const std::vector<AddedMembership>& added);
    // The memberships the install record holds, with those of an earlier record in `install` while that
    // folder is root's alone.
    std::vector<AddedMembership> _added_memberships(const fs::path& install) const;
    // Makes or takes over the data folder through descriptors (hold_data_folder), writes the first
    // configuration into it and gives it to the service account; the folders it made, outermost first,
    // each known by the identity the walk saw. The folder stays held for the records that follow, and
    // the folder itself, when this run made it, is kept for the undo.
    std::vector<posix::MadePart> _data(const Answers& a, const fs::path& data);
    // Notes the folders above the data folder among `made` for the undo (`run`) and in the record in
    // `install` for the uninstall.
    void _record_data_folders(const fs::path& install, const fs::path& data, const std::vector<posix::MadePart>& made,
                              MadeFolders& run);
    void _eula(const Answers& a, const fs::path& data, const std::optional<fs::path>& payload);
    // The data folder opened part by part without following a link (posix::hold_folder), the missing
    // parts made when `make`: every folder on the way root's and closed to others, the folder itself
    // root's or the service account's. A refusal fails with InstallError naming the part; a missing
    // folder (without `make`) throws filesystem_error ENOENT.
    posix::HeldFolder hold_data_folder(const fs::path& data, bool make) const;
    // Removes the data folder with everything in it through descriptors, never past a link: a link in
    // the folder's place fails with InstallError naming it, and nothing it leads to changes. Entries that
    // cannot be removed stay without a message.
    void _remove_data_folder(const fs::path& data) const;
    // Takes back what a run did to the data folder, through descriptors as _remove_data_folder: the
    // entries not in `names_before` go, and an earlier folder gets back its owner and mode; when no
    // folder stood there (`before` absent), the folder this run's data step made goes whole. The
    // identity is checked before anything inside is touched: a folder that is not the one made, or not
    // the one that was there, is left as it is and the undo fails naming it.
    void _undo_data_folder(const fs::path& data, const std::optional<std::set<std::string>>& names_before,
                           const std::optional<struct stat>& before) const;
    // The service account's ids; InstallError when the user database has no such account.
    Owner _service_account() const;
    // The kept installer copy, the command wrapper and the manifest, which records `record_users`.
    void _uninstaller(const Answers& a, const fs::path& install, const fs::path& app, const fs::path& data,
                      const std::vector<std::string>& record_users);
    std::vector<std::string> _group_members(std::string_view group = GROUP);

    void _update_helper(const fs::path& install, const fs::path& app, const fs::path& data);
    void _service(const Answers& a, const fs::path& app, const fs::path& data, const fs::path& unit);
    void _polkit_rule();
    fs::path udev_rule_path() const;
    void _udev_rule();
    void _udev_reload();
    void _tailscale_operator();
    std::vector<fs::path> _service_files() const;
    // The unit as systemd has it (unit_target.cpp): the file at the end of the link when orvane.service is
    // a link (an alias, or a file linked in), and the name systemd knows that unit by.
    struct UnitTarget {
        fs::path file;      // the file the service step writes
        std::string name;   // the name it enables
        bool link = false;  // orvane.service is a link
    };
    UnitTarget _unit_target(const fs::path& unit) const;
    // The file a link at `unit` ends in; none when no link stands there.
    static std::optional<fs::path> _linked_unit_file(const fs::path& unit);
    // The refusal (code 2) of a run whose unit is a link to a file that is not this install's unit, or that
    // another account could change; none for a unit that is no link.
    std::optional<std::string> _unit_link_problem(const fs::path& unit, const fs::path& install) const;
    // Removes the links in the unit folder's ".wants" and ".requires" folders that lead to `unit` (what a
    // failed `systemctl disable` leaves); a link that cannot be removed fails with its path.
    void _remove_unit_links(const fs::path& unit);

    void _desktop(const Answers& a, const fs::path& app, const std::optional<fs::path>& payload = std::nullopt,
                  const std::optional<fs::path>& install = std::nullopt);
    void _icons(const fs::path& payload, const fs::path& app);
    std::vector<fs::path> _icon_paths() const;
    // Removes the folders that the menu step made (recorded in the program folder: icon theme, menu and
    // autostart folders), where they are empty once the entries are gone.
    void _remove_icon_folders(const fs::path& install);
    // Adds the folders a menu step made to the record in the program folder that the uninstall reads
    // (the icon theme's, the menu's and the autostart folders: the uninstall removes only those).
    void _record_made_folders(const fs::path& install, const std::vector<fs::path>& made);
    std::vector<fs::path> _menu_files(const fs::path& install) const;
    // Adds the icon folders recorded in `from` to the record in `to` (the install that keeps the icons),
    // when `to` is root's alone.
    void _hand_icon_folders(const fs::path& from, const fs::path& to);
    // The command that uninstalls the install in `other`, run as printed by root once the folder `removed`
    // is gone: this installer or the other install's kept one, whichever stays and is root's alone,
    // headless unless the wizard runs; without either, the options to give any copy of the installer.
    std::string _uninstall_command(const Answers& a, const fs::path& other, const fs::path& removed) const;
    // Once the folder `from` is gone, what its install made for the data folder it shares with the install
    // in `to` is kept in the install record as that install's, which keeps the data.
    void _hand_install_record(const fs::path& from, const fs::path& to);
    // Starts the tray in the session of the first of `users`, then in the other signed-in sessions; says
    // in `outcome` whether the service answered and the browser opened.
    void _start_tray(const Answers& a, const fs::path& app, const std::vector<std::string>& users, RunOutcome& outcome);

    timesync_linux::ChronyPlan _payload_chrony_plan();
    void _timesync(const Answers& a);

    // What the undos of the install steps are made of (undo.cpp). Each is called just before the run: it
    // takes its snapshot of the system then and gives the undo, adding to `plan` what must happen when
    // the run ends.
    rollback::Undo _undo_stop(rollback::Plan& plan, const fs::path& unit);
    // `made`: what the run's steps fill in as they make folders; the undos read it when they run.
    rollback::Undo _undo_copy(rollback::Plan& plan, const fs::path& install, std::shared_ptr<const MadeFolders> made);
    rollback::Undo _undo_accounts(const fs::path& data, const std::vector<std::string>& users,
                                  std::shared_ptr<const MadeFolders> made);
    rollback::Undo _undo_service(rollback::Plan& plan, const fs::path& install);
    rollback::Undo _undo_menu(rollback::Plan& plan, const fs::path& install);
    rollback::Undo _undo_time_sync();
    rollback::Undo _undo_start();

    Steps _uninstall_steps(const Answers& a, const fs::path& install, const fs::path& data, const fs::path& unit);
    // The uninstall of a program folder whose service, system files and accounts belong to the install in
    // `other` (the one the unit runs from): only the folder's own files, and its data when asked and not
    // the other install's.
    Steps _orphan_uninstall_steps(const Answers& a, const fs::path& install, const fs::path& data,
                                  const Folders& other);
    // Removes what an install put into its program folder; then, unless a menu entry or unit still runs
    // it from there, the kept installer with the command wrapper when that runs this folder (`full`: or
    // no folder at all); and the folder when nothing else is left.
    void _remove_program_files(const fs::path& install, bool full);
    // The folders that runs made above `install` and above `data`, from the install record and from an
    // earlier record in `install` (read only while the program folder is root's alone); none for an
    // install of an earlier version.
    MadeFolders _made_folders(const fs::path& install, const fs::path& data) const;
    // Removes those of `folders` that are empty and still root's (made_folders.hpp); gives those removed.
    std::vector<fs::path> _remove_made_folders(const std::vector<MadeFolder>& folders) const;
    // Where the install record lives, believed only as root's alone (made_folders.hpp).
    RecordPlace _record_place() const { return {record_dir_, trust_.admin}; }
    // The data folder the install record keeps for the install in `install`: the one to act on once its
    // manifest is gone. None when the record keeps none.
    std::optional<fs::path> _recorded_data_folder(const fs::path& install) const;
    // Removes the lock files of the account tools (passwd.lock, group.lock, …) whose process is gone, as
    // a stopped run leaves them; one whose holder runs, or that names none, is named with what to do.
    void _clear_account_locks();
    // The uninstall's hold on the install record: before the program folder goes, the record keeps the
    // install's data folder, the folders made and `joined` (`unrecorded`: an install that kept no record);
    // the folders removed above the program folder leave it; at the end of a --remove-data run the
    // install's entry and (`memberships`) the memberships go, the record with them when it is empty.
    void _keep_install_record(const fs::path& install, const fs::path& data, const MadeFolders& made,
                              const std::vector<AddedMembership>& joined, bool unrecorded);
    void _forget_program_folders(const fs::path& install, const std::vector<fs::path>& removed);
    void _forget_install(const fs::path& install, bool memberships);
    // The closing lines of a --remove-data uninstall of an install that kept no record: the empty folders
    // of root's above both folders and the `operators` still in JOURNAL_GROUP, each with its command.
    void _unrecorded_note(const fs::path& install, const fs::path& data, const std::vector<std::string>& operators);
    // The refusal of an uninstall that finds nothing to remove, with the hint a run again needs.
    std::string _nothing_to_uninstall(const Answers& a, const fs::path& install, const fs::path& data) const;
    // Whether an uninstall of `install` has something left to remove: its manifest or app folder, the kept
    // installer, the record of its icon folders, a system file that names it, or with `remove_data` the
    // data folder. The headless plan and the wizard's choice both ask this.
    bool _uninstall_finds(const fs::path& install, const fs::path& data, bool remove_data);
    // The refusals of install folders that only this backend knows: an install elsewhere on the machine,
    // a path systemd would not run the program from, a program folder another user could change, a folder
    // the service account cannot reach.
    std::optional<std::string> _machine_folder_problem(const fs::path& install, const fs::path& data);
    // The refusal of a data folder another account could turn elsewhere (data_trust_problem).
    std::optional<std::string> _data_trust_problem(const fs::path& data) const;
    // Whether one of the installer's own system files (the command wrapper, a menu entry, the service unit
    // or the updater's units) still names `install` as its program folder (folder_traces.cpp).
    // `wrapper`: the command wrapper counts too.
    bool _system_files_name(const fs::path& install, bool wrapper = true) const;
    // The service unit as systemd (where it runs) and its files say (installed.hpp).
    ServiceUnit _service_unit() const;
    // Which folder this machine's Orvane runs from, the one finder every check asks: the service's, else
    // the one the updater's units, the command wrapper or a menu entry names (what an unfinished uninstall
    // leaves); with the refusal when the service's readings differ or cannot tell.
    struct MachineInstall {
        std::optional<fs::path> folder;
        std::optional<std::string> problem;
    };
    MachineInstall _machine_install() const;
    // The folder of _machine_install; its problem is raised as AnswersError.
    std::optional<fs::path> _system_files_owner() const;
    // The desktop entries an install writes, where they go; each one's Exec line runs an install's program
    // or kept installer.
    struct DesktopEntries {
        fs::path menu, uninstall, tray;
        std::array<fs::path, 3> all() const { return {menu, uninstall, tray}; }
    };
    DesktopEntries _desktop_entries() const;
    // The program folder whose program or kept installer the command wrapper runs.
    std::optional<fs::path> _wrapper_folder() const;
    // Why `data` must not be deleted by --remove-data, or none when it is proven this install's own.
    std::optional<std::string> _data_removal_problem(const fs::path& install, const fs::path& data);
    // The data folder of the install in `install` as far as it is still known: the one its manifest
    // records; once that is gone (a half-finished uninstall), the one root's install record keeps, else the
    // service account's home while it is there and no other install's system files claim the account; the
    // default folder only when nothing names one.
    fs::path _known_data_dir(const fs::path& install);
    // The service account's home as the user database gives it (getent), when it is an absolute path.
    std::optional<fs::path> _service_home();
    // Whether `folder` is a system folder or holds a person's home: never an install's data folder.
    bool _never_data_folder(const fs::path& folder) const;
    // Fails naming the folder while the service account's data is still on disk (`data`, or the account's
    // home): an account removed before its files leaves them to whoever gets its id next.
    void _keep_account_while_data_stays(const fs::path& data);
    // Says in the uninstall's outcome whether the data folder was there (`was_there`) and is gone now.
    void _note_data_removed(const fs::path& data, bool was_there);
    // The outcome of the uninstall being planned, where its data step says whether it deleted a folder.
    std::shared_ptr<RunOutcome> uninstall_outcome;

    // The user log folders the data removal clears.
    std::vector<UserLogDir> _user_log_dirs() const { return user_logs_(); }

private:
    // The folder that holds the data folder, opened as hold_data_folder opens the way, and the data
    // folder's own entry in it (unopened); none when a part is missing.
    std::optional<std::pair<posix::HeldFolder, std::string>> hold_data_parent(const fs::path& data) const;
    std::optional<fs::path> kept_installer_copy(const std::optional<fs::path>& install) const;

    std::function<bool()> elevated_;
    Which which_;
    UserLogs user_logs_;
    std::function<std::optional<std::string>()> invoking_user_;
    std::function<timesync_linux::ChronyPlan()> chrony_plan_;
    RestartTrays restart_trays_;
    TraySessionDeps session_;
    std::optional<fs::path> payload_dir_;
    // The data folder as the last data step held it, for the records written into it next.
    fs::path held_data_path_;
    posix::UniqueFd held_data_;
    // The data folder itself when the last data step made it, as its walk saw it, held open so that its
    // inode cannot be freed and given to another folder while the run may still undo it.
    std::optional<posix::MadePart> made_data_;
    posix::UniqueFd made_data_fd_;
    std::function<std::optional<Owner>()> service_owner_;
    std::function<bool(const std::string&)> account_exists_;
    std::function<std::vector<fs::path>()> home_folders_;
    ReachDeps reach_;
    TrustDeps trust_;
    std::vector<fs::path> unit_path_;
    std::function<bool()> systemd_runs_;
    OpenInstaller open_installer_;
    fs::path record_dir_;
    fs::path account_files_dir_;
};

// The factory that backend_for uses for Linux.
std::unique_ptr<Backend> make_linux_backend(const LinuxBackendOptions& options);

}  // namespace orvane::install::routine
