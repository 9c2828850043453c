#pragma once
// The command runner through which the backends start every outside program: an argument vector,
// never a shell, echoed to the log before it runs, with the exit codes each call accepts.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/platform/execute.hpp"
#include "orvane/process/quiet.hpp"

namespace orvane::install::routine {

// A child's complete environment, and what a finished command gives.
using Env = platform::Env;
using platform::CommandResult;

// Output kept by Commands::output, and of it in a command failure message (characters).
inline constexpr std::size_t OUTPUT_TAIL = 4000;
inline constexpr std::size_t FAILURE_TAIL = 800;

// One argument: text, a path (its path text) or an integer (its decimal text).
using process::Arg;

// An argument vector given as a braced list of Args or as a vector of texts.
class CommandLine {
public:
    CommandLine(std::initializer_list<Arg> args);
    CommandLine(std::vector<std::string> argv) : argv_(std::move(argv)) {}
    const std::vector<std::string>& argv() const noexcept { return argv_; }

private:
    std::vector<std::string> argv_;
};

using Out = std::function<void(const std::string&)>;
using Ok = std::vector<int>;

// Out callables: the text and a line end to standard output; nothing.
void print_line(const std::string& text);
void discard_line(const std::string& text);

// "  > " followed by the arguments joined as the Microsoft C run-time parses a command line.
std::string command_echo(const std::vector<std::string>& argv);

// A PowerShell script whose output is read sets its console output to UTF-8 first, and that output is read
// as UTF-8 (RunOptions::encoding), so that an account or group name outside the OEM code page comes back
// as written. The system's own tools keep the OEM page.
inline constexpr std::string_view UTF8_CONSOLE = "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; ";
// powershell -NoProfile -Command <UTF8_CONSOLE><script>
CommandLine read_script_command(const std::string& script);
// Runs read_script_command(script) with its output read as UTF-8, without echo.
CommandResult run_read_script(platform::Execute& execute, const std::string& script);

// The base command runner of the Windows service steps: in a dry run it only echoes, `run` gives 0 and
// `output` an empty text. Every command goes through `execute`.
class Runner {
public:
    // The default out writes each line to standard output; an empty execute is the real one.
    explicit Runner(bool dry_run = false, Out out = print_line, platform::ExecutePtr execute = {});
    virtual ~Runner() = default;

    bool dry_run;
    Out out;  // receives every echoed command line; empty echoes nothing
    platform::ExecutePtr execute;

    virtual int run(const CommandLine& cmd, const Ok& ok = {0}, const std::optional<Env>& env = std::nullopt);
    // The command's standard output; standard error is dropped and the exit code not looked at.
    std::string output(const CommandLine& cmd);
    // run() of: powershell -NoProfile -ExecutionPolicy Bypass -Command <script>
    int powershell(const std::string& script, const Ok& ok = {0});
    // output() with the child's output read in the given encoding.
    virtual std::string output_in(const CommandLine& cmd, platform::OutputEncoding encoding);
    // output() of read_script_command(script), read as UTF-8.
    std::string script_output(const std::string& script);

protected:
    void echo(const std::vector<std::string>& argv) const;
};

// The backends' runner: never a dry run. `run` fails with InstallError ("installer.routine.command_failed")
// for an exit code outside ok; `output` gives standard output and error, their last OUTPUT_TAIL characters.
class Commands : public Runner {
public:
    // The default out discards the echo until the installer points it at the log; an empty execute is the
    // real one.
    explicit Commands(platform::ExecutePtr execute = {}, Out out = discard_line);

    int try_run(const CommandLine& cmd);
    std::string output_in(const CommandLine& cmd, platform::OutputEncoding encoding) override;
};

// The output shown for a refused exit code: trimmed of white space, then its last 800 characters.
std::string failure_tail(const std::string& output);
// The InstallError of a refused exit code.
[[noreturn]] void throw_command_failed(const std::string& program, int rc, const std::string& output);

}  // namespace orvane::install::routine
