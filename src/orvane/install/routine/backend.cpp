#include "orvane/install/routine/backend.hpp"

#include <system_error>

#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/folder_checks.hpp"
#include "orvane/install/routine/manifest.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

PlanStep plan_step(std::string_view key, std::function<void()> perform, TakeUndo undo) {
    return PlanStep{std::string(key), step_title(key), std::move(perform), std::move(undo)};
}

bool wants_start(const Answers& a) { return a.start(); }
bool wants_remove_data(const Answers& a) { return a.remove_data(); }
bool wants_keep_data(const Answers& a) { return !a.remove_data(); }

rollback::Plan undo_plan(const Steps& steps) {
    rollback::Plan plan;
    try {
        for (const auto& step : steps)
            if (step.undo) plan.add(step.key, step.undo(plan));
    } catch (...) {
        // The snapshots taken so far are dropped again (a journal's folder with them).
        plan.finish(false);
        throw;
    }
    return plan;
}

RunContext Backend::context(const Answers& a, std::optional<Folders> folders) {
    RunContext ctx;
    ctx.answers = a;
    ctx.folders = folders ? std::move(folders) : resolve(a);
    if (ctx.folders) ctx.manifest = read_manifest(ctx.folders->install_dir);
    return ctx;
}

std::optional<std::string> Backend::folder_refusal(const Folders& f) {
    return folder_problem(f.install_dir, f.data_dir);
}

Backend::Backend(platform::ExecutePtr execute, std::optional<fs::path> payload_)
    : cmd(std::move(execute), [this](const std::string& text) { log().info(text); }), payload(std::move(payload_)) {
    // Until the run hands over its log, messages go nowhere: no file is made under a name others could plant.
    placeholder_ = std::make_unique<Log>(Log::NoFile{});
    log_ = placeholder_.get();
}

}  // namespace orvane::install::routine
