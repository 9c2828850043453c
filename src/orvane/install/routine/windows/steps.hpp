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

namespace orvane::install {
class Answers;
}

namespace orvane::install::routine::windows_os {

class WindowsBackend;
struct ProductOptions;

// ---- Service registration.

// Stops and deletes an earlier service, places the service wrapper and its XML in the service folder and
// registers the service; then _configure_service. `payload` is the payload folder.
void _service(WindowsBackend& b, const ProductOptions& o, const std::filesystem::path& payload);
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

// ---- Undo plan: snapshots taken now, one undo per install step key.

rollback::Plan undo_steps(WindowsBackend& b, const Answers& a);

// ---- Uninstall.

// Removes the tasks, the Run value, the shortcut, the application user model id, the Uninstall key and the
// firewall rule; with the answers' remove_data also the operators group.
void _rm_shell(WindowsBackend& b, const Answers& a, const ProductOptions& o);
// The four uninstall steps; building them runs nothing.
Steps _uninstall_steps(WindowsBackend& b, const Answers& a, const ProductOptions& o);

}  // namespace orvane::install::routine::windows_os
