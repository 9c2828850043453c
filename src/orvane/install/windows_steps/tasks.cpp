/*
 * Fills the shared endpoint task script with this install's module arguments and has the runner's
 * PowerShell run it.
 */
#include "orvane/install/windows_steps/tasks.hpp"

namespace orvane::install::windows_steps {

std::string endpoint_task_script(const Options& o) {
    return routine::windows_os::endpoint_task_script(o, ENDPOINT_TASK_ARGUMENTS);
}

void step_endpoint_task(const Options& o, Runner& r) { r.powershell(endpoint_task_script(o), {0}); }

}  // namespace orvane::install::windows_steps
