#pragma once
// The macOS side of elevation: sudo in the terminal for a headless run at a terminal, else the system's
// administrator prompt through osascript, whose answer carries the elevated run's exit status.
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/elevate/base.hpp"

namespace orvane::install::elevate {

// The search path of the elevated run behind the administrator prompt.
inline constexpr std::string_view MACOS_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";

// The administrator-prompt script: runs item 1 of its arguments as a shell command with administrator
// privileges, with item 2 as the prompt, and answers "0" or the error number.
inline constexpr std::array<std::string_view, 8> OSASCRIPT_LINES = {
    "on run argv",
    "try",
    "do shell script (item 1 of argv) with prompt (item 2 of argv) with administrator privileges",
    "return \"0\"",
    "on error errText number errNum",
    "return (errNum as text)",
    "end try",
    "end run"};

// The script's error number of a cancelled prompt.
inline constexpr int USER_CANCELLED = -128;

// The prompt text ("installer.elevate.mac_prompt"), looked up once, at the first use.
const std::string& macos_prompt();

// One shell command line for the argument list: every word quoted, standard input from the null device,
// output discarded. A word with NUL, a line feed or a carriage return is refused.
std::string admin_shell_command(const std::vector<std::string>& argv);

// osascript, the script lines each after "-e", then the command and the prompt (19 elements).
std::vector<std::string> osascript_argv(const std::string& osascript, const std::string& command,
                                        const std::string& prompt = macos_prompt());

// What osascript ended with.
struct OsascriptResult {
    int rc = 0;
    std::string out;
    std::string err;
};

// The elevated run's exit status from osascript's result, or ElevationError for a failed, cancelled or
// otherwise refused prompt.
int osascript_status(int rc, const std::string& stdout_text, const std::string& stderr_text = "");

namespace detail {

// The macOS plan of the vetted program and arguments.
ElevationPlan macos_plan(const std::vector<std::string>& prog, const std::vector<std::string>& vetted,
                         const EnvMap& env, bool tty, uid_t uid, const StatFn& stat_fn);

}  // namespace detail

}  // namespace orvane::install::elevate
