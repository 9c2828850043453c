#pragma once
// What the executor, the installer entry and the wizard require of a platform backend.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/routine/commands.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/run_context.hpp"
#include "orvane/install/routine/step_table.hpp"
#include "orvane/install/routine/user_logs.hpp"

namespace orvane::install::routine {

// Called just before a run's first step (never on a dry run or an uninstall): takes the snapshot of the
// system that the step's undo needs and gives the undo. It may add finishing actions to the plan, such as
// discarding a journal it made.
using TakeUndo = std::function<rollback::Undo(rollback::Plan&)>;

// One step of a plan: its stable key (the suffix of its catalogue keys, see step_catalogue_key; it also
// names its undo in the undo plan), its title as shown, what it does (which fails by throwing), and how it
// is undone (empty: nothing to undo). Backends build their steps with plan_step.
struct PlanStep {
    std::string key;
    std::string title;
    std::function<void()> perform;
    TakeUndo undo = {};
};

// The step `key` with its catalogue title.
PlanStep plan_step(std::string_view key, std::function<void()> perform, TakeUndo undo = {});

using Steps = std::vector<PlanStep>;

// The steps of a step table that the answers ask for, in table order.
template <class B, class Run, std::size_t N>
Steps table_steps(const std::array<StepDecl<B, Run>, N>& table, B& backend, const Run& run, const Answers& a) {
    Steps steps;
    for (const auto& row : table)
        if (row.wanted == nullptr || row.wanted(a)) steps.push_back(row.build(backend, run, row.key));
    return steps;
}

// The undo plan of a run of these steps: each step's undo, in order, under the step's key. When a
// snapshot fails, the plan's finishing actions run and the error passes out.
rollback::Plan undo_plan(const Steps& steps);

// Where the payload staging folder goes (none: the default temporary location) and what secures it.
struct Staging {
    std::optional<std::filesystem::path> parent;
    std::function<void(const std::filesystem::path&)> secure;
};

class Backend {
public:
    virtual ~Backend() = default;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // The log the backend writes to: a placeholder until the entry and `run` hand it the run's log,
    // which its owner keeps alive for as long as the backend uses it.
    Log& log() const noexcept { return *log_; }
    void set_log(Log& log) noexcept { log_ = &log; }

    Commands cmd;  // its out forwards to the info of the current log until the entry sets it
    std::optional<std::filesystem::path> payload;

    virtual bool windows() const = 0;
    virtual bool macos() const { return false; }

    virtual bool is_elevated() = 0;
    // None when the backend offers no folder resolution.
    virtual std::optional<Folders> resolve(const Answers& a) {
        (void)a;
        return std::nullopt;
    }
    virtual bool is_installed(const Answers& a) = 0;
    // The machine's install when the program folder the answers resolve to holds none and the backend
    // finds one some other way (Linux: through its service unit); none by default.
    virtual std::optional<Folders> found_elsewhere(const Answers& a) {
        (void)a;
        return std::nullopt;
    }
    // Why a fresh install cannot go into these folders, as the folders page shows it; none when it can.
    // The default is folder_problem.
    virtual std::optional<std::string> folder_refusal(const Folders& f);
    // What a run with these answers settles once: the folders (resolved unless given), the manifest of
    // the program folder; a backend adds the accounts it serves, which live only there.
    virtual RunContext context(const Answers& a, std::optional<Folders> folders = std::nullopt);
    virtual Steps plan(const RunContext& ctx) = 0;
    virtual Staging staging() = 0;
    // The undo plan of a run of `steps`, taken now; none when the backend offers no roll-back. May throw
    // when it cannot build one.
    virtual std::optional<rollback::Plan> undo_steps(const Steps& steps) {
        (void)steps;
        return std::nullopt;
    }

protected:
    // Starts with a placeholder log that keeps no file and has no echo.
    explicit Backend(platform::ExecutePtr execute = {}, std::optional<std::filesystem::path> payload = std::nullopt);

private:
    std::unique_ptr<Log> placeholder_;
    Log* log_;
};

// What every backend takes; each backend's own options record starts with these. Empty members take
// the backend's default.
struct BackendBasics {
    platform::ExecutePtr execute;       // default platform::system_execute()
    std::function<bool()> is_elevated;  // default: the elevation module at each call
    std::optional<std::filesystem::path> installer_src;
    std::optional<std::filesystem::path> payload;
    UserLogs user_logs;                                         // default user_log_dirs for the backend's platform
    std::function<std::optional<std::string>()> invoking_user;  // default: the backend's own rule
};

}  // namespace orvane::install::routine
