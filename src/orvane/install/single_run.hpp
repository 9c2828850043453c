#pragma once
// One installer run at a time: the machine-wide lock a run that changes the system holds, and the end of
// a run whose start-up program (the single file's) has died.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "orvane/errors.hpp"

namespace orvane::install::single_run {

// The lock file's name in the lock folder.
inline constexpr const char* LOCK_NAME = "orvane-installer.lock";

// The folder of the machine-wide lock: "/run" ("/var/run" on macOS); none on Windows.
std::optional<std::filesystem::path> default_lock_dir();

// Another run holds the lock; the message names its process where the lock file tells it.
class Busy : public InstallError {
public:
    Busy(std::string message, std::optional<pid_t> holder) : InstallError(std::move(message)), holder_(holder) {}
    const std::optional<pid_t>& holder() const noexcept { return holder_; }

private:
    std::optional<pid_t> holder_;
};

// The lock, held through an open descriptor (an exclusive flock on the lock file) while the object lives;
// the holder's process id stands in the file. An empty lock holds nothing.
class RunLock {
public:
    RunLock() = default;
    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&& other) noexcept;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

    // Takes the lock in `dir`. Throws Busy when another run holds it, std::system_error when the lock file
    // cannot be opened (a link or anything but a regular file at its name included) or locked.
    static RunLock take(const std::filesystem::path& dir);

    bool held() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }

private:
    explicit RunLock(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

// Asks the system to end this run through its interruption path (SIGHUP) when the start-up program that
// started it dies, and raises that interruption at once when its parent is no longer that program (it
// died before the request). `program` is the single file the start-up program runs from; `program_fd`, when
// not -1, a descriptor of that file as it started, which names it whatever stands at the path by now (a
// user who owns the folder may have swapped it). Linux only.
void end_with_start_up_program(const std::filesystem::path& program, int program_fd = -1);

namespace detail {
// Whether the process `pid` runs the program file `program` (the same file, by device and inode); none
// when either cannot be looked at.
std::optional<bool> runs_program(pid_t pid, const std::filesystem::path& program);
}  // namespace detail

}  // namespace orvane::install::single_run
