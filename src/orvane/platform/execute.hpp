#pragma once
// The one seam through which the installer starts other programs. A command is an argument vector,
// never a shell line; a finished command gives one CommandResult. Tests hand in a recording fake; the
// real implementation is system_execute().
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/process/quiet.hpp"

namespace orvane::platform {

// A child's complete environment.
using Env = std::map<std::string, std::string>;
using Argv = std::vector<std::string>;
using ProcessId = std::int64_t;

// A command that outlived RunOptions::timeout: it was killed and reaped.
using TimeoutExpired = process::TimeoutExpired;

// The PATH that children of an elevated installer get on Linux and macOS.
inline constexpr std::string_view ELEVATED_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";

// A finished command.
struct CommandResult {
    int code = 0;  // exit code; minus the signal number for a child ended by a signal; 127: not found
    // Standard output, as lenient UTF-8 text with line ends folded to "\n" (on Windows decoded as
    // RunOptions::encoding says).
    std::string out;
    std::string err;  // standard error, the same way
    // Standard output followed by standard error.
    std::string output() const { return out + err; }
    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// How a Windows child's output is read; elsewhere it is always UTF-8.
enum class OutputEncoding {
    // The OEM code page, the one the system's console tools (sc, net, reg, icacls) write to a pipe in.
    console,
    // UTF-8: a PowerShell script that set its console output encoding to it, so that a name outside the
    // OEM code page (a Cyrillic or CJK account) is not written as "?".
    utf8,
};

struct RunOptions {
    std::optional<Env> env;                            // the child's whole environment; none: the installer's
    std::optional<std::chrono::milliseconds> timeout;  // none: no limit; over it: TimeoutExpired
    std::optional<std::filesystem::path> cwd;          // none: the installer's current folder
    // The child shares the installer's standard input, output and error, and nothing is captured (`out`
    // and `err` stay empty): for a program that talks to the person at the terminal.
    bool inherit_streams = false;
    OutputEncoding encoding = OutputEncoding::console;
};

struct DetachedOptions {
    std::optional<Env> env;  // the child's whole environment; none: the installer's
};

class Execute {
public:
    virtual ~Execute() = default;

    // Runs argv to its end with standard input from the null device and both outputs captured. A program
    // that is not found gives code 127 and a message on `err`; other start failures throw
    // std::system_error; an empty argv is a ValueError.
    virtual CommandResult run(const Argv& argv, const RunOptions& options = {}) = 0;

    // Starts argv detached from the installer (own session, standard streams on the null device,
    // working folder "/") and gives its process id; a start failure throws std::system_error.
    virtual ProcessId start_detached(const Argv& argv, const DetachedOptions& options = {}) = 0;

    // Waits up to `timeout` for a child of start_detached: its exit code (minus the signal number), or
    // none while it still runs.
    virtual std::optional<int> wait_detached(ProcessId pid, std::chrono::milliseconds timeout) = 0;
};

using ExecutePtr = std::shared_ptr<Execute>;

// The real facility, shared by every caller. It refuses to start anything (std::logic_error) while the
// variable ORVANE_TEST_NO_EXEC is set. An elevated installer gives its children the fixed ELEVATED_PATH
// and finds the program on it.
ExecutePtr system_execute();

// Whether a step's own variable may reach a child of an elevated installer: only the short list of what
// steps need (PATH, the locale, DEBIAN_FRONTEND, UV_PYTHON_INSTALL_DIR).
bool reaches_elevated_child(std::string_view name);

// Whether a folder may stand on the PATH of a root program: absolute, and it and every folder above it a
// folder owned by root that neither group nor others can write to.
bool root_folder(const std::string& folder);
using FolderTrust = std::function<bool(const std::string& folder)>;

// The whole environment of a child of an elevated installer: with `given` (a step's own variables) those
// of the short list, locale values that name no file, its PATH kept with only the folders `trusted` (by
// default root_folder) accepts; without, HOME=/root and the installer's LANG and LC_ALL (when they name no
// file). PATH = ELEVATED_PATH where no PATH (or no trusted folder) is given.
Env elevated_child_environment(const std::optional<Env>& given, const Env& installer_env,
                               const FolderTrust& trusted = {});

// The guard of system_execute(): std::logic_error while ORVANE_TEST_NO_EXEC is set. Only for the starts
// that cannot be an Execute call (the exec that replaces the installer, a child fed a secret).
void refuse_while_testing(const Argv& argv);

// Whether a result of system_execute() says that argv's program was not found (code 127 with the
// runner's own message, not a program that exited with 127).
bool program_not_found(const CommandResult& result, const Argv& argv);
// The standard error text of a result whose program was not found.
std::string not_found_message(const std::string& program);

// `given`, or system_execute() when it is empty.
inline ExecutePtr or_system(ExecutePtr given) { return given ? std::move(given) : system_execute(); }

// An Execute whose run() is the given function; start_detached refuses with std::logic_error.
using RunFunction = std::function<CommandResult(const Argv& argv, const RunOptions& options)>;
ExecutePtr execute_from(RunFunction run);

}  // namespace orvane::platform
