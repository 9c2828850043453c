#pragma once
// Quiet child processes: standard input from the null device, output captured instead of reaching
// the console. The runner judges no exit code; callers do.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane::process {

// One item of an argument list: a text, a path (its path text), an integer (its decimal text) or a
// real (its shortest text form, 1.5 or 1e+16).
class Arg {
public:
    Arg(std::string s) : s_(std::move(s)) {}
    Arg(std::string_view s) : s_(s) {}
    Arg(const char* s) : s_(s) {}
    Arg(const std::filesystem::path& p) : s_(p.string()) {}
    template <typename I,
              std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int> = 0>
    Arg(I i) : s_(std::to_string(i)) {}
    Arg(double d);
    const std::string& text() const noexcept { return s_; }

private:
    std::string s_;
};

// Where the child's standard input comes from.
enum class Stdin { null_device, inherit };

// Start options. An unset member is "not given": run_quiet lays quiet_kwargs(), then
// capture_output = true, then the caller's set members over each other.
struct StartOptions {
    std::optional<Stdin> stdin_from;                        // quiet_kwargs: the null device
    std::optional<bool> capture_output;                     // run_quiet: true
    std::optional<unsigned long> creationflags;             // Windows only; unset means none
    std::optional<std::map<std::string, std::string>> env;  // the child's whole environment
    std::optional<bool> text;                               // decode captured output as UTF-8 text
    std::optional<std::string> errors;                      // text mode: "strict" (default) or "replace"
    std::optional<std::filesystem::path> cwd;               // default: the caller's current folder
    std::optional<std::chrono::milliseconds> timeout;       // default: no time limit
};

// The result of a finished child. `out` / `err` hold the captured standard output / error (bytes,
// or UTF-8 text in text mode with "\r\n" and "\r" read as "\n"); no value when capture was off.
struct FinishedProcess {
    std::vector<std::string> args;
    int returncode = 0;  // exit code; minus the signal number for a child ended by a signal
    std::optional<std::string> out;
    std::optional<std::string> err;
};

// The child outlived options.timeout: it was killed and reaped; carries what it wrote until then.
class TimeoutExpired : public std::runtime_error {
public:
    TimeoutExpired(std::vector<std::string> cmd, std::chrono::milliseconds timeout, std::string out, std::string err);
    const std::vector<std::string>& cmd() const noexcept { return cmd_; }
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }
    const std::string& out() const noexcept { return out_; }
    const std::string& err() const noexcept { return err_; }

private:
    std::vector<std::string> cmd_;
    std::chrono::milliseconds timeout_;
    std::string out_, err_;
};

// The start options that keep a child quiet, a new value on every call. Everywhere but "win32" it
// holds only stdin_from = null device; "win32" adds creationflags CREATE_NO_WINDOW.
StartOptions quiet_kwargs(std::string_view platform);
StartOptions quiet_kwargs();

// Runs argv[0] (searched on the PATH of the child's environment when it has no "/") with the other
// items as arguments, without a shell, and waits for it to end while reading both pipes.
// A program that cannot be started throws std::system_error with the operating system's error
// (std::errc::no_such_file_or_directory for a missing one), not a result. An empty argv is a
// ValueError; a creationflags value other than 0 is a ValueError outside Windows.
FinishedProcess run_quiet(const std::vector<Arg>& argv, const StartOptions& options = {});

namespace detail {
// The call that marks every inherited descriptor close-on-exec in a new child (close_range); a failure
// makes the child mark them one by one. Called between fork and exec, so it must stay a plain function.
using CloseRangeCall = int (*)(unsigned first, unsigned last, unsigned flags);
extern CloseRangeCall close_range_call;
}  // namespace detail

}  // namespace orvane::process
