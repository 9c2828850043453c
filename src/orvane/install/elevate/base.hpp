#pragma once
// The base of privilege elevation: the markers of the elevated re-run, the names of what crosses into it,
// the elevation plan record, the text forms failure texts and commands use, and the small checks
// (administrator rights, the program that re-runs the installer, trusted system tools, standard input).
#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/errors.hpp"

namespace orvane::install::elevate {

#if defined(_WIN32)
// Windows has no POSIX user ids; the elevation test there asks the token instead.
using uid_t = unsigned;
#endif

// Hidden last argument of every elevated re-run; stripped again before the re-run parses its options.
inline constexpr const char* MARKER_ARG = "--elevated-reexec";
// Windows: the pair INVOKER_ARG <account> stands right before the marker of the re-run, naming the account
// that started the installer (USERNAME of the run without rights); the elevated run takes it as its default
// user, since its own USERNAME is the administrator's whose name and password were given. Only the marked
// last place counts, and it only sets a default that whoever can start an elevated run could give with
// --user anyway.
inline constexpr const char* INVOKER_ARG = "--invoking-user";
// Set to "1" in the elevated re-run (Linux and macOS).
inline constexpr const char* MARKER_ENV = "ORVANE_INSTALLER_ELEVATED";
// The decimal user id of the person who started the installer.
inline constexpr const char* INVOKER_UID_ENV = "ORVANE_INSTALLER_UID";
// The window theme handed to the re-run; only names of THEMES cross.
inline constexpr std::string_view THEME_ENV = "ORVANE_INSTALLER_THEME";
inline constexpr std::array<std::string_view, 2> THEMES = {"light", "dark"};

// What the re-run may receive from the environment, when set with a clean value. The session bus
// address stays behind: an elevated process must not talk to the person's session services.
inline constexpr std::array<std::string_view, 11> PASS_ENV = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",     "XDG_SESSION_TYPE",      "LANG",
    "LC_ALL",  "LC_MESSAGES",     "TERM",       "XDG_CURRENT_DESKTOP", "ORVANE_INSTALLER_THEME"};

// Set for every Linux re-run, so toolkits in it do not reach for the accessibility bus of the session.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> ELEVATED_QUIET_ENV = {
    std::pair<std::string_view, std::string_view>{"NO_AT_BRIDGE", "1"},
    std::pair<std::string_view, std::string_view>{"QT_ACCESSIBILITY", "0"}};

// Options whose file value is made absolute before the re-run, which may start in another folder.
inline constexpr std::array<std::string_view, 5> PATH_OPTIONS = {"--answers", "--log", "--payload", "--install-dir",
                                                                 "--data-dir"};

// Method names of an elevation plan.
inline constexpr std::string_view PKEXEC = "pkexec";
inline constexpr std::string_view SUDO = "sudo";
inline constexpr std::string_view RUNAS = "runas";
inline constexpr std::string_view OSASCRIPT = "osascript";
inline constexpr std::string_view NONE = "none";
inline constexpr std::string_view GUISUDO = "gui-sudo";

// The only folders trusted tools are taken from, in this order.
inline constexpr std::array<std::string_view, 2> TOOL_DIRS = {"/usr/bin", "/bin"};

// A complete environment, by variable name.
using EnvMap = std::map<std::string, std::string>;

// How the installer is re-run with administrator rights: the method, the complete command line (program
// first) and, for information, the variables the command line hands over. Never changed once made.
class ElevationPlan {
public:
    ElevationPlan(std::string method, std::vector<std::string> argv, EnvMap env = {})
        : method_(std::move(method)), argv_(std::move(argv)), env_(std::move(env)) {}

    const std::string& method() const noexcept { return method_; }
    const std::vector<std::string>& argv() const noexcept { return argv_; }
    const EnvMap& env() const noexcept { return env_; }

    friend bool operator==(const ElevationPlan&, const ElevationPlan&) = default;

private:
    std::string method_;
    std::vector<std::string> argv_;
    EnvMap env_;
};

// NoElevationRoute made from the command to run by hand, with its two catalogue texts (Windows has its
// own: it has no root account to name). `platform`: none means the running system.
NoElevationRoute no_route(const std::string& command, std::optional<std::string_view> platform = std::nullopt);
// The refusal of a marked re-run that still lacks administrator rights, in the platform's words.
std::string still_not_admin(std::optional<std::string_view> platform = std::nullopt);

// The form in which failure texts show a value that may hold control characters.
std::string printable(std::string_view value);

// POSIX shell quoting of one word, and a command line of quoted words joined by blanks.
std::string shell_quote(std::string_view word);
std::string shell_join(const std::vector<std::string>& words);

// Windows: whether the user is an administrator (false where that cannot be asked); elsewhere whether
// the effective user id is 0.
bool is_elevated(std::optional<std::string_view> platform = std::nullopt, const std::function<uid_t()>& geteuid = {});

// The command that starts this installer again: the running program as the system reports it (`running`,
// empty: the platform's answer); an empty list when the system cannot say.
std::vector<std::string> default_program(const std::function<std::optional<std::filesystem::path>()>& running = {});

// The command the elevated re-run starts. On Linux the file this run started from (the single file, else
// this program), named through a descriptor this process holds: /proc/<pid>/fd/<n> reaches that very file
// whatever stands at its path by now, for as long as this process lives, and the re-run is waited for.
// An empty list when it cannot be held. On another `platform`, default_program().
std::vector<std::string> reexec_program(std::optional<std::string_view> platform = std::nullopt);

// A new list without any element equal to MARKER_ARG, and without the handed-down account before it.
std::vector<std::string> strip_marker(const std::vector<std::string>& args);
// The account the run without rights handed down: the value of INVOKER_ARG when the arguments end with
// INVOKER_ARG, a name and MARKER_ARG, and the name is one an account can have (not empty, no control
// character, not an option, at most 256 bytes); none otherwise.
std::optional<std::string> handed_down_user(const std::vector<std::string>& args);
// Whether `name` may be handed down as the invoking account.
bool is_account_name(std::string_view name);

// What the tool checks need to know of a file: its type and permission bits, and its owner.
struct FileStatus {
    mode_t mode = 0;
    uid_t uid = 0;
    // The file's identity; 0 and 0 where the query cannot tell.
    unsigned long long dev = 0;
    unsigned long long ino = 0;
};
// A file-status query following links; throws std::system_error when it fails.
using StatFn = std::function<FileStatus(const std::string& path)>;

// The platform name asked for, or the running system's.
std::string_view platform_or_running(std::optional<std::string_view> platform);

namespace detail {

// A descriptor that `open` gives and the name /proc/<pid>/fd/<n> of it in process `pid`; the descriptor
// is held until the object ends. Empty when `open` gives none or no regular file.
class HeldProgram {
public:
    HeldProgram(int fd, pid_t pid);
    ~HeldProgram();
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;
    // The name of the held file; empty when nothing is held.
    const std::string& path() const noexcept { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// The system's status query (stat, following links).
FileStatus system_stat(const std::string& path);

// The path of `name` in the first of TOOL_DIRS where a status query succeeds, when that file is a regular
// file owned by root and writable by nobody else; ElevationError when it is not; none when no folder holds
// it. An unsafe copy is never passed over for a later folder.
std::optional<std::string> trusted_tool(std::string_view name, const StatFn& stat_fn = {});

// Whether a value of XAUTHORITY or WAYLAND_DISPLAY holds "..", which vetting refuses.
bool climbs_out(std::string_view name, std::string_view value);

// Whether a locale or terminal variable (LANG, LC_*, LANGUAGE, TERM) has a value that names a file
// ("/" in it, or ".."): the C library and the terminal database would read that file as root.
bool names_a_file(std::string_view name, std::string_view value);

// The variables of PASS_ENV that `env` holds with a harmless value (not empty, no NUL, no line feed; the
// theme only with a name of THEMES; XAUTHORITY and WAYLAND_DISPLAY without ".."; no locale or terminal
// value that names a file).
EnvMap vetted_env(const EnvMap& env);

// Whether standard input is a terminal; false when it is closed or the test fails.
bool stdin_isatty();

// The process environment as a map.
EnvMap process_env();

}  // namespace detail

}  // namespace orvane::install::elevate
