#pragma once
// One installer run at a time: the machine-wide lock a run that changes the system holds, and the end of
// a run whose start-up program (the single file's) has died.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvane/errors.hpp"
#include "orvane/platform/machine_lock.hpp"

namespace orvane::install::single_run {

// The lock file's name in the lock folder: a file only its owner, root, may open.
inline constexpr const char* LOCK_NAME = "orvane-installer-run.lock";
// The name earlier versions used, for a file everybody could open; removed once the lock is taken.
inline constexpr const char* EARLIER_LOCK_NAME = "orvane-installer.lock";

// The machine-wide lock on Windows: a kernel object in the private namespace of administrators of this
// alias, where no other account can make anything.
inline constexpr const char* NAMESPACE_PREFIX = "OrvaneInstaller";
inline constexpr const char* PRIVATE_LOCK_NAME = "OrvaneInstaller\\OrvaneInstallerRun";
// Its name in the global namespace, which earlier versions take, and this one where the system has no
// private namespaces.
inline constexpr const char* MACHINE_LOCK_NAME = "Global\\OrvaneInstallerRun";

// Takes a machine-wide named lock (platform::take_machine_lock, a stand-in in tests).
using MachineLockFn = std::function<platform::MachineLockAttempt(const std::string& name)>;
// Opens the private namespace of administrators (platform::admin_namespace, a stand-in in tests).
using NamespaceFn = std::function<std::shared_ptr<void>(const std::string& prefix)>;

struct NamedLockDeps {
    MachineLockFn take_lock;
    NamespaceFn admin_namespace;
    // Told once when the global name is passed over in the private namespace (for the log); may be empty.
    std::function<void(const std::string&)> note;
};

// The folder of the machine-wide lock: "/run" ("/var/run" on macOS); none on Windows, which takes the
// named lock instead.
std::optional<std::filesystem::path> default_lock_dir();

// Another run holds the lock; the message names its process where the system tells it.
class Busy : public InstallError {
public:
    Busy(std::string message, std::optional<pid_t> holder) : InstallError(std::move(message)), holder_(holder) {}
    const std::optional<pid_t>& holder() const noexcept { return holder_; }

private:
    std::optional<pid_t> holder_;
};

// An object that is not a lock of ours stands at the lock's name: no run can keep the others out while it
// stands, so none starts. The message says what it is and what to do.
class NameTaken : public InstallError {
public:
    using InstallError::InstallError;
};

// The lock, held through an open descriptor (an exclusive flock on the lock file) while the object lives.
// The file is this process's user's with mode 0600, so no other user can open it, let alone lock it; a
// holder killed outright lets go with its descriptors. An empty lock holds nothing.
class RunLock {
public:
    RunLock() = default;
    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&& other) noexcept;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

    // Takes the lock in `dir`. A file at the name that another user owns or others may open is replaced.
    // Throws Busy when another run holds it, naming the holder found through `proc` (the process file
    // system), std::system_error when the lock file cannot be opened (a link or anything but a regular
    // file at its name included) or locked.
    static RunLock take(const std::filesystem::path& dir, const std::filesystem::path& proc = "/proc");

    // Takes the named lock (Windows; the real calls by default): PRIVATE_LOCK_NAME inside the private
    // namespace, and MACHINE_LOCK_NAME too while it is free or ours, so that an earlier version's run and
    // this one exclude each other (anything else there, or a failure to make it, is passed over: no earlier
    // version holds it); where the system has no private namespaces, MACHINE_LOCK_NAME alone. The namespace
    // stays open while the lock is held, so no later run can make a fresh one of the same alias beside it.
    // Throws Busy when another run holds either, with the same message as the lock file; NameTaken when an
    // object of somebody else stands at the name this run needs; std::system_error when the namespace or
    // the object cannot be made.
    static RunLock take_named(const NamedLockDeps& deps = {});

    bool held() const noexcept { return fd_ >= 0 || named_ != nullptr; }
    int fd() const noexcept { return fd_; }

private:
    explicit RunLock(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
    std::shared_ptr<void> named_;  // the named lock's objects and namespace
};

// Asks the system to end this run through its interruption path (SIGHUP) when the start-up program that
// started it dies, and raises that interruption at once when its parent is no longer that program (it
// died before the request). `program` is the single file the start-up program runs from; `program_fd`, when
// not -1, a descriptor of that file as it started, which names it whatever stands at the path by now (a
// user who owns the folder may have swapped it). Linux only.
void end_with_start_up_program(const std::filesystem::path& program, int program_fd = -1);

namespace detail {
// The process that holds an exclusive flock on the file of `lock` by the kernel's lock table (`proc`/locks),
// when that process still has a descriptor on the file; none when the table does not tell it. Linux only.
std::optional<pid_t> lock_holder(const std::filesystem::path& proc, const struct stat& lock);

// Whether the process `pid` runs the program file `program` (the same file, by device and inode); none
// when either cannot be looked at.
std::optional<bool> runs_program(pid_t pid, const std::filesystem::path& program);
}  // namespace detail

}  // namespace orvane::install::single_run
