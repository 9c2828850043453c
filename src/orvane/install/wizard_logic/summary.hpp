#pragma once
// The summary page's list: one finished text per decision the run is about to carry out.
#include <map>
#include <string>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/wizard_logic/starting_values.hpp"

namespace orvane::install::wizard_logic {

// Action -> the verb of the summary page and its Next button; looked up once.
const std::map<std::string, std::string, std::less<>>& verbs();

// The action line; for an install the two folder lines (the platform's defaults when none is given); for
// every action but uninstall the tray line, the time line or lines of the platform, then the four
// data-sharing lines. `windows` wins over `macos`; `plan` is read only on Linux (null: none could be made).
std::vector<std::string> summary_lines(const Answers& a, bool windows, const ChronyPlan* plan = nullptr,
                                       bool macos = false);

// One line per data-sharing kind, in the order crash, usage, clock, photo. A choice left open shows as
// unchanged, except for an install, where it shows as off.
std::vector<std::string> sharing_summary(const Answers& a);

}  // namespace orvane::install::wizard_logic
