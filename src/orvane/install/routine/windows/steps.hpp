#pragma once
// The steps of the Windows backend that its install plan, its undo plan and its uninstall plan are made
// of: the service registration, the operators group, the data folder and the tray start, the shell entries
// and the uninstaller registration, the undo plan, and the uninstall plan. Each works on the run's backend
// (its runner, log, settled users and collaborators) and the run's packaged options.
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
// writes the install manifest.
void _uninstaller(WindowsBackend& b, const Answers& a, const ProductOptions& o);

// The key of the tray's application user model id: AUMID_KEY \ APP_USER_MODEL_ID.
std::string aumid_key();

// ---- Undo plan: snapshots taken now, one undo per install step key.

rollback::Plan undo_steps(WindowsBackend& b, const Answers& a);

// ---- Uninstall.

// Removes the tasks, the Run value, the shortcut, the application user model id, the Uninstall key and the
// firewall rule; with the answers' remove_data also the operators group.
void _rm_shell(WindowsBackend& b, const Answers& a, const ProductOptions& o);
// The four uninstall steps; building them runs nothing.
Steps _uninstall_steps(WindowsBackend& b, const Answers& a, const ProductOptions& o);

// The most a RunOnce command line may hold.
inline constexpr std::size_t RUNONCE_MAX = 260;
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
