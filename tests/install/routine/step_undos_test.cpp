// Per backend, every install step of a plan that holds them all: its key is one of the backend's named
// step keys, in their order, and its undo (or the lack of one) is on the step itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "install/routine/linux/scene.hpp"
#include "orvane/install/answers.hpp"
#include "orvane/install/routine/backend.hpp"
#include "install/routine/macos/scene.hpp"
#include "install/routine/windows/scene.hpp"
#include "orvane/install/routine/linux/plan.hpp"
#include "orvane/install/routine/macos/plan.hpp"
#include "orvane/install/routine/windows/plan.hpp"

namespace orvane::install::routine {
namespace {

using orvane::install::Answers;
using orvane::install::AnswersFields;

using orvane::testing::plan_of;

// A step table of its own: which rows a plan holds, and which builders run.
struct TableBackend {
    std::vector<std::string> built;
};
struct TableRun {};
PlanStep build_row(TableBackend& b, const TableRun&, std::string_view key) {
    b.built.emplace_back(key);
    return PlanStep{std::string(key), std::string(key), [] {}};
}
bool never(const Answers&) { return false; }
using Row = StepDecl<TableBackend, TableRun>;
constexpr std::array TABLE = {Row{"first", &build_row}, Row{"never", &build_row, &never},
                              Row{"started", &build_row, &wants_start}, Row{"last", &build_row}};
static_assert(step_keys(TABLE) == std::array<std::string_view, 4>{"first", "never", "started", "last"});

TEST(StepTable, APlanHoldsTheRowsTheAnswersAskForInTableOrderAndBuildsNoOther) {
    struct Case {
        bool start;
        std::vector<std::string> keys;
    };
    for (const Case& c : {Case{true, {"first", "started", "last"}}, Case{false, {"first", "last"}}}) {
        SCOPED_TRACE(c.start);
        TableBackend b;
        const Steps steps = table_steps(TABLE, b, TableRun{}, Answers(AnswersFields{.start = c.start}));
        std::vector<std::string> keys;
        for (const auto& step : steps) keys.push_back(step.key);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(b.built, c.keys);  // a row the answers do not ask for is never built
    }
}

struct BackendRow {
    const char* name;
    // The full install plan of a fresh scene of the backend, handed to `check` while the scene lives.
    std::function<void(const std::function<void(const Steps&)>& check)> with_plan;
    std::vector<std::string_view> keys;  // the backend's named install keys, in plan order
    bool undos;                          // whether the backend rolls back a failed step
};

std::vector<BackendRow> rows() {
    return {
        {"linux",
         [](const std::function<void(const Steps&)>& check) {
             testing::Scene s;
             check(plan_of(s.b(), s.answers({.tray = true, .install_chrony = true, .start = true})));
         },
         {linux_steps::INSTALL.begin(), linux_steps::INSTALL.end()},
         true},
        {"macos",
         [](const std::function<void(const Steps&)>& check) {
             macos_os::testing::Scene s;
             check(plan_of(s.b(), s.answers({.w32time = true, .start = true})));
         },
         {macos_steps::INSTALL.begin(), macos_steps::INSTALL.end()},
         false},
        {"windows",
         [](const std::function<void(const Steps&)>& check) {
             windows_os::testing::Scene s;
             check(plan_of(s.b(), s.answers({.tray = true, .w32time = true, .start = true})));
         },
         {win_steps::INSTALL.begin(), win_steps::INSTALL.end()},
         true},
    };
}

TEST(StepUndos, EveryInstallStepHasANamedKeyAndItsUndoOnTheSameValue) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        row.with_plan([&row](const Steps& steps) {
            std::vector<std::string_view> keys;
            for (const auto& step : steps) {
                SCOPED_TRACE(step.key);
                keys.push_back(step.key);
                EXPECT_NE(std::find(row.keys.begin(), row.keys.end(), step.key), row.keys.end());
                EXPECT_EQ(static_cast<bool>(step.undo), row.undos);
            }
            EXPECT_EQ(keys, row.keys);
            if (!row.undos) return;
            // Each undo is taken from its own step and found under that step's key.
            rollback::Plan plan = undo_plan(steps);
            for (const auto& step : steps) {
                ASSERT_TRUE(plan.undos.count(step.key)) << step.key;
                EXPECT_TRUE(plan.undos.at(step.key)) << step.key;
            }
            plan.finish(false);
        });
    }
}

}  // namespace
}  // namespace orvane::install::routine
