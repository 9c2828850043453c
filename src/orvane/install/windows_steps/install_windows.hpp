#pragma once
// `install-windows`: installs this source checkout in place as the Windows service (a development install),
// or removes such an install, in a fixed list of steps without a log file, a rollback or an elevation of
// its own. Exit codes: 0 done; 1 a step failed; 2 bad command line, not Windows or not an administrator
// (a dry run is never refused).
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/install/windows_steps/dev_steps.hpp"
#include "orvane/platform/winapi.hpp"

namespace orvane::install::windows_steps {

using Step = std::function<void(const Options&, Runner&)>;
using TitledSteps = std::vector<std::pair<std::string, Step>>;

// Collaborators of `main`, `install` and `uninstall`; empty members mean the real facility.
struct MainDeps {
    std::function<std::optional<std::string>(const std::string&)> getenv;
    std::optional<fs::path> install_root;  // the checkout (default the program's root, links resolved)
    std::optional<bool> windows;           // whether this is Windows (default: the running system)
    std::function<bool()> is_admin;        // default _is_admin
    platform::ExecutePtr execute;          // the runner's command execution
    routine::Out out;                      // step headers and closing lines (default: standard output)
    std::ostream* err = nullptr;           // errors (default std::cerr)
    std::ostream* help_out = nullptr;      // the help text (default std::cout)
    // The machine's microphone consent ("Deny" when switched off); default the endpoint helper's reading.
    std::function<std::optional<std::string>()> microphone_access;
    // The Visual C++ runtime step (default step_vcredist).
    Step vcredist;
    DevDeps dev;
};

// The eleven titled steps of the development install, titles looked up now.
TitledSteps install_steps(const MainDeps& deps = {});

void install(const Options& o, Runner& r, const MainDeps& deps = {});
// Refuses (InstallError) a program folder that holds a packaged install's manifest, before anything runs.
void uninstall(const Options& o, Runner& r, const MainDeps& deps = {});

// Whether this process runs with administrator rights.
bool _is_admin();

// The command line, help and usage texts of the command.
std::string usage_text();
std::string help_text();

// `argv` is what follows the command word. Never throws.
int main(const std::vector<std::string>& argv, const MainDeps& deps = {});

}  // namespace orvane::install::windows_steps
