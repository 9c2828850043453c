#pragma once
// The message an answers check refuses with, for comparing against the expected text.
#include <functional>
#include <string>

#include "orvane/errors.hpp"

namespace orvane::testing {

// Runs `fn` and gives the AnswersError message, or "(no error)".
inline std::string refusal(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AnswersError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace orvane::testing
