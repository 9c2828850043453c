#pragma once
// `install-macos`: installs this source checkout in place as the macOS launchd service (a development
// install), or removes such an install. Exit codes: 0 done; 1 a step failed; 2 bad command line, no
// account to install for, or not root outside a dry run.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "orvane/install/macos_dev/steps.hpp"
#include "orvane/install/routine/commands.hpp"

namespace orvane::install::macos_dev {

// Collaborators of `main`; empty members mean the real facility.
struct MainDeps {
    std::function<unsigned()> euid;
    std::function<unsigned()> uid;  // the real user id, the invoking user when SUDO_UID is not set
    std::function<std::optional<std::string>(const std::string&)> getenv;
    std::optional<fs::path> install_root;  // the checkout (default paths::default_install_root())
    platform::ExecutePtr execute;          // the runner's command execution
    routine::Out out;                      // progress lines (default: standard output)
    std::ostream* err = nullptr;           // usage errors and the error messages (default std::cerr)
    std::ostream* help_out = nullptr;      // the help text (default std::cout)
    std::optional<fs::path> launcher_app;  // where the launcher app goes (default LAUNCHER_APP)
};

int main(const std::vector<std::string>& argv, const MainDeps& deps = {});

void install(Options& o, Runner& r, const fs::path& launcher_app);
void uninstall(Options& o, Runner& r, const fs::path& launcher_app);

}  // namespace orvane::install::macos_dev
