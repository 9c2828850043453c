#include "orvane/install/single_run.hpp"

#include <cerrno>
#include <csignal>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane/posix/errors.hpp"
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "orvane/file_read.hpp"
#include "orvane/interruption.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::single_run {

namespace fs = std::filesystem;

std::optional<fs::path> default_lock_dir() {
#if defined(_WIN32)
    return std::nullopt;
#elif defined(__APPLE__)
    return fs::path("/var/run");
#else
    return fs::path("/run");
#endif
}

RunLock::RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RunLock& RunLock::operator=(RunLock&& other) noexcept {
    if (this != &other) {
        RunLock old(std::move(*this));
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

#if defined(_WIN32)

RunLock::~RunLock() = default;
RunLock RunLock::take(const fs::path&) { return RunLock(); }
void end_with_start_up_program(const fs::path&) {}
std::optional<bool> detail::runs_program(pid_t, const fs::path&) { return std::nullopt; }

#else

RunLock::~RunLock() {
    // Closing the descriptor releases the lock; the file stays, so a waiting run never locks a file that
    // is about to vanish.
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// The holder's process id as the lock file states it, and the name of its program where the system says.
std::string holder_message(int fd, std::optional<pid_t>& holder) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    long value = 0;
    bool digits = !text.empty() && text.size() < 12;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (digits) value = std::stol(text);
    if (!digits || value <= 0) return t("installer.cli.another_run_unknown");
    holder = static_cast<pid_t>(value);
    std::string program;
    if (auto comm = file_read::read_regular("/proc/" + text + "/comm", 64)) {
        program = *comm;
        while (!program.empty() && program.back() == '\n') program.pop_back();
    }
    if (program.empty()) program = "?";
    return t("installer.cli.another_run", {{"pid", text}, {"program", program}});
}

}  // namespace

RunLock RunLock::take(const fs::path& dir) {
    const fs::path path = dir / LOCK_NAME;
    // No link is followed and no pipe can block the open; only a regular file is a lock file.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) posix::throw_errno(errno, "cannot open the installer's lock file", path);
    RunLock lock(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) posix::throw_errno(errno, "cannot inspect the installer's lock file", path);
    if (!S_ISREG(st.st_mode)) posix::throw_errno(EINVAL, "the installer's lock file is not a regular file", path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK && err != EAGAIN) posix::throw_errno(err, "cannot lock", path);
        std::optional<pid_t> holder;
        std::string message = holder_message(fd, holder);
        throw Busy(std::move(message), holder);
    }
    // Ours now: no bits for others to write, and this run's process id for the one that comes next.
    if ((st.st_mode & 07777) != 0644 && ::fchmod(fd, 0644) != 0)
        posix::throw_errno(errno, "cannot set the mode of", path);
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        posix::throw_errno(errno, "cannot write", path);
    return lock;
}

std::optional<bool> detail::runs_program(pid_t pid, const fs::path& program) {
    struct stat running {
    }, wanted{};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(exe.c_str(), &running) != 0 || ::stat(program.c_str(), &wanted) != 0) return std::nullopt;
    return running.st_dev == wanted.st_dev && running.st_ino == wanted.st_ino;
}

void end_with_start_up_program(const fs::path& program) {
#if defined(__linux__)
    if (::prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) return;
    // The request covers only a parent still alive: one that died before it left this run to whoever
    // adopted it, which runs another program (or is process 1). A parent that cannot be looked at is
    // taken to be the start-up program.
    const pid_t parent = ::getppid();
    if (parent <= 1 || detail::runs_program(parent, program) == false) interruption::raise_pending(SIGHUP);
#else
    (void)program;
#endif
}

#endif  // _WIN32

}  // namespace orvane::install::single_run
