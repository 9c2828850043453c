/*
 * Starts outside programs for the backends and reads what they print. A CommandLine turns its
 * arguments into texts; Runner::run echoes them, hands them to execute and compares the exit code
 * with the accepted ones, and a refused code ends in an InstallError carrying the end of the
 * output. The reading calls all pass through the virtual output_in, so the same output or
 * script_output call gives bare standard output on a Runner and the cut tail of both streams on a
 * Commands.
 */
#include "orvane/install/routine/commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/platform/console.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine {

namespace {

// The last n code points of UTF-8 text.
std::string utf8_tail(const std::string& s, std::size_t n) {
    // Walks back one code point at a time: bytes of the form 10xxxxxx continue a character, so j
    // moves on to its lead byte. For "aéb" and n = 2, i goes 4, 3, 1 and the result is "éb". Text
    // with n code points or fewer comes back whole.
    std::size_t count = 0;
    std::size_t i = s.size();
    while (i > 0) {
        std::size_t j = i - 1;
        while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
        if (count == n) break;
        ++count;
        i = j;
    }
    return s.substr(i);
}

}  // namespace

void print_line(const std::string& text) { platform::write_standard(platform::StandardStream::output, text + "\n"); }

void discard_line(const std::string&) {}

CommandLine::CommandLine(std::initializer_list<Arg> args) {
    argv_.reserve(args.size());
    for (const Arg& a : args) argv_.push_back(a.text());
}

std::string command_echo(const std::vector<std::string>& argv) { return "  > " + platform::windows_command_line(argv); }

// Trimming comes first, so blank lines at the end do not use up the FAILURE_TAIL characters.
std::string failure_tail(const std::string& output) { return utf8_tail(text_forms::strip(output), FAILURE_TAIL); }

[[noreturn]] void throw_command_failed(const std::string& program, int rc, const std::string& output) {
    std::string tail = failure_tail(output);
    throw InstallError(t("installer.routine.command_failed", {{"program", program}, {"rc", rc}, {"output", tail}}));
}

Runner::Runner(bool dry_run_, Out out_, platform::ExecutePtr execute_)
    : dry_run(dry_run_), out(std::move(out_)), execute(platform::or_system(std::move(execute_))) {}

void Runner::echo(const std::vector<std::string>& argv) const {
    if (out) out(command_echo(argv));
}

int Runner::run(const CommandLine& cmd, const Ok& ok, const std::optional<Env>& env) {
    const auto& argv = cmd.argv();
    echo(argv);
    // The echo has already happened here, and the 0 is returned even when ok does not list it.
    if (dry_run) return 0;
    platform::RunOptions options;
    options.env = env;
    platform::CommandResult r = execute->run(argv, options);
    for (int code : ok) {
        if (code == r.code) return r.code;
    }
    // An empty argument vector has no front(), hence the empty program name.
    throw_command_failed(argv.empty() ? std::string() : argv.front(), r.code, r.output());
}

CommandLine read_script_command(const std::string& script) {
    return CommandLine({"powershell", "-NoProfile", "-Command", std::string(UTF8_CONSOLE) + script});
}

CommandResult run_read_script(platform::Execute& execute, const std::string& script) {
    platform::RunOptions options;
    options.encoding = platform::OutputEncoding::utf8;
    return execute.run(read_script_command(script).argv(), options);
}

std::string Runner::output(const CommandLine& cmd) { return output_in(cmd, platform::OutputEncoding::console); }

std::string Runner::output_in(const CommandLine& cmd, platform::OutputEncoding encoding) {
    if (dry_run) return {};
    platform::RunOptions options;
    options.encoding = encoding;
    return execute->run(cmd.argv(), options).out;
}

std::string Runner::script_output(const std::string& script) {
    return output_in(read_script_command(script), platform::OutputEncoding::utf8);
}

int Runner::powershell(const std::string& script, const Ok& ok) {
    return run({"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script}, ok);
}

Commands::Commands(platform::ExecutePtr execute_, Out out_) : Runner(false, std::move(out_), std::move(execute_)) {}

// Hands back whatever exit code the program gave, where run would throw for one outside its list.
int Commands::try_run(const CommandLine& cmd) {
    const auto& argv = cmd.argv();
    echo(argv);
    return execute->run(argv).code;
}

std::string Commands::output_in(const CommandLine& cmd, platform::OutputEncoding encoding) {
    platform::RunOptions options;
    options.encoding = encoding;
    return utf8_tail(execute->run(cmd.argv(), options).output(), OUTPUT_TAIL);
}

}  // namespace orvane::install::routine
