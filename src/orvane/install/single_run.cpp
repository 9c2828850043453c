#include "orvane/install/single_run.hpp"

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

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

RunLock::RunLock(RunLock&& other) noexcept : fd_(other.fd_), named_(std::move(other.named_)) { other.fd_ = -1; }

RunLock& RunLock::operator=(RunLock&& other) noexcept {
    if (this != &other) {
        RunLock old(std::move(*this));
        fd_ = other.fd_;
        other.fd_ = -1;
        named_ = std::move(other.named_);
    }
    return *this;
}

namespace {

[[noreturn]] void throw_busy(const platform::MachineLockAttempt& got) {
    if (!got.holder) throw Busy(t("installer.cli.another_run_unknown"), std::nullopt);
    const std::string pid = std::to_string(*got.holder);
    throw Busy(t("installer.cli.another_run",
                 {{"pid", pid}, {"program", got.holder_program.empty() ? "?" : got.holder_program}}),
               static_cast<pid_t>(*got.holder));
}

[[noreturn]] void throw_name_taken(const std::string& name, const platform::MachineLockAttempt& got) {
    const std::string kind = got.foreign_kind.empty() ? t("installer.cli.lock_object_unknown") : got.foreign_kind;
    const std::string what = got.foreign_owner.empty()
                                 ? t("installer.cli.lock_object", {{"kind", kind}})
                                 : t("installer.cli.lock_object_of", {{"kind", kind}, {"owner", got.foreign_owner}});
    throw NameTaken(t("installer.cli.lock_name_taken", {{"name", name}, {"object", what}}));
}

// The object a take gives, or the refusal of what it found.
std::shared_ptr<void> taken_or_throw(const std::string& name, const platform::MachineLockAttempt& got) {
    switch (got.outcome) {
        case platform::MachineLockAttempt::Outcome::taken:
            if (got.hold) return got.hold;
            break;
        case platform::MachineLockAttempt::Outcome::held:
            throw_busy(got);
        case platform::MachineLockAttempt::Outcome::foreign:
            throw_name_taken(name, got);
    }
    throw std::system_error(std::make_error_code(std::errc::io_error),
                            std::string("the installer's lock ") + name + " was not taken");
}

// What the run holds: the locks go before the namespace that holds the private one.
struct NamedHold {
    std::shared_ptr<void> space;
    std::shared_ptr<void> lock;
    std::shared_ptr<void> earlier;
};

}  // namespace

RunLock RunLock::take_named(const NamedLockDeps& deps) {
    const MachineLockFn take_lock =
        deps.take_lock ? deps.take_lock : [](const std::string& name) { return platform::take_machine_lock(name); };
    auto hold = std::make_shared<NamedHold>();
    hold->space =
        deps.admin_namespace ? deps.admin_namespace(NAMESPACE_PREFIX) : platform::admin_namespace(NAMESPACE_PREFIX);
    if (!hold->space) {
        hold->lock = taken_or_throw(MACHINE_LOCK_NAME, take_lock(MACHINE_LOCK_NAME));
    } else {
        hold->lock = taken_or_throw(PRIVATE_LOCK_NAME, take_lock(PRIVATE_LOCK_NAME));
        // An earlier version's run holds the global name as a section of ours. Anything else there (an
        // object of another account or kind, a symbolic link, a name the system will not make) is no
        // earlier version's lock, and keeps out nobody now.
        platform::MachineLockAttempt earlier;
        std::string passed_over;
        try {
            earlier = take_lock(MACHINE_LOCK_NAME);
        } catch (const std::system_error& e) {
            earlier.outcome = platform::MachineLockAttempt::Outcome::foreign;
            passed_over = e.what();
        }
        if (earlier.outcome == platform::MachineLockAttempt::Outcome::held) throw_busy(earlier);
        if (earlier.outcome == platform::MachineLockAttempt::Outcome::taken && earlier.hold) {
            hold->earlier = earlier.hold;
        } else if (deps.note) {
            if (passed_over.empty())
                passed_over = earlier.foreign_kind.empty() ? "an object of another account" : earlier.foreign_kind;
            deps.note("the name " + std::string(MACHINE_LOCK_NAME) + " earlier versions lock cannot be taken (" +
                      passed_over + "); no earlier version holds it, so the run goes on under its own lock");
        }
    }
    RunLock lock;
    lock.named_ = std::move(hold);
    return lock;
}

#if defined(_WIN32)

RunLock::~RunLock() = default;
RunLock RunLock::take(const fs::path&, const fs::path&) { return RunLock(); }
void end_with_start_up_program(const fs::path&, int) {}
std::optional<bool> detail::runs_program(pid_t, const fs::path&) { return std::nullopt; }

#else

RunLock::~RunLock() {
    // Closing the descriptor releases the lock; the file stays, so a waiting run never locks a file that
    // is about to vanish.
    if (fd_ >= 0) ::close(fd_);
}

namespace {

bool holds_descriptor_on(const fs::path& proc, pid_t pid, const struct stat& lock) {
    std::error_code ec;
    fs::directory_iterator it(proc / std::to_string(pid) / "fd", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0 && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino) return true;
    }
    return false;
}

// Whether a program was started by a name of a descriptor ("/proc/1330/fd/4", "/dev/fd/4"), as the elevated
// re-run is: that name says nothing of the program.
bool names_descriptor(const fs::path& started) {
    const fs::path folder = started.parent_path();
    const std::string fd = started.filename().string(), parent = folder.parent_path().string();
    const bool number = !fd.empty() && fd.find_first_not_of("0123456789") == std::string::npos;
    if (!number || folder.filename() != "fd") return false;
    if (parent == "/dev") return true;
    const fs::path process = folder.parent_path();
    const std::string id = process.filename().string();
    return process.parent_path() == "/proc" &&
           (id == "self" || (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos));
}

// The name of the file the process runs, by the kernel's link to it; empty when it cannot be read.
std::string running_file(const fs::path& dir) {
    std::error_code ec;
    std::string target = fs::read_symlink(dir / "exe", ec).string();
    if (ec) return {};
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return fs::path(target).filename().string();
}

// The file's name as the program was started, else the file it runs; the kernel's short name cuts it at 15
// characters.
std::string program_of(const fs::path& proc, pid_t pid) {
    const fs::path dir = proc / std::to_string(pid);
    std::string program;
    if (auto cmdline = file_read::read_regular(dir / "cmdline", 4096)) {
        const fs::path started = cmdline->substr(0, cmdline->find('\0'));
        program = names_descriptor(started) ? running_file(dir) : started.filename().string();
    }
    if (program.empty()) {
        if (auto comm = file_read::read_regular(dir / "comm", 64)) program = *comm;
        while (!program.empty() && program.back() == '\n') program.pop_back();
    }
    return program.empty() ? "?" : program;
}

// The message for a lock another run holds, naming that run where the system tells it.
std::string holder_message(const fs::path& proc, const struct stat& lock, std::optional<pid_t>& holder) {
    holder = detail::lock_holder(proc, lock);
    if (!holder) return t("installer.cli.another_run_unknown");
    return t("installer.cli.another_run", {{"pid", std::to_string(*holder)}, {"program", program_of(proc, *holder)}});
}

// The lock file, opened without following a link and without blocking on a pipe. Only a regular file of
// this process's user that nobody else may open will do: whoever could open one may hold a descriptor on
// it from before and with it the lock, so any other file at the name makes way for a new one.
int open_lock_file(const fs::path& path) {
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            if (::fchmod(fd, 0600) != 0) {
                const int err = errno;
                ::close(fd);
                posix::throw_errno(err, "cannot set the mode of", path);
            }
            return fd;
        }
        if (errno != EEXIST) posix::throw_errno(errno, "cannot create the installer's lock file", path);
        fd = ::open(path.c_str(), flags);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            posix::throw_errno(errno, "cannot open the installer's lock file", path);
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            posix::throw_errno(err, "cannot inspect the installer's lock file", path);
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            posix::throw_errno(EINVAL, "the installer's lock file is not a regular file", path);
        }
        if (st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) return fd;
        ::close(fd);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            posix::throw_errno(errno, "cannot replace the installer's lock file", path);
    }
    posix::throw_errno(EAGAIN, "cannot create the installer's lock file", path);
}

}  // namespace

std::optional<pid_t> detail::lock_holder(const fs::path& proc, const struct stat& lock) {
#if !defined(__linux__)
    (void)proc;
    (void)lock;
    return std::nullopt;
#else
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the device's numbers in hexadecimal, the inode in
    // decimal; a request still waiting has "->" after the number. The process named is the one that took
    // the lock, which may have died while a child it passed the descriptor to holds on: it is named only
    // while it still has a descriptor on the file.
    std::ifstream in(proc / "locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string number, kind, advisory, access, pid_text, where;
        words >> number >> kind;
        if (kind != "FLOCK") continue;
        words >> advisory >> access >> pid_text >> where;
        unsigned major_no = 0, minor_no = 0;
        unsigned long long ino = 0;
        char tail = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu%c", &major_no, &minor_no, &ino, &tail) != 3) continue;
        if (major_no != major(lock.st_dev) || minor_no != minor(lock.st_dev) ||
            ino != static_cast<unsigned long long>(lock.st_ino))
            continue;
        long pid = 0;
        auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) continue;
        if (holds_descriptor_on(proc, static_cast<pid_t>(pid), lock)) return static_cast<pid_t>(pid);
    }
    return std::nullopt;
#endif
}

RunLock RunLock::take(const fs::path& dir, const fs::path& proc) {
    const fs::path path = dir / LOCK_NAME;
    RunLock lock(open_lock_file(path));
    if (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK && err != EAGAIN) posix::throw_errno(err, "cannot lock", path);
        struct stat st {};
        if (::fstat(lock.fd_, &st) != 0) posix::throw_errno(errno, "cannot inspect the installer's lock file", path);
        std::optional<pid_t> holder;
        std::string message = holder_message(proc, st, holder);
        throw Busy(std::move(message), holder);
    }
    // Earlier versions locked a file everybody could open, and someone may hold it still: it locks
    // nothing any more, and goes.
    const fs::path earlier = dir / EARLIER_LOCK_NAME;
    struct stat st {};
    if (::lstat(earlier.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(earlier.c_str());
    return lock;
}

namespace {

std::optional<bool> runs_file(pid_t pid, const struct stat& wanted) {
    struct stat running {};
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(exe.c_str(), &running) != 0) return std::nullopt;
    return running.st_dev == wanted.st_dev && running.st_ino == wanted.st_ino;
}

}  // namespace

std::optional<bool> detail::runs_program(pid_t pid, const fs::path& program) {
    struct stat wanted {};
    if (::stat(program.c_str(), &wanted) != 0) return std::nullopt;
    return runs_file(pid, wanted);
}

void end_with_start_up_program(const fs::path& program, int program_fd) {
#if defined(__linux__)
    if (::prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) return;
    // The request covers only a parent still alive: one that died before it left this run to whoever
    // adopted it, which runs another program (or is process 1). A parent that cannot be looked at is
    // taken to be the start-up program.
    const pid_t parent = ::getppid();
    std::optional<bool> runs;
    struct stat wanted {};
    if (program_fd >= 0)
        runs = ::fstat(program_fd, &wanted) == 0 ? runs_file(parent, wanted) : std::nullopt;
    else
        runs = detail::runs_program(parent, program);
    if (parent <= 1 || runs == false) interruption::raise_pending(SIGHUP);
#else
    (void)program;
    (void)program_fd;
#endif
}

#endif  // _WIN32

}  // namespace orvane::install::single_run
