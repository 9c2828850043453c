#pragma once
// The scheduled task of the audio endpoint helper: it runs as SYSTEM at start-up and every 5 minutes, and
// the service account, the operators group and the install's user may read and start it.
#include <string>
#include <string_view>

#include "orvane/endpoint/run_request.hpp"
#include "orvane/install/routine/windows/access.hpp"
#include "orvane/install/routine/windows/options.hpp"

namespace orvane::install::routine::windows_os {

// The packaged install's task arguments: the core launcher takes the command itself.
inline constexpr std::string_view PRODUCT_ENDPOINT_TASK_ARGUMENTS = "endpoint-helper";

// The script that registers (or replaces) the endpoint-helper task, Options::runtime_exe() with
// `arguments` in Options::app_dir(), and then adds task_ace_script's entries for Options::user (left out
// when it is not a valid account name).
std::string endpoint_task_script(const Options& o, std::string_view arguments);

// A fragment that expects the registered task in $t and appends to its access list the read-and-run
// entries of Local Service, the operators group and, when given, `user`; entries already there are kept.
std::string task_ace_script(std::string_view user = {});

}  // namespace orvane::install::routine::windows_os
