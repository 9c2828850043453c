#pragma once
// A backend declares each step of its plans once, as a row of a step table: the step's key (which gives its
// catalogue texts through step_catalogue_key and names its undo in the undo plan), when the answers ask for
// it, and the builder that gives its action and its undo. The backend's key lists, which the wizard's step
// explanations are drawn from, and its plans both come from the table.
#include <array>
#include <cstddef>
#include <string_view>

namespace orvane::install {
class Answers;
}

namespace orvane::install::routine {

struct PlanStep;

// Whether the answers ask for a step that a plan holds only sometimes.
using StepWanted = bool (*)(const Answers&);

// One row of a step table. `Run` holds what the steps of one run share, fixed when the plan is built;
// `build` makes the step under the key it is handed.
template <class Backend, class Run>
struct StepDecl {
    std::string_view key;
    PlanStep (*build)(Backend&, const Run&, std::string_view key);
    StepWanted wanted = nullptr;  // none: every plan holds the step
};

// The keys of a step table, in its order.
template <class Backend, class Run, std::size_t N>
constexpr std::array<std::string_view, N> step_keys(const std::array<StepDecl<Backend, Run>, N>& table) {
    std::array<std::string_view, N> keys{};
    for (std::size_t i = 0; i < N; ++i) keys[i] = table[i].key;
    return keys;
}

// The answers' wishes that decide the optional steps several backends have.
bool wants_start(const Answers& a);
bool wants_remove_data(const Answers& a);
bool wants_keep_data(const Answers& a);

}  // namespace orvane::install::routine
