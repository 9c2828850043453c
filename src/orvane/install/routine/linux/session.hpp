#pragma once
// Starting programs for the people signed in at the desktop, from an installer that runs as root: the
// signed-in graphical sessions, the environment a user program gets, a detached start through runuser,
// a start under the user's own service manager, and stopping a user's running tray.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/errors.hpp"
#include "orvane/platform/execute.hpp"

namespace orvane::install::routine::session_linux {

namespace fs = std::filesystem;
using Environ = std::map<std::string, std::string>;
using orvane::SessionError;

// (ok, message) of one start.
using StartResult = std::pair<bool, std::string>;
// Runs an argument list (searched on the path) and gives its output; may throw.
using Output = std::function<std::string(const std::vector<std::string>&)>;

inline const std::vector<std::string> SESSION_VARS = {"DISPLAY",          "WAYLAND_DISPLAY",     "XAUTHORITY",
                                                      "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "LANG"};
inline const std::vector<std::string> RUNUSER_DIRS = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
inline const std::vector<std::string> GRAPHICAL_TYPES = {"x11", "wayland", "mir"};
inline const std::vector<std::string> SYSTEMD_RUN_DIRS = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// One signed-in graphical session.
struct DesktopSession {
    std::string user;
    unsigned uid = 0;
    std::vector<std::pair<std::string, std::string>> environ;  // in its order
    std::string text() const;
};

bool has_display(const Environ& env);
// (user id, home folder); SessionError for an unknown account and for root.
std::pair<unsigned, std::string> user_ids(const std::string& name);

using Exists = std::function<bool(const std::string&)>;
// The environment of a program run as the desktop user, in its fixed order.
std::vector<std::pair<std::string, std::string>> session_env(const std::string& name, unsigned uid,
                                                             const std::string& home, const Environ& env,
                                                             const Exists& exists = {});

namespace detail {
std::map<std::string, std::string> _props(const std::string& text);
std::optional<std::vector<std::pair<std::string, std::string>>> _process_env(unsigned uid,
                                                                             const std::string& session_id,
                                                                             const fs::path& proc);
}  // namespace detail
std::vector<DesktopSession> desktop_sessions(const Output& output, const fs::path& proc = "/proc");

std::optional<std::string> runuser_path(const Exists& exists = {});
std::optional<std::string> systemd_run_path(const Exists& exists = {});
std::vector<std::string> user_argv(const std::string& name, const std::vector<std::pair<std::string, std::string>>& env,
                                   const std::vector<std::string>& argv,
                                   const std::optional<std::string>& runuser = {});

// Starts argv detached (new session, standard streams on the null device, working folder "/"); gives
// the child's pid or throws std::system_error.
using Spawn = std::function<pid_t(const std::vector<std::string>& argv)>;
// Waits up to `seconds` for the child; its exit status (minus the signal) or none while it runs.
using WaitFor = std::function<std::optional<int>(pid_t pid, double seconds)>;

// An account name -> (user id, home folder); throws SessionError (default user_ids).
using UserIds = std::function<std::pair<unsigned, std::string>(const std::string& name)>;

// Starts argv as the user `name`: "started" while it still runs after `settle_s`, "exited with N" when it
// ended (ok only for 0), the start error's text when it could not start. `runuser` none: runuser_path().
StartResult start_detached(const std::string& name, const std::vector<std::string>& argv, const Environ& env,
                           const Spawn& spawn = {}, double settle_s = 1.5, const WaitFor& wait = {},
                           const UserIds& ids = {}, const std::optional<std::string>& runuser = {});

std::vector<std::string> user_manager_argv(const DesktopSession& s, const std::vector<std::string>& argv,
                                           const std::string& systemd_run);

// Runs an argument list with a time limit: (exit code, standard output, standard error); throws on a
// start failure or time-out.
struct RunResult {
    int code = 0;
    std::string out, err;
};
using Run = std::function<RunResult(const std::vector<std::string>& argv, double timeout_s)>;

// The three through a command execution (none: the real one), which is what every empty Spawn, WaitFor and
// Run above means.
Spawn spawn_through(platform::ExecutePtr execute = {});
WaitFor wait_through(platform::ExecutePtr execute = {});
Run run_through(platform::ExecutePtr execute = {});

StartResult start_in_session(const DesktopSession& s, const std::vector<std::string>& argv, const Run& run = {},
                             const Spawn& spawn = {}, const std::optional<std::string>& systemd_run = {},
                             const WaitFor& wait = {});

using Kill = std::function<void(pid_t pid)>;  // SIGTERM; throws std::system_error
std::vector<pid_t> stop_user_programs(const fs::path& exe, unsigned uid, const fs::path& proc = "/proc",
                                      const Kill& kill = {});

using Start = std::function<StartResult(const DesktopSession&, const std::vector<std::string>&)>;
// The outcome of one tray restart in a desktop session.
struct TrayRestart {
    std::string user;
    bool ok = false;
    std::string message;
    bool operator==(const TrayRestart&) const = default;
};
using Stop = std::function<void(const fs::path& exe, unsigned uid, const fs::path& proc)>;
std::vector<TrayRestart> restart_trays(const fs::path& exe, const Output& output,
                                       const std::vector<unsigned>& skip_uids = {}, const fs::path& proc = "/proc",
                                       const Start& start = {}, const Stop& stop = {});

// Opens a web address for the person at the desktop: as root inside that user's session, otherwise
// with the installer user's own "xdg-open". Only http:// and https:// addresses are opened.
bool open_url(const std::string& url, const Environ& env, const std::optional<std::string>& name,
              const Spawn& spawn = {}, const Run& run = {}, const std::optional<std::string>& systemd_run = {},
              const std::function<unsigned()>& geteuid = {});

}  // namespace orvane::install::routine::session_linux
