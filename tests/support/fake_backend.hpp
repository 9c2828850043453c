#pragma once
// A platform backend of the test suite: its plan, folders, elevation and undo plan are whatever the test
// sets, and it records which operations the executor called.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/backend.hpp"

namespace orvane::testing {

class FakeBackend : public install::routine::Backend {
public:
    using Answers = install::Answers;
    using Folders = install::routine::Folders;
    using Steps = install::routine::Steps;

    explicit FakeBackend(platform::ExecutePtr execute = {}) : Backend(std::move(execute)) {}

    // What the test scripts.
    bool elevated = true;
    bool is_windows = false;
    bool is_macos = false;
    std::optional<Folders> folders;  // none: the backend offers no resolve
    std::function<Steps(const Answers&)> make_plan = [](const Answers&) { return Steps{}; };
    // Empty: the backend offers no undo plan.
    std::function<std::optional<install::routine::rollback::Plan>(const Answers&)> make_undo;
    bool undo_from_steps = false;  // the undo plan is the one the steps carry (make_undo unused)
    install::routine::Staging staging_result;

    // What the executor did.
    std::vector<std::string> calls;
    std::vector<Answers> planned_with;
    std::shared_ptr<install::routine::RunOutcome> outcome;  // the last planned run's, for its steps to write

    bool windows() const override { return is_windows; }
    bool macos() const override { return is_macos; }
    bool is_elevated() override {
        calls.push_back("is_elevated");
        return elevated;
    }
    std::optional<Folders> resolve(const Answers&) override {
        calls.push_back("resolve");
        return folders;
    }
    bool is_installed(const Answers&) override {
        calls.push_back("is_installed");
        return false;
    }
    Steps plan(const install::routine::RunContext& ctx) override {
        calls.push_back("plan");
        planned_with.push_back(ctx.answers);
        outcome = ctx.outcome;
        return make_plan(ctx.answers);
    }
    install::routine::Staging staging() override {
        calls.push_back("staging");
        return staging_result;
    }
    std::optional<install::routine::rollback::Plan> undo_steps(const Steps& steps) override {
        calls.push_back("undo_steps");
        if (undo_from_steps) return install::routine::undo_plan(steps);
        if (!make_undo || planned_with.empty()) return std::nullopt;
        return make_undo(planned_with.back());
    }

    bool called(const std::string& op) const {
        for (const auto& c : calls) {
            if (c == op) return true;
        }
        return false;
    }
};

}  // namespace orvane::testing
