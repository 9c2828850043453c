#pragma once
// The records of a chrony time-sync plan and the functions that apply one, as the Linux backend's
// time-sync step needs them. This build does not probe the distribution: its default plan knows no
// package manager, so asking for chrony only warns with the manual remedy.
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

// The plan of this build: the distribution is not probed, so nothing is known to be installed and no
// package manager is known.
ChronyPlan chrony_plan();

}  // namespace orvane::install::routine::timesync_linux
