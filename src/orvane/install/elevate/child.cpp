/*
 * Starts the child processes elevation needs and turns the way they end into an exit code plus
 * captured text. The sudo functions build pipes and spawn actions themselves, spawn, close the
 * child's ends in the parent, then feed or drain the pipes and only then wait. That order matters:
 * an end left open here would hide end of file from a reader, and waiting before draining could
 * block both sides. run_foreground and run_osascript hand the work to the shared command runner
 * and only translate its result. The last function works on this process's own standard input
 * instead.
 */
#include "orvane/install/elevate/child.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "orvane/install/elevate/base.hpp"
#include "orvane/platform/execute.hpp"
#include "orvane/text_forms.hpp"

#if !defined(_WIN32)
#include "orvane/posix/errors.hpp"
#include "orvane/posix/unique_fd.hpp"

extern char** environ;
#endif

namespace orvane::install::elevate {

namespace {

// The functions that spawn sudo themselves call this before they create a pipe or a child;
// run_foreground and run_osascript go through platform::system_execute() instead.
void refuse_in_tests(const std::vector<std::string>& argv) { platform::refuse_while_testing(argv); }

#if !defined(_WIN32)

// Owns both ends of a pipe. They are close-on-exec, so a child gets an end only through a dup2
// action, whose copy loses that flag. Each end can be closed early, because the reader sees end of
// file only once the last write end is gone.
class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) posix::throw_errno(errno, "pipe");
        read_.reset(fds[0]);
        write_.reset(fds[1]);
    }
    int read_end() const { return read_.get(); }
    int write_end() const { return write_.get(); }
    void close_read() { read_.reset(); }
    void close_write() { write_.reset(); }

private:
    posix::UniqueFd read_, write_;
};

// The descriptor changes a spawned child makes before its program starts. They run in the order
// they were added, so close_others() has to come last: earlier it would close the pipe ends that
// dup2 still has to copy. Not copyable, since two destructors would destroy the same list.
class FileActions {
public:
    FileActions() {
        if (int rc = ::posix_spawn_file_actions_init(&fa_); rc != 0)
            throw std::system_error(rc, std::generic_category());
    }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    void dup2(int from, int to) { check(::posix_spawn_file_actions_adddup2(&fa_, from, to)); }
    void open(int fd, const char* path, int flags) {
        check(::posix_spawn_file_actions_addopen(&fa_, fd, path, flags, 0));
    }
    // Only the three standard streams reach the child.
    void close_others() { check(::posix_spawn_file_actions_addclosefrom_np(&fa_, 3)); }
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    // These calls return the error number and do not set errno, so the result itself goes into the
    // exception.
    static void check(int rc) {
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn_file_actions");
    }
    posix_spawn_file_actions_t fa_;
};

// Builds the null-terminated pointer array that posix_spawn expects, for arguments and for
// environments. The pointers borrow from the given strings, which must outlive the array and stay
// unchanged.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// The first word must be a path, because posix_spawn does not search PATH. The caller has to pass
// the returned pid to wait_child, or the ended child stays a zombie.
pid_t spawn(const std::vector<std::string>& argv, FileActions& fa, char** envp) {
    if (argv.empty()) throw std::invalid_argument("an empty argument vector");
    auto args = c_argv(argv);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv.front().c_str(), fa.get(), nullptr, args.data(), envp);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), argv.front());
    return pid;
}

// Folds both ways of ending into one number as a shell does: exit(3) gives 3, a child killed by
// SIGKILL (9) gives 137.
int wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) posix::throw_errno(errno, "waitpid");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Writes everything; a reader that went away (EPIPE) ends the write without a signal.
void write_quietly(int fd, std::string_view data) {
    // With SIGPIPE blocked in this thread, writing to a closed pipe returns EPIPE and leaves the
    // signal pending, where the default action would end the installer.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    bool broke = false;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            broke = errno == EPIPE;
            break;
        }
        // A write may take only part of the data; the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (broke) {
        // Take the pending SIGPIPE of this thread before the old mask comes back.
        struct timespec zero {};
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        // The zero timeout makes this a poll: it removes a pending SIGPIPE and returns at once
        // when there is none.
        while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {}
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Reads until end of file, so the caller must have closed its own write end first, or this never
// returns. A read error ends the loop and keeps what has arrived.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The installer's environment with the locale set to C, for messages that are matched as text.
std::vector<std::string> c_locale_env() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv = *e;
        std::string_view name = kv.substr(0, kv.find('='));
        // The old locale entries are dropped before the new ones are appended, so no name appears
        // twice with the old value first. LANGUAGE goes too, since gettext reads it to choose
        // translations.
        if (name == "LANG" || name == "LANGUAGE" || name.substr(0, 3) == "LC_") continue;
        out.emplace_back(kv);
    }
    out.emplace_back("LC_ALL=C");
    out.emplace_back("LANG=C");
    return out;
}

#else

// Windows elevates through the runas start alone: sudo and a process-replacing exec do not exist there.
[[noreturn]] void not_on_windows(const std::string& what) {
    throw std::system_error(std::make_error_code(std::errc::function_not_supported), what + " (not on Windows)");
}

#endif  // !_WIN32

// A finished child of the one command seam, in this module's terms: a program that could not be found
// throws as a failed start does, and a child ended by a signal gives 128 + the signal number.
platform::CommandResult finished(platform::CommandResult r, const std::vector<std::string>& argv) {
    if (platform::program_not_found(r, argv)) throw std::system_error(ENOENT, std::generic_category(), argv.front());
    // A negative code carries the signal number: -9 becomes 128 + 9 = 137, the same form
    // wait_child gives.
    if (r.code < 0) r.code = 128 - r.code;
    return r;
}

}  // namespace

namespace detail {

#if defined(_WIN32)

// The refusal under test comes before the unsupported-platform error. The fallback name is needed
// because front() of an empty vector is undefined.
SudoResult run_sudo(const std::vector<std::string>& argv, const Secret&) {
    refuse_in_tests(argv);
    not_on_windows(argv.empty() ? "sudo" : argv.front());
}

SudoResult validate_sudo_in_terminal(const std::string& sudo) {
    refuse_in_tests({sudo, "-v"});
    not_on_windows(sudo);
}

SudoResult ask_sudo(const std::vector<std::string>& argv) {
    refuse_in_tests(argv);
    not_on_windows(argv.empty() ? "sudo" : argv.front());
}

#else

// The password goes through a pipe and never into the arguments or environment, where other
// processes might see it.
SudoResult run_sudo(const std::vector<std::string>& argv, const Secret& password) {
    refuse_in_tests(argv);
    // sudo's own options stand before "--": "-v" validates, "-l" asks its policy; both are quiet.
    const auto options_end = std::find(argv.begin(), argv.end(), "--");
    // The search stops at "--", so a "-v" belonging to the command that sudo runs does not count:
    // {sudo, "-v"} is a validation, {sudo, "--", prog, "-v"} is a real run.
    const bool validation = std::find(argv.begin(), options_end, "-v") != options_end ||
                            std::find(argv.begin(), options_end, "-l") != options_end;
    Pipe in;
    std::optional<Pipe> err;
    FileActions fa;
    fa.dup2(in.read_end(), STDIN_FILENO);
    if (validation) {
        err.emplace();
        fa.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
        fa.dup2(err->write_end(), STDERR_FILENO);
    }
    fa.close_others();
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    if (validation) {
        env_text = c_locale_env();
        envp = c_argv(env_text);
    }
    pid_t pid = spawn(argv, fa, validation ? envp.data() : environ);
    // Once the parent's read end is closed, a sudo that exits without reading makes the write fail
    // with EPIPE.
    in.close_read();
    if (err) err->close_write();
    write_quietly(in.write_end(), password.view());
    write_quietly(in.write_end(), "\n");
    // Closing the write end gives sudo end of file after the one line, so a second password prompt
    // cannot wait for more input.
    in.close_write();
    // Drained before the wait, because a child blocked on a full error pipe would never exit.
    std::string captured = err ? read_all(err->read_end()) : std::string();
    int code = wait_child(pid);
    return SudoResult{code, validation ? text_forms::decode_utf8_replace(captured) : std::string()};
}

SudoResult ask_sudo(const std::vector<std::string>& argv) {
    refuse_in_tests(argv);
    Pipe err;
    FileActions fa;
    fa.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    fa.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
    fa.dup2(err.write_end(), STDERR_FILENO);
    fa.close_others();
    std::vector<std::string> env_text = c_locale_env();
    std::vector<char*> envp = c_argv(env_text);
    pid_t pid = spawn(argv, fa, envp.data());
    err.close_write();
    std::string captured = read_all(err.read_end());
    const int code = wait_child(pid);
    return SudoResult{code, text_forms::decode_utf8_replace(captured)};
}

// Only standard error is redirected; standard input and output stay those of the terminal.
SudoResult validate_sudo_in_terminal(const std::string& sudo) {
    const std::vector<std::string> argv{sudo, "-v"};
    refuse_in_tests(argv);
    Pipe err;
    FileActions fa;
    fa.dup2(err.write_end(), STDERR_FILENO);
    fa.close_others();
    std::vector<std::string> env_text = c_locale_env();
    std::vector<char*> envp = c_argv(env_text);
    // Output buffered so far is written out first, so it appears ahead of sudo's prompt.
    std::fflush(nullptr);
    std::cerr.flush();
    pid_t pid = spawn(argv, fa, envp.data());
    err.close_write();
    std::string captured;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(err.read_end(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        captured.append(buf, static_cast<std::size_t>(n));
        // Passed on chunk by chunk and not line by line, since a prompt usually ends without a
        // line feed and would otherwise stay hidden while sudo waits for the answer.
        write_quietly(STDERR_FILENO, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    const int code = wait_child(pid);
    return SudoResult{code, text_forms::decode_utf8_replace(captured)};
}

#endif  // _WIN32

// Flushes first for the same reason as the terminal validation: the child writes to the same
// streams.
int run_foreground(const std::vector<std::string>& argv) {
    std::fflush(nullptr);
    platform::RunOptions o;
    o.inherit_streams = true;
    return finished(platform::system_execute()->run(argv, o), argv).code;
}

OsascriptResult run_osascript(const std::vector<std::string>& argv) {
    const platform::CommandResult r = finished(platform::system_execute()->run(argv), argv);
    return OsascriptResult{r.code, r.out, r.err};
}

}  // namespace detail

#if defined(_WIN32)

// The runas start hands the re-run no pipe of ours, so there is no password to keep from it.
void guard_elevated_stdin(const std::vector<std::string>&) {}

#else

void guard_elevated_stdin(const std::vector<std::string>& raw_args) {
    // The marker counts at any position here, not just the last.
    const bool marked = std::find(raw_args.begin(), raw_args.end(), MARKER_ARG) != raw_args.end();
    if (!marked || ::isatty(STDIN_FILENO) == 1) return;
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) posix::throw_errno(errno, "/dev/null");
    // open returns the lowest free descriptor, so it gives 0 itself when standard input was
    // closed. Otherwise dup2 puts the null device on 0, and that copy is not close-on-exec.
    if (fd != STDIN_FILENO) {
        if (::dup2(fd, STDIN_FILENO) < 0) {
            // Saved because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            posix::throw_errno(err, "dup2");
        }
        ::close(fd);
    } else {
        // The null device landed on a closed descriptor 0: it must stay open across exec.
        ::fcntl(fd, F_SETFD, 0);
    }
}

#endif  // _WIN32

}  // namespace orvane::install::elevate
