#pragma once
// The telemetry folder shared with the service program: its names and modes, its small JSON records and
// the folder lock that serialises changes to them across threads and processes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "orvane/file_replace.hpp"

namespace orvane::telemetry {

inline constexpr std::string_view DIR_NAME = "telemetry";
inline constexpr std::string_view CONSENT_FILE = "consent.json";
inline constexpr std::string_view STATE_FILE = "state.json";
inline constexpr std::string_view IDENTIFIED_FILE = "identified.json";
inline constexpr std::string_view LOCK_FILE = ".lock";
inline constexpr std::string_view QUEUE_DIR = "queue";
inline constexpr unsigned DIR_MODE = 0750;
inline constexpr unsigned PRIVATE_MODE = 0600;

// <data_dir>/telemetry; touches no file.
std::filesystem::path telemetry_dir(const std::filesystem::path& data_dir);

// Makes sure `path` is a folder; a new one gets exactly DIR_MODE. Errors of creating it reach the caller.
std::filesystem::path ensure_dir(const std::filesystem::path& path);

// The parsed content of a JSON file; none when it cannot be read or parsed, or holds null.
std::optional<nlohmann::json> read_json(const std::filesystem::path& path);

// The one-line text form of the records: keys sorted at every depth, the given separators, every
// character outside printable ASCII as a \u escape, no final line break.
std::string json_text(const nlohmann::json& doc, std::string_view item_sep = ",", std::string_view key_sep = ":");

struct WriteOptions {
    unsigned mode = PRIVATE_MODE;
    bool fsync = true;
    std::optional<Owner> owner{};  // given to the new file before it takes the name
};

// Replaces `path` atomically with `doc` in the text form above; creates a missing parent with DIR_MODE.
void write_json(const std::filesystem::path& path, const nlohmann::json& doc, WriteOptions options = {});

// The file-locking facility of the platform, on an open descriptor.
class FileLocker {
public:
    enum class Result { taken, busy, unavailable };
    virtual ~FileLocker() = default;
    // One exclusive attempt that never blocks.
    virtual Result try_lock(int fd) = 0;
    // Releases a lock taken by try_lock; errors are the caller's to ignore.
    virtual void unlock(int fd) = 0;
};

// flock on POSIX systems; the Windows byte-range lock in a Windows build, whose stand-in elsewhere reports
// itself unavailable.
std::shared_ptr<FileLocker> platform_file_locker(std::string_view platform = {});

struct LockDeps {
    std::function<std::chrono::steady_clock::time_point()> now;  // monotonic clock
    std::function<void(std::chrono::duration<double>)> sleep;
    std::shared_ptr<FileLocker> locker;  // default: the platform's
};

// Holds the folder lock of a data folder's telemetry folder for its lifetime: the process-wide re-entrant
// lock (waited for at most wait_s), then an exclusive lock on the folder's .lock file, tried every 5 ms
// until wait_s has passed since it was opened. Getting neither is no error; file_locked() tells. With
// `owner` (a root writer in the service account's folder), the lock file is handed to that owner, so the
// service can still open it read-write.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& data_dir, double wait_s = 5.0, LockDeps deps = {},
                        std::optional<Owner> owner = std::nullopt);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool file_locked() const noexcept { return file_locked_; }
    bool thread_locked() const noexcept { return thread_locked_; }

private:
    void release() noexcept;

    std::shared_ptr<FileLocker> locker_;
    int fd_ = -1;
    bool file_locked_ = false;
    bool thread_locked_ = false;
};

// Hands an existing lock file of the data folder's telemetry folder to `owner` (see FolderLock); creates
// nothing and reports nothing.
void hand_over_lock(const std::filesystem::path& data_dir, const Owner& owner);

// Runs `block(bool file_locked)` under the folder lock; the block runs in every case and its errors pass.
template <typename Block>
decltype(auto) locked(const std::filesystem::path& data_dir, Block&& block, double wait_s = 5.0, LockDeps deps = {}) {
    FolderLock lock(data_dir, wait_s, std::move(deps));
    return std::forward<Block>(block)(lock.file_locked());
}

// A moment given as seconds since the epoch, or as a text holding a decimal number.
using Moment = std::variant<double, std::string>;

// Records the moment of the last identified telemetry traffic (now when none) in an existing telemetry
// folder; never creates the folder and never reports an error.
void mark_identified_traffic(const std::filesystem::path& data_dir, std::optional<Moment> at = std::nullopt);

// The recorded moment; 0.0 when there is none or it is malformed.
double last_identified_at(const std::filesystem::path& data_dir);

}  // namespace orvane::telemetry
