#pragma once
// The steps of the Windows backend that its install plan (plan.cpp) and its uninstall plan are made of:
// the service registration, the operators group, the data folder and the tray start, the shell entries and
// the uninstaller registration (steps.cpp), the undo of each install step with the snapshot it takes
// (undo.cpp), and the uninstall plan (uninstall.cpp). Each works on the run's backend (its runner, log and
// collaborators) and the run's packaged options.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/windows/options.hpp"

namespace orvane::install {
class Answers;
}

namespace orvane::install::routine::windows_os {

class WindowsBackend;
struct ProductOptions;

// ---- File work: where a Windows path of the options lives on the file system this program sees, text
// written with CR LF line ends, and quiet removals.

namespace detail {

// The local file-system path of a Windows path text (the path itself on Windows).
std::filesystem::path local(WindowsBackend& b, const std::string& windows_path);

// Replaces the file with the text (built with LF line ends, any CR LF folded first), each line end written
// as CR LF, UTF-8 without a byte-order mark.
void write_crlf(const std::filesystem::path& path, std::string_view text);

// The Windows path with its file name's last suffix replaced ("x\OrvaneService.exe" -> "x\OrvaneService.xml").
std::string with_suffix(const std::string& windows_path, std::string_view suffix);

// The Windows path of a name inside a Windows folder.
std::string win_join(const std::string& folder, std::string_view name);

// Removes a file or link; a missing one is fine, other errors throw.
void remove_file(const std::filesystem::path& path);

}  // namespace detail

// ---- Service registration.

// Stops and deletes an earlier service, places the service wrapper and its XML in the service folder and
// registers the service; then _configure_service. `payload` is the payload folder; `winsw_digest` the
// SHA-256 the wrapper must have (see place_winsw).
void _service(WindowsBackend& b, const ProductOptions& o, const std::filesystem::path& payload,
              std::string_view winsw_digest = WINSW_SHA256);
// Puts the service wrapper at `exe` (a local path): the backend's own wrapper as it is; else a wrapper
// already there, as it is; else the payload's "WinSW-x64.exe" when its SHA-256 is `digest`; else a
// download checked against it.
void place_winsw(WindowsBackend& b, const std::filesystem::path& exe, const std::filesystem::path& payload,
                 std::string_view digest);
// The service account, the recovery actions and the operators' (and the user's) rights on the service.
void _configure_service(WindowsBackend& b, const ProductOptions& o);

// ---- Operators group, data folder, tray start.

void _group(WindowsBackend& b, const ProductOptions& o);
// The data and logs folders, the first configuration file (or an old one cleaned), the folder's rights.
void _data(WindowsBackend& b, const ProductOptions& o);
// Starts the tray now for signed-in users; says in `outcome` whether the service answered and the
// browser opened.
void _start_tray(WindowsBackend& b, const Answers& a, const ProductOptions& o, RunOutcome& outcome);

// ---- Shell entries and uninstaller registration.

// The tray's Run value (added or deleted), the Start-menu shortcut and the tray's application user model id.
void _shell(WindowsBackend& b, const ProductOptions& o);
// Cancels a pending deferred clean-up, keeps a copy of the installer, registers the Uninstall entry and
// writes the install manifest; whether a kept copy is there to uninstall from.
bool _uninstaller(WindowsBackend& b, const Answers& a, const ProductOptions& o);

// ---- The undo of each install step: each takes now, just before the run, the snapshot its undo needs.

// Starts the service again when it ran before.
rollback::Undo _undo_stop(WindowsBackend& b);
// Puts the earlier app folder back and removes a program folder this run made; on success the kept app
// folder goes.
rollback::Undo _undo_copy(WindowsBackend& b, rollback::Plan& plan, const ProductOptions& o);
// Removes the data folder's new entries and the operators group, or the members this run added to it.
rollback::Undo _undo_group(WindowsBackend& b, const ProductOptions& o);
// Restores the service wrapper's files and the earlier service; a service this run registered goes, with
// the tasks, rule and shell entries that came with it.
rollback::Undo _undo_service(WindowsBackend& b, rollback::Plan& plan, const ProductOptions& o, const Answers& a);
// Removes the shell entries of a new program folder and restores the uninstaller, manifest, icons and
// shortcut.
rollback::Undo _undo_shell(WindowsBackend& b, rollback::Plan& plan, const ProductOptions& o, const Answers& a);
// Leaves the Windows Time settings (it only says so).
rollback::Undo _undo_time(WindowsBackend& b);
// Stops the service the step started.
rollback::Undo _undo_start(WindowsBackend& b);

// ---- Uninstall.

// What the product's machine-wide registrations name, read before an uninstall changes anything: each
// belongs to the install whose folder holds what it names.
struct Registrations {
    bool service = false;                                    // the service exists
    std::optional<std::string> service_program;              // its program (ImagePath); none: unreadable
    std::optional<std::string> entry_folder;                 // the Uninstall entry's InstallLocation; none: no entry
    std::optional<std::string> tray_program;                 // the Run value's program; none: no value
    bool tasks_known = false;                                // the task query answered
    std::vector<std::pair<std::string, std::string>> tasks;  // (task, its program) of each task that exists

    // Whether each belongs to the install in `folder`. The firewall rule and the operators group name no
    // folder: they go with the service, when it is this install's or there is none; the shortcut and the
    // application id go with the Uninstall entry in the same way.
    bool service_in(const std::string& folder) const;
    bool entry_in(const std::string& folder) const;
    bool tray_in(const std::string& folder) const;
    bool task_in(std::string_view task, const std::string& folder) const;
    // Something of the machine's names `folder`: what a run killed halfway leaves to remove.
    bool name(const std::string& folder) const;
    // The program folder another install registered (the entry's, else the service's); none when none.
    std::optional<std::string> other_folder(const std::string& folder) const;
    // Every program folder other installs registered (the entry's and the service's), each once.
    std::vector<std::string> other_folders(const std::string& folder) const;
};
// The PowerShell script that lists the product's tasks, "TASK <name>|<program>" a line.
std::string task_query_script();
// Reads the registrations of the machine (registry reads and the task query; nothing is changed).
Registrations read_registrations(WindowsBackend& b);
// The same without the task query: the service, the Uninstall entry and the tray's start (registry reads).
Registrations read_registry_registrations(WindowsBackend& b);
// Why no install goes into `program_dir`: the machine holds one install, and another folder's is
// registered; the text names the commands that upgrade or remove that one. None when there is none.
std::optional<std::string> installed_elsewhere(WindowsBackend& b, const std::string& program_dir);
// Whether the clean-up pending under RunOnce is this program folder's (or cannot be read, so may be): a
// new install into the folder cancels only its own.
bool cleanup_pending_for(WindowsBackend& b, const std::string& program_dir);

// Removes the tasks, the Run value, the shortcut, the application user model id, the Uninstall key and the
// firewall rule; with the answers' remove_data also the operators group. With `regs`, only those of them
// that belong to the install in `o.program_dir` (the others are left, each with a line in the log); without,
// all of them (the undo of this run's own).
void _rm_shell(WindowsBackend& b, const Answers& a, const ProductOptions& o, const Registrations* regs = nullptr);
// The four uninstall steps; building them runs nothing. The registrations are read before the first step
// runs, unless given.
Steps _uninstall_steps(WindowsBackend& b, const Answers& a, const ProductOptions& o,
                       std::optional<Registrations> regs = std::nullopt);
// Why an uninstall of `o.program_dir` has nothing to do: no install there and nothing of the machine names
// it; none when there is something to remove.
std::optional<std::string> nothing_to_uninstall(WindowsBackend& b, const ProductOptions& o, const Registrations& regs);

// The most a RunOnce command line may hold, in characters (UTF-16 units, as Windows counts them).
inline constexpr std::size_t RUNONCE_MAX = 260;
// The length of UTF-8 text in UTF-16 units: one per character, two for one beyond U+FFFF.
std::size_t utf16_units(std::string_view text);
// The clean-up deferred to the next sign-in: the uninstall folder with all it holds, then the program
// folder only when empty, and (when given) the log file and then its folder only when empty.
std::string cleanup_command(const std::string& uninstall_dir, const std::string& program_dir,
                            const std::optional<std::string>& log_file);
// Why the clean-up of this program folder (and log file) cannot be stored under RunOnce: too long, or a
// character cmd would expand; none when it can.
std::optional<std::string> cleanup_refusal(const std::string& program_dir, const std::optional<std::string>& log_file);
// The uninstall runs from the kept uninstaller, so its folder can only go after the run.
bool runs_from_kept_copy(WindowsBackend& b, const ProductOptions& o);
// The log file the deferred clean-up deletes: the default log when the data goes too.
std::optional<std::string> cleanup_log_file(WindowsBackend& b, const Answers& a);
// Why the data folder must not be removed (a drive root, a system folder or a profile root, or a folder
// holding one); none when it may.
std::optional<std::string> data_removal_refusal(WindowsBackend& b, const std::string& data_dir);
// The program folder holds an install: a valid manifest, or the core program in its app folder.
bool is_install_folder(WindowsBackend& b, const ProductOptions& o);

}  // namespace orvane::install::routine::windows_os
