#pragma once
// The chrony time-sync plan: the distribution and its package manager from os-release, whether chrony
// and systemd-timesyncd run, the commands that install and start chrony and turn systemd-timesyncd off,
// and applying them. The program's own chrony drop-in files are not planned by this build.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <functional>

namespace orvane::install::routine::timesync_linux {

using Env = std::map<std::string, std::string>;

inline constexpr std::string_view TIMESYNCD = "systemd-timesyncd";
inline constexpr std::string_view CHRONY_PAYLOAD_DIR = "orvane-chrony";
inline const std::vector<std::string> SAFE_DIRS = {"/usr/bin", "/usr/sbin", "/bin", "/sbin"};

struct Distro {
    std::string id = "linux";
    std::vector<std::string> id_like;
    std::string name;
    std::string version_id;
    std::optional<std::string> package_manager;
    friend bool operator==(const Distro&, const Distro&) = default;
};

struct Step {
    std::vector<std::string> argv;
    std::string description;
    Env env;
    bool optional = false;
    friend bool operator==(const Step&, const Step&) = default;
};

struct StepResult {
    Step step;
    int returncode = 0;
    std::string output;
    friend bool operator==(const StepResult&, const StepResult&) = default;
};

struct ChronyPlan {
    Distro distro;
    std::optional<std::string> service;
    bool installed = false;
    bool active = false;
    bool timesyncd_active = false;
    std::vector<Step> install_steps;
    std::vector<Step> disable_timesyncd_steps;
    std::vector<Step> enable_steps;
    std::vector<Step> dropin_steps;
    std::vector<std::string> dropin_problems;

    bool supported() const { return distro.package_manager.has_value(); }
    bool chrony_ready() const { return installed && active; }
    bool timesyncd_off() const { return !timesyncd_active; }
    std::string status_line() const;
    std::vector<Step> steps(bool install = true, bool disable_timesyncd = true) const;
    friend bool operator==(const ChronyPlan&, const ChronyPlan&) = default;
};

// (argument list, extra environment) -> (exit code, output).
using Runner = std::function<std::pair<int, std::string>(const std::vector<std::string>& argv, const Env& env)>;

// Runs the plan's steps for the two choices, stopping after the first failed step that is not optional.
std::vector<StepResult> apply(const ChronyPlan& plan, const Runner& runner, bool install = true,
                              bool disable_timesyncd = true);
bool succeeded(const std::vector<StepResult>& results);

// Looks the command up in SAFE_DIRS and runs it with PATH of those folders, LANG=C and LC_ALL=C plus
// the extra variables; a command not found gives 127.
std::pair<int, std::string> system_runner(const std::vector<std::string>& argv, const Env& env);

inline const std::vector<std::string> OS_RELEASE_FILES = {"/etc/os-release", "/usr/lib/os-release"};

// An argument list -> its exit status; only asks, changes nothing.
using Probe = std::function<int(const std::vector<std::string>& argv)>;

std::map<std::string, std::string> parse_os_release(const std::string& text);
std::optional<std::string> package_manager_for(const std::string& distro_id, const std::vector<std::string>& id_like = {});
Distro detect_distro(const std::vector<std::string>& files = OS_RELEASE_FILES);
// A bare name found in SAFE_DIRS as an executable file; an absolute name as it is; otherwise none.
std::optional<std::string> resolve_command(const std::string& name);
Env clean_env(const Env& extra = {});
// The exit status of the command (127 when it is not found, cannot start or runs over 10 s).
int system_probe(const std::vector<std::string>& argv);

struct PlanDeps {
    Probe probe;                                                       // default system_probe
    std::function<std::optional<std::string>(const std::string&)> which;  // default resolve_command
    std::vector<std::string> chronyd_paths = {"/usr/sbin/chronyd", "/usr/bin/chronyd"};
};

// A snapshot of this machine's time sync (the distribution detected when none is given).
ChronyPlan chrony_plan(const std::optional<Distro>& distro = std::nullopt, const PlanDeps& deps = {});

}  // namespace orvane::install::routine::timesync_linux
