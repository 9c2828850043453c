#pragma once
// The cleanup decision and the two-step removal of stale setup folders: each found folder is judged
// against the running programs, its owner, mode, age, contents and the mounts it holds; one that passes
// is renamed with ".removing", checked to still be the folder that was judged, and deleted through its
// descriptor. A folder that changes while it is judged is left with a reason; no fault of one folder
// keeps the others from being judged.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "orvane/install/leftovers/finding.hpp"
#include "orvane/install/leftovers/records.hpp"
#include "orvane/platform/execute.hpp"
#include "orvane/platform/winapi.hpp"
#include "orvane/posix/folder_stack.hpp"

namespace orvane::install::routine {
class Backend;
class Log;
}  // namespace orvane::install::routine

namespace orvane::install::leftovers {

// A folder's own status, read without following a link.
struct FolderStatus {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t uid = 0;
    std::uint32_t mode = 0;        // type and permission bits
    double mtime = 0;              // seconds since the epoch
    std::uint32_t attributes = 0;  // Windows file attributes; 0 where the platform has none
};

// Folders judged in one run, at most, of those that pass the checks of their own status.
inline constexpr std::size_t MAX_CANDIDATES = 256;
// Lines of the log for the folders left for one kind of reason in one run, at most; one line counts the
// rest.
inline constexpr std::size_t LINES_PER_REASON = 10;
// Levels below a leftover that its checks and its removal walk, at most.
inline constexpr std::size_t MAX_DEPTH = 32768;

// Whether the owner of a leftover (given its status) is trusted.
using OwnerCheck = std::function<bool(const Leftover&, const FolderStatus&)>;

// Removes the folder `target`, open as `dirfd`, and everything below it; throws std::system_error at the
// first entry that cannot be deleted.
using RemoveFn = std::function<void(const fs::path& target, int dirfd)>;

// The collaborators and choices of `clean`; empty members take the real facility.
struct CleanOptions {
    bool windows = false;  // Windows rules: no mode test, Windows form of `mentions`
    // Default: linux_open_paths(proc, the found folders and their real paths, limits).
    std::function<ProcessSnapshot()> processes;
    fs::path proc = "/proc";
    OpenPathsLimits limits;
    OwnerCheck owner_ok;                                // default: posix_owner_ok(invoking_uid())
    std::vector<fs::path> protect;                      // folders this run uses
    std::optional<std::vector<std::string>> reference;  // the entries of this run's own unpack folder
    double started = STARTED;
    std::function<std::optional<double>()> booted;                         // default: system_started()
    std::function<void(const fs::path& from, const fs::path& to)> rename;  // default: a rename that never replaces
    RemoveFn remove;                                                       // default: remove_tree_at
    std::function<FolderStatus(const fs::path&)> lstat;  // default: lstat(2); throws std::system_error
    // Folders that pass the checks of their own status (plain folder, mode, owner, age) judged in one
    // run, at most: in turn one of each owner's, the owners by id and each owner's oldest first, so that
    // no account's folders keep another's from being judged; the rest wait for a later run. Those that
    // fail them are left at once, before the running programs are listed.
    std::size_t max_candidates = MAX_CANDIDATES;
    // Levels below a folder that the checks and the removal walk, at most; a deeper folder is left as
    // "too deep". The walks keep a descriptor open for each level, as far as the open-file limit allows.
    std::size_t max_depth = MAX_DEPTH;
};

// Removes the stale setup folders under `roots` that pass every check, logging each one removed (with its
// size) and the ones left with the reason, up to LINES_PER_REASON of a kind of reason and one line that
// counts the rest; gives the removed folders as found, in the order they were judged. The scanned
// folders are read a piece at a time and each name judged as it comes, so that neither memory nor the
// log grows with the names planted there. Only an interruption passes out; a protected folder that
// cannot be resolved leaves every folder.
std::vector<fs::path> clean(routine::Log& log, const Roots& roots, const CleanOptions& options = {});

// POSIX owners: user id 0 for every kind, and the invoking user for a onefile folder.
OwnerCheck posix_owner_ok(std::optional<long long> invoking_uid);

// Windows owners: the folder's owner SID is one of WIN_TRUSTED; a failing lookup fails the check.
OwnerCheck windows_owner_ok(std::function<std::string(const fs::path&)> owner_of);

// The user id of the person who started the installer: ORVANE_INSTALLER_UID, else SUDO_UID, the first
// that is all digits and not 0. `env` none: the process environment.
std::optional<long long> invoking_uid(const std::optional<std::map<std::string, std::string>>& env = std::nullopt);

// The status of `path` itself (lstat); throws std::system_error.
FolderStatus folder_status(const fs::path& path);

// When the system started, in seconds since the epoch; none where it cannot be told.
std::optional<double> system_started();

// Deletes everything below the open folder `dirfd` without following links or entering another mount,
// then the folder `target` itself; throws std::system_error at the first entry that cannot go (a mount
// point below as EXDEV, a folder more than `max_depth` levels down as ELOOP). Up to `max_open` levels
// keep their folder open at once.
void remove_tree_at(const fs::path& target, int dirfd, std::size_t max_depth = MAX_DEPTH,
                    std::size_t max_open = posix::FolderStack::MAX_OPEN);

// The collaborators of `clean_system`; empty members take the real facility of the platform.
struct SystemOptions {
    std::function<ProcessSnapshot()> processes;
    OwnerCheck owner_ok;
    std::optional<Roots> roots;  // in place of default_roots; the backend's staging parent is added
    platform::WinApiPtr winapi;  // Windows: system folder, ProgramData and owners; default system_winapi()
    double started = STARTED;
    std::function<void(const fs::path&, const fs::path&)> rename;
    RemoveFn remove;
};

// The cleanup of the running platform, as the installer entry calls it: on macOS nothing; on Linux and
// Windows the platform's roots (with the folder the backend stages its payload in), process listing and
// owner check. On Windows the processes are listed by WIN_PROCESS_SCRIPT in the system folder's
// PowerShell, through the backend's command execution. Gives the removed folders.
std::vector<fs::path> clean_system(routine::Log& log, routine::Backend& backend,
                                   const std::vector<fs::path>& protect = {},
                                   const std::optional<std::vector<std::string>>& reference = std::nullopt,
                                   const SystemOptions& options = {});

namespace detail {

// What `clean` judges a leftover against.
struct Judgement {
    bool windows = false;
    OwnerCheck owner_ok;
    std::vector<std::string> keep;  // protected folders as normalised real paths
    std::optional<std::set<std::string>> ref;
    double started = 0;
    std::optional<double> booted;  // when the system started
    const ProcessSnapshot* snapshot = nullptr;
    // POSIX: the folders looked for that some text of the snapshot names; none: `mentions` of the texts.
    const std::unordered_set<std::string>* used = nullptr;
    std::function<FolderStatus(const fs::path&)> lstat;
    std::size_t max_depth = MAX_DEPTH;
    std::size_t max_open = posix::FolderStack::MAX_OPEN;  // descriptors the walks keep open
};

// The reason from `lo`'s own status alone (cannot inspect, not a plain folder, mode, owner, age), or
// the empty text; `seen` receives the status.
std::string status_reason(const Leftover& lo, const Judgement& j, FolderStatus* seen = nullptr,
                          const FolderStatus* known = nullptr);

// The first reason to leave `lo` in place, or the empty text when it may go; `seen` receives the status
// the checks saw: `known` when given (read earlier in the run), else read now. `size` receives the size
// of what a folder that may go holds, as `size_of` tells it, measured by the walk that looks for mounts.
std::string why_not(const Leftover& lo, const Judgement& j, FolderStatus* seen = nullptr,
                    const FolderStatus* known = nullptr, std::uintmax_t* size = nullptr);

// The Windows system folder, or none; the ProgramData folder, "C:\ProgramData" when it cannot be asked.
std::optional<std::string> win_system_dir(platform::WinApi& win);
std::string win_program_data(platform::WinApi& win);
// The PowerShell command that lists the Windows processes, and its standard output (a failure throws).
platform::Argv win_process_command(const std::optional<std::string>& system_dir);
std::string win_process_listing(platform::Execute& execute, const std::optional<std::string>& system_dir);

// A path resolved as far as it exists, in the platform's case-normal form (Windows: lower case with
// backslashes).
std::string normal_real(const fs::path& p, bool windows);

}  // namespace detail

}  // namespace orvane::install::leftovers
