/*
 * Puts new text in place of a file by filling a temporary file and renaming it over the target,
 * with separate Windows and POSIX bodies for the write and the sync. Both bodies of
 * atomic_write_text() check the text as UTF-8, turn line ends into CRLF when the chosen platform
 * is Windows, and hand the platform layer a callback that renames through replace_with_retry().
 * Rename and sync errors travel as exceptions derived from std::system_error, and the retry relies
 * on that: it reads the error code to tell a refused rename from other failures.
 */
#include "orvane/file_replace.hpp"

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "orvane/errors.hpp"
#include "orvane/logging.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/platform.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/platform/files.hpp"
#if !defined(_WIN32)
#include "orvane/posix/atomic_write.hpp"
#include "orvane/posix/io.hpp"
#endif

namespace orvane::file_replace {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to run straight after the failed call, before anything else can overwrite
// the value.
std::error_code last_error() { return {errno, std::system_category()}; }

#if defined(_WIN32)
void real_rename(const fs::path& src, const fs::path& dst) { platform::rename_over(src, dst); }
#else
void real_rename(const fs::path& src, const fs::path& dst) {
    if (::rename(src.c_str(), dst.c_str()) != 0) throw fs::filesystem_error("rename", src, dst, last_error());
}
#endif

void real_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Decides which rename failures are worth another try. Comparing with std::errc goes through the
// portable error condition, so EACCES and EPERM match without their numbers being named.
bool is_permission_error(const std::error_code& ec) {
#if defined(_WIN32)
    // Access denied, and a file another program holds open (a scanner, an editor).
    if (ec.category() == std::system_category() && (ec.value() == 5 || ec.value() == 32)) return true;
#endif
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

#if !defined(_WIN32)
std::string os_error_text(const std::system_error& e) {
    return "[Errno " + std::to_string(e.code().value()) + "] " + e.code().message();
}
#endif

}  // namespace

bool retry_enabled(std::string_view platform) { return !platform::parse_platform(platform).is_macos(); }

bool retry_enabled() {
    // A local static is initialised once, even with several threads calling, so the platform is
    // looked up a single time.
    static const bool on = retry_enabled(platform::running_platform().name());
    return on;
}

void replace_with_retry(const fs::path& src, const fs::path& dst, const ReplaceDeps& deps) {
    // Either branch yields a temporary std::function, which the reference keeps alive until the
    // function returns.
    const auto& rename = deps.rename ? deps.rename : std::function<void(const fs::path&, const fs::path&)>(real_rename);
    const auto& sleep = deps.sleep ? deps.sleep : std::function<void(double)>(real_sleep);
    if (deps.retry.value_or(retry_enabled())) {
        // Each pass tries first and sleeps after a refusal: attempt 1 fails, 5 ms pass, attempt 2
        // fails, 10 ms pass, and so on for seven attempts.
        for (double wait : RETRY_DELAYS_S) {
            try {
                rename(src, dst);
                return;
            } catch (const std::system_error& e) {
                // A bare throw passes on the original exception with its full type and paths, not
                // a copy cut down to std::system_error.
                if (!is_permission_error(e.code())) throw;
            }
            sleep(wait);
        }
    }
    // The eighth attempt after seven refusals, or the sole one with the retry off. It stands
    // outside the try, so its error goes straight to the caller.
    rename(src, dst);
}

void atomic_write_text(const fs::path& target, std::string_view text, mode_t mode, bool fsync, const WriteDeps& deps) {
    atomic_write_text(target, text, mode, fsync, std::nullopt, deps);
}

#if defined(_WIN32)

// Windows files take their access list from the folder: there are no modes or POSIX owners to give.
void atomic_write_text(const fs::path& target, std::string_view text, mode_t, bool, const std::optional<Owner>&,
                       const WriteDeps& deps) {
    const platform::Platform platform = deps.platform.value_or(platform::running_platform());
    // Decoding comes before write_replace(), so a refusal happens before the platform layer is
    // called.
    std::string data = text_forms::decode_utf8(text);  // strict: ill-formed text fails here
    if (platform.is_windows()) data = text_forms::with_crlf(data);
    // Always flushed before the rename: the temporary file is written through the platform layer.
    platform::write_replace(target, data, [&deps](const fs::path& src, const fs::path& dst) {
        replace_with_retry(src, dst, deps.replace);
    });
}

void fsync_file(const fs::path& path) {
    // _commit() needs a descriptor opened for writing, hence _O_RDWR although nothing is written.
    // _O_NOINHERIT keeps the descriptor from child processes.
    const int fd = ::_wopen(path.c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) throw fs::filesystem_error("open", path, last_error());
    const int rc = ::_commit(fd);
    // Saved before the close, which may set errno itself.
    std::error_code ec = rc != 0 ? last_error() : std::error_code{};
    ::_close(fd);
    if (rc != 0) throw fs::filesystem_error("fsync", path, ec);
}

#else

void atomic_write_text(const fs::path& target, std::string_view text, mode_t mode, bool fsync,
                       const std::optional<Owner>& owner, const WriteDeps& deps) {
    const platform::Platform platform = deps.platform.value_or(platform::running_platform());

    posix::AtomicWrite how;
    how.mode = mode;
    if (owner) how.owner = posix::Owner{owner->uid, owner->gid};
    how.sync = fsync;
    how.fsync = deps.fsync;
    // Captures locals by reference, which holds because `how` does not outlive this call.
    how.rename = [&](const fs::path& src, const fs::path& dst) { replace_with_retry(src, dst, deps.replace); };
    // The new file already stands under its name when the folder is synced, so there is nothing
    // left to undo.
    how.folder_sync_failed = [](const fs::path& folder, const std::system_error& e) {
        logger("orvane.file_replace")->debug("fsync of {} failed: {}", folder.string(), os_error_text(e));
    };
    posix::atomic_replace(
        target,
        [&](int fd, const fs::path& tmp) {
            // Runs with the temporary file already open, so a decode error or a failed write
            // leaves through atomic_replace().
            std::string data = text_forms::decode_utf8(text);  // strict: ill-formed text fails here
            if (platform.is_windows()) data = text_forms::with_crlf(data);
            if (deps.write)
                deps.write(fd, data);
            else
                posix::write_all(fd, data, tmp);
        },
        how);
}

void fsync_file(const fs::path& path) {
    // Read access is enough for fsync() on POSIX, so a file the caller may not write can be synced
    // too.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("open", path, last_error());
    int rc = ::fsync(fd);
    std::error_code ec = rc != 0 ? last_error() : std::error_code{};
    ::close(fd);
    if (rc != 0) throw fs::filesystem_error("fsync", path, ec);
}

#endif  // _WIN32

}  // namespace orvane::file_replace
