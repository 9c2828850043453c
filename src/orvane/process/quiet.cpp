/*
 * Runs a program to its end and returns its exit code and, if captured, its output. run_quiet lays
 * the caller's options over quiet defaults, then hands the command to the platform layer on
 * Windows or forks and execs it elsewhere. On that second path the child's arguments, environment
 * and pipes are prepared before the fork, a close-on-exec pipe tells the parent whether the
 * program started, and only then is output drained and the child reaped. One deadline, set after
 * the fork, covers draining and waiting; once it passes, the child is killed and TimeoutExpired
 * carries the output read so far.
 */
#include "orvane/process/quiet.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/platform/platform.hpp"
#include "orvane/paths.hpp"
#include "orvane/text_forms.hpp"

#if defined(_WIN32)
#include "orvane/platform/execute.hpp"
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace orvane::process {

namespace detail {
namespace {
#if defined(_WIN32)
// Windows children inherit only the handles they are given.
int real_close_range(unsigned, unsigned, unsigned) { return -1; }
#else
int real_close_range(unsigned first, unsigned last, unsigned flags) {
    return static_cast<int>(::syscall(SYS_close_range, first, last, flags));
}
#endif
}  // namespace
// The child calls through this pointer; a function that returns non-zero here sends it down the
// path that marks descriptors one by one.
CloseRangeCall close_range_call = real_close_range;
}  // namespace detail

namespace {

constexpr unsigned long CREATE_NO_WINDOW = 0x08000000UL;

// An unset option keeps the value of the layer below, while a set one wins even when it is false
// or zero: capture_output given as false turns the default capture off.
template <typename T>
void overlay(std::optional<T>& into, const std::optional<T>& from) {
    if (from) into = from;
}

#if !defined(_WIN32)

std::error_code last_error() { return {errno, std::system_category()}; }

// File descriptors owned by this call, closed on every way out.
struct Fds {
    std::vector<int> fds;
    int add(int fd) {
        fds.push_back(fd);
        return fd;
    }
    // Marks the entry -1 so that the destructor cannot close the number again after the system has
    // given it to another file. The caller's variable becomes -1 too, which the drain loop in
    // run_quiet takes as "this stream has ended".
    void close(int& fd) {
        if (fd < 0) return;
        for (auto& f : fds)
            if (f == fd) f = -1;
        ::close(fd);
        fd = -1;
    }
    ~Fds() {
        for (int f : fds)
            if (f >= 0) ::close(f);
    }
};

// Both ends are close-on-exec: the child keeps only the copies that place_fd makes, and a
// successful exec closes the report pipe by itself.
void make_pipe(Fds& fds, int& r, int& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(last_error(), "pipe");
    r = fds.add(p[0]);
    w = fds.add(p[1]);
}

// In the child: put `fd` at `target`, keeping it across exec.
inline bool place_fd(int fd, int target) {
    // dup2 onto the same number changes nothing and would leave close-on-exec set, so the flag is
    // cleared by hand. This happens when the parent runs with standard input closed and /dev/null
    // is opened as 0. A real dup2 copy never carries the flag.
    if (fd == target) {
        int flags = ::fcntl(fd, F_GETFD);
        return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    }
    return ::dup2(fd, target) >= 0;
}

struct ChildFailure {
    int err;
    int phase;  // 0 exec, 1 chdir, 2 descriptor setup
};

// Takes errno first, so nothing that could change it may run between the failed call and this one.
// _exit skips the exit handlers and stream flushes inherited from the parent.
[[noreturn]] void child_fail(int report_fd, int phase) {
    ChildFailure f{errno, phase};
    ssize_t ignored = ::write(report_fd, &f, sizeof f);
    (void)ignored;
    ::_exit(255);
}

// Lists the paths to try, in PATH order; a program with a slash is used as it stands. When `env`
// is given, only its PATH counts, and without one there the fixed default applies, not the
// parent's PATH. For "/a::/b" and program "x" the result is "/a/x" and "/b/x".
std::vector<std::string> exec_candidates(const std::string& program,
                                         const std::optional<std::map<std::string, std::string>>& env) {
    if (program.find('/') != std::string::npos) return {program};
    std::string path;
    bool have_path = false;
    if (env) {
        auto it = env->find("PATH");
        if (it != env->end()) {
            path = it->second;
            have_path = true;
        }
    } else if (const char* p = std::getenv("PATH")) {
        path = p;
        have_path = true;
    }
    if (!have_path) path = "/bin:/usr/bin";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty element would mean the current folder, where anyone may have put a program of that name.
        if (!dir.empty()) out.push_back(dir + "/" + program);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

// The child's exit code (minus the signal number when a signal ended it); nullopt when the
// deadline passed first.
std::optional<int> wait_child(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline) {
    int status = 0;
    while (true) {
        // With a deadline the child is polled about every millisecond, without one the call
        // blocks. The child is asked before the clock is read, so one that has already ended
        // yields its code even when the deadline has passed.
        pid_t w = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
        if (w == pid) break;
        if (w < 0) {
            if (errno == EINTR) continue;
            return 0;  // already reaped elsewhere: nothing left to report
        }
        // Reached only when waitpid returned 0, which needs WNOHANG, so the deadline is set here.
        if (std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
        ::usleep(1000);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return 0;
}

std::string finish_text(std::string bytes, const StartOptions& o) {
    // Without text mode the bytes go back untouched and `errors` has no effect.
    if (!o.text.value_or(false)) return bytes;
    std::string decoded = o.errors.value_or("strict") == "replace" ? text_forms::decode_utf8_replace(bytes)
                                                                   : text_forms::decode_utf8(bytes);
    return text_forms::fold_newlines(decoded);
}

#endif  // !_WIN32

std::string command_text(const std::vector<std::string>& cmd) {
    std::string s = "[";
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        if (i) s += ", ";
        s += text_forms::quoted(cmd[i]);
    }
    return s + "]";
}

}  // namespace

Arg::Arg(double d) : s_(text_forms::real_text(d)) {}

// The base class is initialised before the members, so the message reads `cmd` while it is still
// whole and only then is it moved into cmd_. A timeout of 1500 ms enters the message as 1.5.
TimeoutExpired::TimeoutExpired(std::vector<std::string> cmd, std::chrono::milliseconds timeout, std::string out,
                               std::string err)
    : std::runtime_error("Command '" + command_text(cmd) + "' timed out after " +
                         text_forms::real_text(static_cast<double>(timeout.count()) / 1000.0) + " seconds"),
      cmd_(std::move(cmd)),
      timeout_(timeout),
      out_(std::move(out)),
      err_(std::move(err)) {}

StartOptions quiet_kwargs(std::string_view platform) {
    StartOptions o;
    o.stdin_from = Stdin::null_device;
    // Set for Windows only, because run_quiet refuses non-zero flags elsewhere.
    if (platform::parse_platform(platform).is_windows()) o.creationflags = CREATE_NO_WINDOW;
    return o;
}

StartOptions quiet_kwargs() { return quiet_kwargs(platform::running_platform().name()); }

FinishedProcess run_quiet(const std::vector<Arg>& argv, const StartOptions& options) {
    // Three layers: the quiet defaults, captured output, then whatever the caller gave.
    StartOptions o = quiet_kwargs();
    o.capture_output = true;
    overlay(o.stdin_from, options.stdin_from);
    overlay(o.capture_output, options.capture_output);
    overlay(o.creationflags, options.creationflags);
    overlay(o.env, options.env);
    overlay(o.text, options.text);
    overlay(o.errors, options.errors);
    overlay(o.cwd, options.cwd);
    overlay(o.timeout, options.timeout);
    if (!platform::running_platform().is_windows() && o.creationflags && *o.creationflags != 0)
        throw ValueError("creationflags is only supported on Windows platforms");

    FinishedProcess result;
    for (const auto& a : argv) result.args.push_back(a.text());
    if (result.args.empty()) throw ValueError("run_quiet needs a program to run");
    const bool capture = o.capture_output.value_or(false);

#if defined(_WIN32)
    // The platform layer's CreateProcessW start: standard input from NUL, no window, only the standard
    // handles inherited, output read in the system's code page as UTF-8 text with "\n" line ends.
    platform::RunOptions run;
    run.env = o.env;
    run.cwd = o.cwd;
    run.timeout = o.timeout;
    run.inherit_streams = !capture;
    const platform::CommandResult done = platform::system_execute()->run(result.args, run);
    // A missing program comes back as a result here; throwing makes it a std::system_error, as a
    // failed exec is on the other path.
    if (platform::program_not_found(done, result.args))
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), result.args[0]);
    result.returncode = done.code;
    if (capture) {
        result.out = done.out;
        result.err = done.err;
    }
    return result;
#else
    // Everything the child needs is built before the fork: it may only make async-signal-safe calls.
    const std::vector<std::string> candidates = exec_candidates(result.args[0], o.env);
    std::vector<char*> cargv;
    for (auto& s : result.args) cargv.push_back(const_cast<char*>(s.c_str()));
    cargv.push_back(nullptr);
    std::vector<std::string> env_strings;
    std::vector<char*> cenv;
    char** envp = environ;
    // A given environment replaces the parent's entirely; nothing is merged.
    if (o.env) {
        for (const auto& [k, v] : *o.env) env_strings.push_back(k + "=" + v);
        // The pointers are taken in a second loop because growing env_strings moves its strings,
        // and short ones hold their characters inside the object.
        for (auto& s : env_strings) cenv.push_back(const_cast<char*>(s.c_str()));
        cenv.push_back(nullptr);
        envp = cenv.data();
    }
    const std::string cwd = o.cwd ? o.cwd->string() : std::string();

    Fds fds;
    int in_fd = -1;
    if (o.stdin_from.value_or(Stdin::inherit) == Stdin::null_device) {
        in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in_fd < 0) throw std::system_error(last_error(), "/dev/null");
        fds.add(in_fd);
    }
    int out_r = -1, out_w = -1, err_r = -1, err_w = -1, rep_r = -1, rep_w = -1;
    if (capture) {
        make_pipe(fds, out_r, out_w);
        make_pipe(fds, err_r, err_w);
    }
    make_pipe(fds, rep_r, rep_w);

    // The descriptor limit for the fallback below, taken before the fork.
    struct rlimit nofile {};
    // This bounds the marking loop: a limit of 1024 checks 3 to 1023, a huge one is cut to
    // 1048576, and an unlimited or unreadable one counts as 65536.
    const int open_max = ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY
                             ? static_cast<int>(std::min<rlim_t>(nofile.rlim_cur, 1 << 20))
                             : 65536;

    pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(last_error(), "fork");
    if (pid == 0) {
        // A blocked signal mask and ignored signals survive exec, so both are reset; otherwise a
        // parent that ignores SIGPIPE would pass that on to the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        ::sigaction(SIGXFSZ, &dfl, nullptr);
        if (in_fd >= 0 && !place_fd(in_fd, 0)) child_fail(rep_w, 2);
        if (capture && (!place_fd(out_w, 1) || !place_fd(err_w, 2))) child_fail(rep_w, 2);
        // Descriptors the caller's process left inheritable do not reach the child.
        if (detail::close_range_call(3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
            // Kernels before 5.11: mark each one in turn (fcntl is safe between fork and exec).
            for (int fd = 3; fd < open_max; ++fd) {
                // Marking instead of closing keeps the report pipe usable until exec. A negative
                // answer means that the number is not open.
                const int flags = ::fcntl(fd, F_GETFD);
                if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            }
        }
        // Comes before the exec, so a relative program such as "./tool" is looked up in the new
        // folder.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(rep_w, 1);
        int saved = 0;
        for (const auto& c : candidates) {
            ::execve(c.c_str(), cargv.data(), envp);
            // The first error other than "not found" is the one reported: if the first candidate
            // gives EACCES and the second ENOENT, the caller sees EACCES. The search still goes
            // on, since a later candidate may start.
            if (errno != ENOENT && errno != ENOTDIR && saved == 0) saved = errno;
        }
        if (saved) errno = saved;
        child_fail(rep_w, 0);
    }

    // The parent has to drop its write ends, or the reads below would never see end of file.
    // Without capture the output variables are still -1 and close skips them.
    fds.close(rep_w);
    fds.close(out_w);
    fds.close(err_w);
    fds.close(in_fd);

    using clock = std::chrono::steady_clock;
    const auto deadline = o.timeout ? std::optional(clock::now() + *o.timeout) : std::nullopt;

    // A start failure arrives through the report pipe; a successful exec closes it.
    ChildFailure failure{};
    std::size_t got = 0;
    while (got < sizeof failure) {
        ssize_t n = ::read(rep_r, reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A full record means that the program never ran; the child is reaped before the throw so that
    // no zombie stays. End of file with nothing read means that exec succeeded.
    if (got == sizeof failure) {
        wait_child(pid, std::nullopt);
        std::error_code ec(failure.err, std::system_category());
        if (failure.phase == 1) throw std::filesystem::filesystem_error("chdir", std::filesystem::path(cwd), ec);
        throw std::system_error(ec, result.args[0]);
    }
    fds.close(rep_r);

    std::string out, err;
    bool timed_out = false;
    if (capture) {
        // Both pipes are read as data arrives, so a child filling either one never blocks.
        std::optional<clock::time_point> drain_until;
        char buf[65536];
        while (out_r >= 0 || err_r >= 0) {
            pollfd p[2];
            int n = 0;
            if (out_r >= 0) p[n++] = {out_r, POLLIN, 0};
            if (err_r >= 0) p[n++] = {err_r, POLLIN, 0};
            int wait_ms = -1;
            // After the kill, the drain limit takes the place of the deadline. A limit already
            // past gives a wait of 0, so poll still reports data that is ready.
            if (auto limit = drain_until ? drain_until : deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - clock::now()).count();
                wait_ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
            }
            int rc = ::poll(p, static_cast<nfds_t>(n), wait_ms);
            if (rc < 0) {
                if (errno == EINTR) continue;
                ::kill(pid, SIGKILL);
                wait_child(pid, std::nullopt);
                throw std::system_error(last_error(), "poll");
            }
            if (rc == 0) {
                if (drain_until) break;  // killed, but a grandchild still holds the pipes
                timed_out = true;
                ::kill(pid, SIGKILL);
                // One more second lets output already in the pipes be collected for the exception.
                drain_until = clock::now() + std::chrono::seconds(1);
                continue;
            }
            for (int i = 0; i < n; ++i) {
                // A hang-up is read as well, since data may still be waiting in the pipe; the
                // stream is closed only once read returns 0 or a lasting error.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const bool is_out = p[i].fd == out_r;
                ssize_t r = ::read(p[i].fd, buf, sizeof buf);
                if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (r <= 0)
                    fds.close(is_out ? out_r : err_r);
                else
                    (is_out ? out : err).append(buf, static_cast<std::size_t>(r));
            }
        }
    }
    std::optional<int> code;
    // Closed pipes do not prove that the child has ended, so it is awaited under the same
    // deadline. Without capture, this is where the timeout takes effect.
    if (!timed_out) code = wait_child(pid, deadline);
    if (!code) {
        ::kill(pid, SIGKILL);
        wait_child(pid, std::nullopt);
        // Only a set timeout leads here, so it can be dereferenced. The output goes in as raw
        // bytes, without the decoding that finish_text does below.
        throw TimeoutExpired(result.args, *o.timeout, std::move(out), std::move(err));
    }
    result.returncode = *code;
    if (capture) {
        result.out = finish_text(std::move(out), o);
        result.err = finish_text(std::move(err), o);
    }
    return result;
#endif  // _WIN32
}

}  // namespace orvane::process
