#pragma once
// The development install's command runner. The packaged backend runs its commands through the
// executor's Commands instead; this one echoes in POSIX shell quoting and has a dry run.
#include <optional>
#include <string>
#include <vector>

#include "orvane/install/routine/commands.hpp"

namespace orvane::install::macos_dev {

// Echoes each command quoted for the POSIX shell ("  > …") to `out`, runs nothing in a dry run, and
// fails with InstallError for an exit code outside `ok`.
class Runner {
public:
    explicit Runner(bool dry_run = false, routine::Out out = routine::print_line, platform::ExecutePtr execute = {});

    bool dry_run;
    routine::Out out;
    platform::ExecutePtr execute;

    int run(const std::vector<std::string>& cmd, const routine::Ok& ok = {0},
            const std::optional<routine::Env>& env = std::nullopt);
    // The command's standard output (nothing in a dry run); not echoed, the exit code is not looked at.
    std::string output(const std::vector<std::string>& cmd);
    // Prints one progress line through `out`.
    void say(const std::string& text) const;
};

// "  > " and the words joined by blanks, each quoted for the POSIX shell.
std::string posix_echo(const std::vector<std::string>& argv);

}  // namespace orvane::install::macos_dev
