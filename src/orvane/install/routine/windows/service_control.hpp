#pragma once
// Control of the Windows service and three small install steps: whether the service exists, stopping it
// and waiting for it, stopping whatever still runs from the program folder, its account and recovery
// settings, starting it, the operators group and the inbound firewall rule. Everything goes through the runner, so a dry run only echoes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/endpoint/run_request.hpp"
#include "orvane/install/routine/windows/access.hpp"
#include "orvane/install/routine/windows/options.hpp"

namespace orvane::install::routine::windows_os {

using endpoint::TASK_NAME;

// Pauses the calling thread; the waits below take one so tests can count them.
using Sleep = std::function<void(std::chrono::milliseconds)>;
// The real pause.
void real_sleep(std::chrono::milliseconds duration);

inline constexpr int STOP_POLLS = 90;
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{1000};
inline constexpr std::chrono::milliseconds HOLDERS_PAUSE{2000};
inline constexpr std::string_view GROUP_COMMENT = "/comment:Control the Orvane service";

// Whether "sc query" reports the service; the query's exit code plays no part.
bool _service_exists(Runner& r);

// Stops the service when it exists and waits (STOP_POLLS queries, STOP_POLL_INTERVAL apart) until it
// reports STOPPED; InstallError "installer.windows.service_not_stopped" after the last query. An empty
// sleep is the real one.
void _stop_service(Runner& r, const Sleep& sleep = {});

// The process ids that must never be stopped: this process and its parents (the one-click installer, an
// elevation helper, the console). Their own parents are followed again by the script.
std::vector<std::uint32_t> installer_process_chain();

// One PowerShell line that lists the processes running from `program_dir` or naming a path inside it on
// their command line, except those in or naming its "uninstall" folder, the querying shell, and `spared`
// with their parent chains. Paths are compared as plain prefixes and substrings, ignoring case, never as
// wildcard patterns.
std::string _holders_script(std::string_view program_dir, const std::vector<std::uint32_t>& spared = {});

// Ends a running endpoint-helper task, force-stops every holder of the program folder (never this
// installer or its parents: `spared`, by default installer_process_chain()), then pauses HOLDERS_PAUSE
// outside a dry run. `end_task` false leaves the task alone (it runs another folder's program).
void _stop_holders(const Options& o, Runner& r, const Sleep& sleep = {},
                   const std::vector<std::uint32_t>& spared = installer_process_chain(), bool end_task = true);

// The service's account (Local Service) and its recovery: restarts after 5, 10 and 60 seconds, the count
// reset after an hour, also when it stops with an error.
std::vector<std::vector<std::string>> service_settings_cmds();

// "sc start" when Options::start is set; an already running service is fine.
void step_start(const Options& o, Runner& r);

// The accounts step_group adds: Options::user, then Options::users, persons only, each once (exact
// comparison). Names that are not valid account names are left out and reported through `skipped`.
std::vector<std::string> group_members(const Options& o, std::vector<std::string>* skipped = nullptr);

// Creates the operators group (or finds it) and adds group_members; a name that cannot be a valid
// account name is never passed to net and gets the warning "installer.windows.bad_account".
void step_group(const Options& o, Runner& r);

// Deletes the firewall rule and, with Options::lan, adds it again for Options::port: inbound TCP allowed
// from any address, on every network profile (the rule names no remote address and no profile).
void step_firewall(const Options& o, Runner& r);

}  // namespace orvane::install::routine::windows_os
