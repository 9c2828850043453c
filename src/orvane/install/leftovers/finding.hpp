#pragma once
// Finding leftover folders under the scanned roots, and what running programs use, so that no folder in
// use is touched.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "orvane/install/leftovers/records.hpp"

namespace orvane::install::leftovers {

// The running processes at one moment: their ids, and texts naming what they use (on Linux link targets
// and mapped files, on Windows executable paths and command lines), in reading order with repeats.
struct ProcessSnapshot {
    std::set<long long> pids;
    std::vector<std::string> texts;
    // Why the listing stopped reading what the processes use ("process 50: …"), empty when it read all.
    std::string cut;

    bool operator==(const ProcessSnapshot&) const = default;
};

// The PowerShell command that lists every Windows process as "id<TAB>executable<TAB>command line".
inline constexpr std::string_view WIN_PROCESS_SCRIPT =
    "Get-CimInstance Win32_Process | ForEach-Object "
    "{ \"$($_.ProcessId)`t$($_.ExecutablePath)`t$($_.CommandLine)\" }";

// A set of folders (absolute, POSIX texts) that tells which of them a path is or lies inside, as
// `mentions` without `windows` would, by looking up the path's own folder prefixes: the cost of a
// lookup grows with the path's length, not with the number of folders.
class FolderSet {
public:
    FolderSet() = default;
    explicit FolderSet(const std::vector<std::string>& folders);

    // The folders that `text` equals or lies inside, shortest first; none when there is none.
    std::vector<std::string_view> containing(std::string_view text) const;
    // Whether there is one.
    bool any(std::string_view text) const;
    bool empty() const noexcept { return folders_.empty(); }

private:
    template <class F>
    void each(std::string_view text, F&& found) const;

    std::unordered_set<std::string> folders_;
    std::vector<bool> lengths_;  // whether some folder has this many bytes
};

// The leftovers under `roots`: each (kind, folder) pair in scan order, its entries in code-point order,
// those whose name has the folder's own kind. A folder that cannot be listed is skipped. Only the names
// that match are held.
std::vector<Leftover> find(const Roots& roots);

// Total size in bytes of the non-folder entries below `path`, links counted as themselves and never
// followed; unreadable parts count nothing. 0 for a missing path or one that is not a folder.
std::uintmax_t size_of(const fs::path& path);

// Every process id under `proc` (counted before anything of it is read) and the targets of each one's
// exe, cwd and root links, open descriptors and mapped files, as the kernel gives them. Unreadable
// parts are skipped; an unlistable `proc` gives an empty snapshot. Reads and keeps everything: for a
// listing that other users' processes cannot make grow without bound, use the form with folders.
ProcessSnapshot linux_open_paths(const fs::path& proc = "/proc");

// How much `linux_open_paths` reads and keeps of the processes when it looks for given folders.
struct OpenPathsLimits {
    std::size_t line_bytes = 64 * 1024;           // a longer line of a maps file cuts its listing
    std::uintmax_t process_map_bytes = 8u << 20;  // read of one process's maps
    std::uintmax_t total_map_bytes = 64u << 20;   // read of all processes' maps
    std::size_t process_descriptors = 1u << 16;   // open descriptors read of one process
    std::size_t total_descriptors = 1u << 18;     // of all processes
    std::size_t process_texts = 4096;             // texts kept of one process
    std::size_t total_texts = 1u << 16;           // of all processes
};

// The same, streamed, keeping only the texts that name one of `folders` or a path inside it (as
// `mentions` tells, POSIX rules), within `limits`. A process whose listing is cut by a limit counts as a
// user of every folder: each of `folders` is then among the texts once, `cut` tells which process and
// limit, and nothing more is read than the ids of the remaining processes.
ProcessSnapshot linux_open_paths(const fs::path& proc, const std::vector<std::string>& folders,
                                 const OpenPathsLimits& limits = {});

// The snapshot in the output of WIN_PROCESS_SCRIPT; lines that do not start with an id are skipped.
ProcessSnapshot parse_windows_processes(std::string_view out);

// Whether some text names `folder` or a path inside it: with `windows`, case-insensitively with either
// separator, the folder followed by a separator, a quote, white space or the end; otherwise exactly or
// followed by "/". No path is resolved.
bool mentions(const std::vector<std::string>& texts, const fs::path& folder, bool windows);

namespace detail {

// The leftovers under `roots` as the listings give them, a piece of a folder at a time, each handed to
// `found` as it is read, so that neither a list of names nor one of leftovers is held: every folder is
// read once, whatever kinds it is scanned for. `found` returns false to end the scan. A folder that
// cannot be listed is skipped; one that fails to read on ends there.
void find_each(const Roots& roots, const std::function<bool(Leftover&&)>& found);

// A byte count as rounded decimal megabytes for messages, ties to even: "2 MB".
std::string mb(std::uintmax_t n);

// A count with its thousands grouped for messages: "1,000,000".
std::string grouped(std::uintmax_t n);

// The entry names of a folder (a link to one is followed), in the order the system gives; throws
// std::system_error. With `no_follow`, a link or non-folder is refused.
std::vector<std::string> list_names(const fs::path& folder, bool no_follow = false);

// The entry names of the open folder `dirfd` (the descriptor stays the caller's); `where` names it in
// the error. Throws std::system_error.
std::vector<std::string> list_names_at(int dirfd, const fs::path& where);

// `size_of` for an open folder descriptor, going down `max_depth` levels at most with up to `max_open`
// of them open at once.
std::uintmax_t size_below(int dirfd, std::size_t max_depth = static_cast<std::size_t>(-1), std::size_t max_open = 32);

}  // namespace detail

}  // namespace orvane::install::leftovers
