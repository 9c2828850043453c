#pragma once
// The plan executor: runs a backend's plan for one set of answers with logging, progress, a dry-run
// listing, elevation and free-space checks, and the roll-back of started steps when one fails.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/space.hpp"
#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/log.hpp"

namespace orvane::install::routine {

// Progress before each step: (i from 1, n, title, step key).
using Progress = std::function<void(int i, int n, const std::string& title, const std::string& key)>;
// The roll-back question: (failed step's title, error text) -> true to roll back.
using Ask = std::function<bool(const std::string& title, const std::string& error)>;

// The shared-step services that `run` relies on, injectable for tests. Empty members take the defaults.
struct RunHooks {
    // The answers with the tray choice filled in from the install manifest of the program folder.
    std::function<Answers(const Answers&, const std::optional<std::filesystem::path>& install_dir)> settle_tray;
    // The answers with the port of an existing configuration, and whether the legacy port must be pinned.
    std::function<std::pair<Answers, bool>(const Answers&, const std::filesystem::path& data_dir)> settle_port;
    // Writes the legacy port into an existing configuration file in place.
    std::function<void(const std::filesystem::path& cfg, Log& log)> pin_legacy_port;
    // The free-space message for copying the payload, or none.
    std::function<std::optional<std::string>(const RunContext&, Backend&, const space::Usage&)> copy_space_problem;
};

// The hooks of this build.
RunHooks default_run_hooks();

struct RunOptions {
    bool dry_run = false;
    Progress progress;
    space::Usage usage;
    Ask ask;
    std::optional<RunHooks> hooks;  // none: default_run_hooks()
};

// How a run ended: EXIT_OK, EXIT_FAILED, EXIT_BAD_ANSWERS or EXIT_ELEVATION, and what its steps found out.
struct RunResult {
    int code = EXIT_FAILED;
    RunOutcome outcome;
};

// Runs the backend's plan for the answers. An interruption (orvane::Interrupted) passes out after the
// umask is restored and the undo plan finished.
RunResult run(const Answers& answers, Backend& backend, Log& log, const RunOptions& options = {});

// After a failed step: asks (unless keep_on_failure) and undoes the started steps, or leaves them; sets
// the log's rollback_note. `folder` is the installer option naming the program folder, put into the
// commands the notes suggest (empty for the default folder).
void roll_back(const Answers& answers, rollback::Plan& undo, const std::vector<rollback::RanStep>& ran,
               const std::string& title, const std::string& error, Log& log, const Ask& ask = {},
               const std::string& folder = {});

// " --install-dir <folder>" quoted for the platform's command line when the answers name a program folder
// other than the platform's default; else empty.
std::string folder_option(const Answers& answers, platform::Platform platform = {});

// The free-space message for copying the payload (the backend's, else the answers') into the program
// folder of a settled run, or none; the folders are not resolved again.
std::optional<std::string> copy_space_problem(const RunContext& ctx, Backend& backend, const space::Usage& usage = {});

// Sets the process umask for its lifetime and restores the earlier one.
class install_umask {
public:
    explicit install_umask(mode_t mask = 022) noexcept;
    ~install_umask();
    install_umask(const install_umask&) = delete;
    install_umask& operator=(const install_umask&) = delete;

private:
    mode_t previous_;
};

}  // namespace orvane::install::routine
