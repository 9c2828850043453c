#pragma once
// The scheduled task of the audio endpoint helper: it runs as SYSTEM at start-up and every 5 minutes, and
// the service account, the operators group and the install's user may read and start it.
#include <string>
#include <string_view>

#include "orvane/endpoint/run_request.hpp"
#include "orvane/install/windows_steps/access.hpp"
#include "orvane/install/windows_steps/options.hpp"

namespace orvane::install::windows_steps {

// The task's arguments; the packaged install removes every "-m orvane " from the script, so this text
// stands in it exactly once.
inline constexpr std::string_view ENDPOINT_TASK_ARGUMENTS = "-m orvane endpoint-helper";

// The script that registers (or replaces) the endpoint-helper task and then adds task_ace_script's entries
// for Options::user (left out when it is not a valid account name).
std::string endpoint_task_script(const Options& o);

// A fragment that expects the registered task in $t and appends to its access list the read-and-run
// entries of Local Service, the operators group and, when given, `user`; entries already there are kept.
std::string task_ace_script(std::string_view user = {});

// Runs endpoint_task_script through the runner's powershell.
void step_endpoint_task(const Options& o, Runner& r);

}  // namespace orvane::install::windows_steps
