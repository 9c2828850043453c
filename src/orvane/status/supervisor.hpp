#pragma once
// The overall status of the service: the supervisor's account of itself, the web server's document,
// the supervisor's children, the clock sync state and the version, combined into one document. Also
// the pid-file reader and the process test the other status modules share.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "orvane/status/deps.hpp"

namespace orvane::status {

// The most bytes a pid file may hold.
inline constexpr std::size_t PID_FILE_LIMIT = 64 * 1024;

// The process id in a pid file (trimmed decimal text, sign allowed, returned as read); 0 when the file
// cannot be read (a link, anything but a regular file, more than PID_FILE_LIMIT bytes) or holds no such
// number, or one too large to hold.
std::int64_t read_pid(const std::filesystem::path& path);

// One row per child of the supervisor, in catalogue order: "key", "title", "enabled", "pid", "alive".
Json children_status(const std::filesystem::path& data_dir, const StatusDeps& deps = {});

// The supervisor status document: "status", "supervisor", "children", "server", "timebase", "sync",
// "version", "warnings". `server` is the web server's document, or nothing when it did not answer.
// Both documents are moved into the result, never copied.
Json supervisor_status(const std::filesystem::path& data_dir, Json supervisor, std::optional<Json> server,
                       const StatusDeps& deps = {});

namespace detail {

// Whether a process id belongs to a running process. Ids outside 1 ... INT32_MAX are never alive and
// the process facility is not asked about them.
bool pid_alive(std::int64_t pid, const StatusDeps& deps = {});

}  // namespace detail

}  // namespace orvane::status
