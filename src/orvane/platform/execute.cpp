// The real command execution: the one place that starts child processes for the installer.
#include "orvane/platform/execute.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

// The POSIX start; the Windows one lives in win32/execute.cpp.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace orvane::platform {

#if !defined(_WIN32)
namespace {

Env current_environment() {
    Env env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view item(*e);
        auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
    return env;
}

}  // namespace
#endif

bool reaches_elevated_child(std::string_view name) {
    // What the steps hand their commands: the search path, the locale, apt's non-interactive front end
    // (time sync) and the runtime folder of the development environment tool (macOS). Anything else a
    // step's map holds, BASH_FUNC_*, OPENSSL_CONF, PERL5LIB, proxies and the like among it, may be the
    // invoking user's and stays behind.
    static constexpr std::string_view ALLOWED[] = {
        "PATH", "LANG", "LC_ALL", "LC_MESSAGES", "DEBIAN_FRONTEND", "UV_PYTHON_INSTALL_DIR"};
    for (std::string_view a : ALLOWED)
        if (name == a) return true;
    return false;
}

bool root_folder(const std::string& folder) {
#if defined(_WIN32)
    (void)folder;
    return false;
#else
    if (folder.empty() || folder.front() != '/') return false;
    // The folder and each folder above it: owned by root and writable by nobody else, so nobody else
    // can put a program there or swap the folder for another.
    std::string prefix = folder;
    for (;;) {
        struct stat st {};
        if (::stat(prefix.empty() ? "/" : prefix.c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
        if (prefix.empty() || prefix == "/") return true;
        prefix.erase(prefix.find_last_of('/'));
    }
#endif
}

namespace {

// The trusted folders of a PATH value, in order; a relative or empty one would search wherever the
// child happens to stand, and one that another user can write to would run their program as root.
std::string trusted_folders(const std::string& path, const FolderTrust& trusted) {
    std::string out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && dir.front() == '/' && (trusted ? trusted(dir) : root_folder(dir)))
            out += (out.empty() ? "" : ":") + dir;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

// A locale value that names a file could load a locale of anyone's choice.
bool plain_locale(const std::string& value) { return !value.empty() && value.find('/') == std::string::npos; }

bool is_locale(std::string_view name) { return name == "LANG" || name == "LC_ALL" || name == "LC_MESSAGES"; }

}  // namespace

Env elevated_child_environment(const std::optional<Env>& given, const Env& installer_env, const FolderTrust& trusted) {
    Env env;
    if (given) {
        // A step names its variables; only those of the short list pass. Its own PATH (the trusted
        // folders of the time-sync steps, say) is its choice, as far as its folders are root's.
        for (const auto& [k, v] : *given)
            if (reaches_elevated_child(k) && (!is_locale(k) || plain_locale(v))) env[k] = v;
        auto path = env.find("PATH");
        if (path != env.end()) {
            path->second = trusted_folders(path->second, trusted);
            if (!path->second.empty()) return env;
        }
    } else {
        env["HOME"] = "/root";
        // The locale keeps messages readable.
        for (const char* name : {"LANG", "LC_ALL"}) {
            auto it = installer_env.find(name);
            if (it != installer_env.end() && plain_locale(it->second)) env[name] = it->second;
        }
    }
    env["PATH"] = std::string(ELEVATED_PATH);
    return env;
}

namespace {

#if !defined(_WIN32)
// The environment a child gets: the caller's choice (none: the installer's own). An elevated installer
// gives a fixed one instead: the fixed PATH, HOME and the locale, or the step's own variables without
// those that could redirect a root program.
std::optional<Env> child_environment(const std::optional<Env>& given) {
    if (::geteuid() != 0) return given;
    return elevated_child_environment(given, current_environment());
}

// A program without "/" is looked up on the PATH of the child's environment.
std::string find_program(const std::string& name, const std::optional<Env>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string path;
    if (env) {
        auto it = env->find("PATH");
        if (it != env->end()) path = it->second;
    } else if (const char* p = std::getenv("PATH")) {
        path = p;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty element would mean the current folder, where anyone may have put a program of that name.
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    throw std::system_error(ENOENT, std::generic_category(), name);
}

class SystemExecute final : public Execute {
public:
    CommandResult run(const Argv& argv, const RunOptions& options) override {
        refuse_while_testing(argv);
        process::StartOptions o;
        o.text = true;
        o.errors = "replace";
        o.env = child_environment(options.env);
        if (options.timeout) o.timeout = *options.timeout;
        if (options.cwd) o.cwd = *options.cwd;
        if (options.inherit_streams) {
            o.stdin_from = process::Stdin::inherit;
            o.capture_output = false;
        }
        std::vector<process::Arg> args(argv.begin(), argv.end());
        try {
            process::FinishedProcess done = process::run_quiet(args, o);
            return {done.returncode, done.out.value_or(""), done.err.value_or("")};
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::no_such_file_or_directory) throw;
            return {127, "", not_found_message(argv.front())};
        }
    }

    ProcessId start_detached(const Argv& argv, const DetachedOptions& options) override {
        refuse_while_testing(argv);
        if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "start_detached");
        const std::optional<Env> env = child_environment(options.env);
        const std::string program = find_program(argv[0], env);
        std::vector<std::string> env_strings;
        std::vector<char*> cenv;
        char** envp = environ;
        if (env) {
            for (const auto& [k, v] : *env) env_strings.push_back(k + "=" + v);
            for (auto& s : env_strings) cenv.push_back(s.data());
            cenv.push_back(nullptr);
            envp = cenv.data();
        }
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        for (int fd : {0, 1, 2})
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, "/");
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
        return pid;
    }

    std::optional<int> wait_detached(ProcessId pid, std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
            if (r == static_cast<pid_t>(pid)) {
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                if (WIFSIGNALED(status)) return -WTERMSIG(status);
                return -1;
            }
            if (r < 0 && errno != EINTR) return std::nullopt;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
};

#endif

class FunctionExecute final : public Execute {
public:
    explicit FunctionExecute(RunFunction run) : run_(std::move(run)) {}
    CommandResult run(const Argv& argv, const RunOptions& options) override { return run_(argv, options); }
    ProcessId start_detached(const Argv& argv, const DetachedOptions&) override {
        throw std::logic_error("this command runner cannot start '" + (argv.empty() ? std::string() : argv[0]) +
                               "' detached");
    }
    std::optional<int> wait_detached(ProcessId, std::chrono::milliseconds) override { return std::nullopt; }

private:
    RunFunction run_;
};

}  // namespace

void refuse_while_testing(const Argv& argv) {
    if (std::getenv("ORVANE_TEST_NO_EXEC") != nullptr) {
        throw std::logic_error("refusing to run '" + (argv.empty() ? std::string() : argv.front()) +
                               "': command execution is disabled (ORVANE_TEST_NO_EXEC is set)");
    }
}

std::string not_found_message(const std::string& program) {
#if defined(_WIN32)
    return "[WinError 2] The system cannot find the file specified: '" + program + "'";
#else
    return "[Errno 2] No such file or directory: '" + program + "'";
#endif
}

bool program_not_found(const CommandResult& result, const Argv& argv) {
    return !argv.empty() && result.code == 127 && result.out.empty() && result.err == not_found_message(argv.front());
}

#if !defined(_WIN32)
ExecutePtr system_execute() {
    static const ExecutePtr real = std::make_shared<SystemExecute>();
    return real;
}
#endif

ExecutePtr execute_from(RunFunction run) { return std::make_shared<FunctionExecute>(std::move(run)); }

}  // namespace orvane::platform
