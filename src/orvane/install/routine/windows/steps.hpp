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
#include "orvane/install/windows_steps/options.hpp"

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
              std::string_view winsw_digest = windows_steps::WINSW_SHA256);
// Puts the service wrapper at `exe` (a local path): the backend's own wrapper as it is; else an existing
// file whose SHA-256 is `digest`; else the payload's "WinSW-x64.exe" when it has that digest; else a
// download checked against it. An existing file of another digest is replaced, never run.
void place_winsw(WindowsBackend& b, const std::filesystem::path& exe, const std::filesystem::path& payload,
                 std::string_view digest);
// The service account, the recovery actions and the operators' (and the user's) rights on the service.
void _configure_service(WindowsBackend& b, const ProductOptions& o);

// ---- Operators group, data folder, tray start.

void _group(WindowsBackend& b, const ProductOptions& o);
// The data and logs folders, the first configuration file (or an old one cleaned), the folder's rights.
void _data(WindowsBackend& b, const ProductOptions& o);
// Starts the tray now for signed-in users; sets the backend's service_ready and opened_browser.
void _start_tray(WindowsBackend& b, const Answers& a, const ProductOptions& o);

// ---- Shell entries and uninstaller registration.

// The tray's Run value (added or deleted), the Start-menu shortcut and the tray's application user model id.
void _shell(WindowsBackend& b, const ProductOptions& o);
// Cancels a pending deferred clean-up, keeps a copy of the installer, registers the Uninstall entry and
// writes the install manifest.
void _uninstaller(WindowsBackend& b, const Answers& a, const ProductOptions& o);

// The key of the tray's application user model id: AUMID_KEY \ APP_USER_MODEL_ID.
std::string aumid_key();
// The Run value's data: the tray program in double quotes, then " tray".
std::string tray_run_data(const ProductOptions& o);
// The values of the Uninstall entry, in the order they are written.
struct UninstallValue {
    std::string name, type, data;
    friend bool operator==(const UninstallValue&, const UninstallValue&) = default;
};
std::vector<UninstallValue> uninstall_values(const ProductOptions& o);

// ---- Undo plan: snapshots taken now, one undo per install step key.

rollback::Plan undo_steps(WindowsBackend& b, const Answers& a);

// ---- Uninstall.

// Removes the tasks, the Run value, the shortcut, the application user model id, the Uninstall key and the
// firewall rule; with the answers' remove_data also the operators group.
void _rm_shell(WindowsBackend& b, const Answers& a, const ProductOptions& o);
// The four uninstall steps; building them runs nothing.
Steps _uninstall_steps(WindowsBackend& b, const Answers& a, const ProductOptions& o);

// The PowerShell text of the clean-up deferred to the next sign-in: the uninstall folder with all it holds,
// then the program folder and (when given) the log file's folder only when empty, and the log file. Every
// path is a PowerShell literal, so no character of it can change the command.
std::string cleanup_script(const std::string& uninstall_dir, const std::string& program_dir,
                           const std::optional<std::string>& log_file);
// The command line stored under RunOnce: `powershell` with the script as an -EncodedCommand.
std::string cleanup_command(const std::string& powershell, const std::string& script);
// Why the data folder must not be removed (a drive root, a system folder or a profile root, or a folder
// holding one); none when it may.
std::optional<std::string> data_removal_refusal(WindowsBackend& b, const std::string& data_dir);
// The program folder holds an install: a valid manifest, or the core program in its app folder.
bool is_install_folder(WindowsBackend& b, const ProductOptions& o);

}  // namespace orvane::install::routine::windows_os
