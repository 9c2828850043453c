/*
 * Echoes a command, executes it unless this is a dry run, and turns an unaccepted exit code into
 * an exception; output instead fetches a command's text silently.
 */
#include "orvane/install/macos_dev/runner.hpp"

#include <algorithm>

#include "orvane/platform/quoting.hpp"

namespace orvane::install::macos_dev {

std::string posix_echo(const std::vector<std::string>& argv) {
    std::string line = "  >";
    for (const auto& word : argv) line += " " + platform::shell_word(word);
    // Keeps the blank after the mark, so an empty command still gives the same line start as the
    // others.
    if (argv.empty()) line += " ";
    return line;
}

Runner::Runner(bool dry_run_, routine::Out out_, platform::ExecutePtr execute_)
    : dry_run(dry_run_), out(std::move(out_)), execute(platform::or_system(std::move(execute_))) {}

void Runner::say(const std::string& text) const {
    if (out) out(text);
}

int Runner::run(const std::vector<std::string>& cmd, const routine::Ok& ok, const std::optional<routine::Env>& env) {
    say(posix_echo(cmd));
    // Answers 0 whatever ok holds, so a caller cannot tell a dry run from a command that
    // succeeded.
    if (dry_run) return 0;
    platform::RunOptions options;
    options.env = env;
    platform::CommandResult r = execute->run(cmd, options);
    if (std::find(ok.begin(), ok.end(), r.code) != ok.end()) return r.code;
    routine::throw_command_failed(cmd.empty() ? std::string() : cmd.front(), r.code, r.output());
}

std::string Runner::output(const std::vector<std::string>& cmd) {
    if (dry_run) return {};
    return execute->run(cmd).out;
}

}  // namespace orvane::install::macos_dev
