#pragma once
// A backend's plan for answers as the run takes it: the context settled once (its folders resolved), the
// plan of that context and, where the backend has one, the undo plan of those steps.
#include <optional>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/rollback.hpp"

namespace orvane::testing {

inline install::routine::Steps plan_of(install::routine::Backend& b, const install::Answers& a) {
    return b.plan(b.context(a));
}

struct PlannedRun {
    install::routine::RunContext ctx;
    install::routine::Steps steps;
    std::optional<install::routine::rollback::Plan> undo;
};

inline PlannedRun planned_run(install::routine::Backend& b, const install::Answers& a) {
    PlannedRun r{b.context(a), {}, std::nullopt};
    r.steps = b.plan(r.ctx);
    r.undo = b.undo_steps(r.steps);
    return r;
}

}  // namespace orvane::testing
