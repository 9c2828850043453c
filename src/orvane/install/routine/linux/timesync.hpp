#pragma once
// The chrony time-sync plan: the distribution and its package manager from os-release, whether chrony
// and systemd-timesyncd run, the commands that install and start chrony and turn systemd-timesyncd off,
// the program's own chrony drop-in files, and applying them.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <functional>

#include "orvane/platform/execute.hpp"

namespace orvane::install::routine::timesync_linux {

using Env = std::map<std::string, std::string>;

inline constexpr std::string_view TIMESYNCD = "systemd-timesyncd";
inline constexpr std::string_view CHRONY_PAYLOAD_DIR = "orvane-chrony";
inline const std::vector<std::string> SAFE_DIRS = {"/usr/bin", "/usr/sbin", "/bin", "/sbin"};
inline constexpr std::string_view SAFE_PATH = "/usr/bin:/usr/sbin:/bin:/sbin";
inline constexpr std::string_view APT = "apt";
inline constexpr std::string_view DNF = "dnf";
inline constexpr std::string_view ZYPPER = "zypper";
inline constexpr std::string_view PACMAN = "pacman";
inline constexpr std::string_view CONF_SRC = "chrony-orvane.conf";
inline constexpr std::string_view SOURCES_SRC = "chrony-orvane.sources";
inline constexpr std::string_view CONF_NAME = "orvane.conf";
inline constexpr std::string_view SOURCES_NAME = "orvane.sources";
inline constexpr std::string_view WAIT_UNIT = "chrony-wait.service";

// Where one distribution family keeps chrony's files.
struct Layout {
    std::string conf;
    std::string confd;
    std::string sourced;
    bool selinux = false;
    friend bool operator==(const Layout&, const Layout&) = default;
};

// os-release identifier -> package manager (29 entries).
extern const std::map<std::string, std::string> _FAMILY;
// Keyed by package manager.
extern const std::map<std::string, std::string> SERVICE;
extern const std::map<std::string, std::vector<std::vector<std::string>>> INSTALL;
extern const std::map<std::string, Env> INSTALL_ENV;  // only "apt" has an entry
extern const std::map<std::string, Layout> LAYOUT;

// The shell script that makes chrony's main file read the drop-in folders ($1 conf, $2 confd,
// $3 sourced, $4 the wanted makestep line), kept only when chronyd accepts the result.
extern const std::string DROPIN_SCRIPT;

// The "systemd" folder of the source tree, where a source run finds the chrony file pair.
std::filesystem::path source_tree_systemd();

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
    bool needs_action() const { return !active || timesyncd_active || !dropin_steps.empty(); }
    std::string status_line() const;
    std::vector<Step> steps(bool install = true, bool disable_timesyncd = true) const;
    friend bool operator==(const ChronyPlan&, const ChronyPlan&) = default;
};

// (argument list, extra environment) -> (exit code, output).
inline constexpr std::size_t OUTPUT_TAIL = 4000;
using Runner = std::function<std::pair<int, std::string>(const std::vector<std::string>& argv, const Env& env)>;

// Runs the plan's steps for the two choices, stopping after the first failed step that is not optional.
std::vector<StepResult> apply(const ChronyPlan& plan, const Runner& runner, bool install = true,
                              bool disable_timesyncd = true);
bool succeeded(const std::vector<StepResult>& results);

// What the time-sync commands go through: the command execution and the lookup of a bare program name.
struct CommandDeps {
    platform::ExecutePtr execute;                                           // default: the real one
    std::function<std::optional<std::string>(const std::string&)> resolve;  // default resolve_command
    // The longest a step of the plan may run (a package download included).
    std::chrono::milliseconds step_timeout = std::chrono::minutes(30);
    // The longest a probe or "chronyd -p" may run; over it counts as not run.
    std::chrono::milliseconds probe_timeout = std::chrono::seconds(10);
    std::optional<std::string> find(const std::string& name) const;
};

// Looks the command up in SAFE_DIRS and runs it with PATH of those folders, LANG=C and LC_ALL=C plus
// the extra variables; gives its exit code and the last OUTPUT_TAIL characters of its standard output
// followed by its standard error. A command not found gives 127 with the reason, one that runs over
// deps.step_timeout is stopped and gives 124; one found but that cannot be started raises InstallError
// naming it and the reason.
std::pair<int, std::string> run_with(const CommandDeps& deps, const std::vector<std::string>& argv, const Env& env);
std::pair<int, std::string> system_runner(const std::vector<std::string>& argv, const Env& env);

inline const std::vector<std::string> OS_RELEASE_FILES = {"/etc/os-release", "/usr/lib/os-release"};

// An argument list -> its exit status; only asks, changes nothing.
using Probe = std::function<int(const std::vector<std::string>& argv)>;

std::map<std::string, std::string> parse_os_release(const std::string& text);
std::optional<std::string> package_manager_for(const std::string& distro_id,
                                               const std::vector<std::string>& id_like = {});
Distro detect_distro(const std::vector<std::string>& files = OS_RELEASE_FILES);
// A path -> whether it may be run.
using IsExec = std::function<bool(const std::string& path)>;
namespace detail {
// A regular file (links followed) that the real user may execute.
bool _is_exec(const std::string& path);
}  // namespace detail
// A bare name: the first "<dir>/<name>" of `dirs` that `is_exec` (default _is_exec) accepts; an absolute
// name as it is; a relative name with a "/" or a name found nowhere: none. PATH is never read.
std::optional<std::string> resolve_command(const std::string& name, const std::vector<std::string>& dirs = SAFE_DIRS,
                                           const IsExec& is_exec = {});
Env clean_env(const Env& extra = {});
// The exit status of the command (127 when it is not found, cannot start or runs over the probe limit).
int probe_with(const CommandDeps& deps, const std::vector<std::string>& argv);
int system_probe(const std::vector<std::string>& argv);
namespace detail {
// Whether "systemctl is-active --quiet <unit>" answers 0 through the probe.
bool _active(const std::string& unit, const Probe& probe);
}  // namespace detail

using ReadText = std::function<std::optional<std::string>(const std::filesystem::path&)>;
using ChronydPrint = std::function<std::optional<std::string>()>;

// The folder holding both files of the chrony pair: `root` when given, else SOURCE_TREE_SYSTEMD.
std::optional<std::filesystem::path> bundled_sources(const std::optional<std::filesystem::path>& root = std::nullopt);
// The last line whose first word is "makestep", trimmed; empty without one.
std::string last_makestep(const std::string& text);
namespace detail {
std::optional<std::string> _read(const std::filesystem::path& path);
}  // namespace detail
// What "chronyd -p" prints (exit 0 within the probe limit), else none.
std::optional<std::string> chronyd_print_with(const CommandDeps& deps);
std::optional<std::string> system_chronyd_print();

struct DropinDeps {
    ReadText read_text;          // default _read
    ChronydPrint chronyd_print;  // default system_chronyd_print
    Probe probe;                 // default system_probe
};
std::vector<std::string> dropin_problems(const Layout& layout, const std::filesystem::path& sources, bool installed,
                                         const DropinDeps& deps = {});
std::vector<Step> dropin_steps(const Layout& layout, const std::filesystem::path& sources, const std::string& service,
                               bool config = true, bool wait = true);

struct PlanDeps {
    CommandDeps commands;                                                 // behind the defaults below
    Probe probe;                                                          // default probe_with(commands)
    std::function<std::optional<std::string>(const std::string&)> which;  // default commands.find
    std::vector<std::string> chronyd_paths = {"/usr/sbin/chronyd", "/usr/bin/chronyd"};
    std::optional<std::filesystem::path> sources;  // the chrony pair's folder; none: the source tree
    ReadText read_text;
    ChronydPrint chronyd_print;                              // default chronyd_print_with(commands)
    std::vector<std::string> os_release = OS_RELEASE_FILES;  // read when no distribution is given
};

// A snapshot of this machine's time sync (the distribution detected when none is given).
ChronyPlan chrony_plan(const std::optional<Distro>& distro = std::nullopt, const PlanDeps& deps = {});

}  // namespace orvane::install::routine::timesync_linux
