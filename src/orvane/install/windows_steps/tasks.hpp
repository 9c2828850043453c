#pragma once
// The development install's endpoint-helper task: the shared task, run through the service program's
// module command.
#include <string>
#include <string_view>

#include "orvane/install/routine/windows/tasks.hpp"
#include "orvane/install/windows_steps/options.hpp"

namespace orvane::install::windows_steps {

inline constexpr std::string_view ENDPOINT_TASK_ARGUMENTS = "-m orvane endpoint-helper";

// The shared task script with ENDPOINT_TASK_ARGUMENTS.
std::string endpoint_task_script(const Options& o);

// Runs endpoint_task_script through the runner's powershell.
void step_endpoint_task(const Options& o, Runner& r);

}  // namespace orvane::install::windows_steps
