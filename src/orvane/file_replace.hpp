#pragma once
// Atomic replacement of text files: the new content goes into a temporary file beside the target
// (".<name>.<8 random chars>.tmp", created exclusively without following links, mode 0600, not
// inherited by children), gets its final mode through the descriptor, is written, flushed and
// synced, and is renamed over the target in one step; then the folder is synced. No reader and no
// crash sees a half-written file. A symbolic link at the target's name is replaced, never followed.
//
// Namespace orvane::file_replace; the three operations are also reachable as orvane::<name>.
// Logger: "orvane.file_replace" (one debug message).
#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "orvane/cleanup_error.hpp"
#include "orvane/platform/platform.hpp"

namespace orvane::file_replace {

// Waits after a rename refused for lack of permission, in seconds (685 ms in all).
inline constexpr std::array<double, 7> RETRY_DELAYS_S{0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.3};

// Whether a refused rename is retried on this platform ("darwin": no; everything else: yes, since
// virus scanners and indexers on Windows hold files briefly and a retry costs nothing elsewhere).
bool retry_enabled(std::string_view platform);
// The same for the running system; fixed for the life of the process.
bool retry_enabled();

// Collaborators; an empty member means the real facility.
struct ReplaceDeps {
    // Renames src over dst in one step; throws std::filesystem::filesystem_error on failure.
    std::function<void(const std::filesystem::path& src, const std::filesystem::path& dst)> rename;
    // Sleeps the calling thread for that many seconds.
    std::function<void(double seconds)> sleep;
    // Overrides retry_enabled().
    std::optional<bool> retry;
};

struct WriteDeps {
    ReplaceDeps replace;
    // Writes all bytes to the descriptor; throws std::system_error on failure.
    std::function<void(int fd, std::string_view bytes)> write;
    // Syncs a descriptor (the temporary file, then the folder); throws std::system_error on failure.
    std::function<void(int fd)> fsync;
    // "win32" writes each "\n" as "\r\n"; default: the running system.
    std::optional<orvane::platform::Platform> platform;
};

#if defined(_WIN32)
// Windows has no POSIX ids; nothing there hands an owner to these writes.
using uid_t = unsigned;
using gid_t = unsigned;
#endif

// The owner a new file gets through its descriptor before it appears under its name.
struct Owner {
    uid_t uid;
    gid_t gid;
};

// Replaces `target` with `text` (UTF-8; ill-formed text is a DecodeError) and permission bits
// exactly `mode`, whatever the umask. The target's folder must exist. On failure the target is
// unchanged, the temporary file is removed and the error of the failing step is thrown; a failing
// folder sync after the rename is only logged at debug level.
void atomic_write_text(const std::filesystem::path& target, std::string_view text, mode_t mode = 0644,
                       bool fsync = true, const WriteDeps& deps = {});
// The same, the temporary file first given to `owner` (when set) with fchown: nobody can swap the name for
// a link to another file between the rename and a later chown of the path.
void atomic_write_text(const std::filesystem::path& target, std::string_view text, mode_t mode, bool fsync,
                       const std::optional<Owner>& owner, const WriteDeps& deps = {});

// Renames src over dst; while the retry is on, a permission error (EACCES/EPERM) is retried after
// each wait of RETRY_DELAYS_S, and the eighth attempt's error passes on. Other errors pass at once.
void replace_with_retry(const std::filesystem::path& src, const std::filesystem::path& dst,
                        const ReplaceDeps& deps = {});

// Pushes an existing file's contents to stable storage; throws std::system_error.
void fsync_file(const std::filesystem::path& path);

// Thrown when removing the temporary file after a failure fails too.
using orvane::CleanupError;

}  // namespace orvane::file_replace

namespace orvane {
using file_replace::atomic_write_text;
using file_replace::fsync_file;
using file_replace::Owner;
using file_replace::replace_with_retry;
}  // namespace orvane
