#pragma once
// The shared vocabulary of the Windows service steps: the options record every step and text builder
// takes, the paths derived from it, the default folders and the module's constants. Paths are Windows path
// texts, joined by the platform layer's Windows path rules whatever system this runs on.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::install::windows_steps {

inline constexpr std::string_view APP_NAME = "Orvane";
inline constexpr std::int64_t DEFAULT_SERVER_PORT = 3600;

inline constexpr std::string_view SERVICE_ID = "Orvane";
inline constexpr std::string_view OPERATORS_GROUP = "Orvane Operators";
inline constexpr std::string_view SID_LOCAL_SERVICE = "S-1-5-19";
inline constexpr std::string_view SID_SYSTEM = "S-1-5-18";
inline constexpr std::string_view SID_ADMINS = "S-1-5-32-544";
inline constexpr std::string_view WINSW_URL = "https://github.com/winsw/winsw/releases/download/v2.12.0/WinSW-x64.exe";
// The SHA-256 of that published file (64 lower-case hexadecimal digits): a download or a payload copy is
// used only when it matches.
inline constexpr std::string_view WINSW_SHA256 = "05b82d46ad331cc16bdc00de5c6332c1ef818df8ceefcd49c726553209b3a0da";
inline constexpr std::string_view VCREDIST_URL = "https://aka.ms/vs/17/release/vc_redist.x64.exe";
inline constexpr std::string_view VCREDIST_KEY = "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
inline constexpr std::string_view RUN_KEY = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view TRAY_RUN_VALUE = "OrvaneTray";
inline constexpr std::string_view FIREWALL_RULE = "Orvane";
inline constexpr std::string_view SHORTCUT_NAME = "Orvane.lnk";
inline constexpr std::string_view AUMID_KEY = "HKLM\\SOFTWARE\\Classes\\AppUserModelId";
inline constexpr std::string_view RUNTIME_VERSION = "3.13";
inline constexpr std::string_view DEFAULT_PEERS = "time.windows.com,0x8 pool.ntp.org,0x8";
inline constexpr std::string_view OPERATORS_SERVICE_RIGHTS = "CCLCSWRPWPDTLORC";
// The environment tool of development installs, and its layout.
inline constexpr std::string_view ENV_TOOL = "uv";
inline constexpr std::string_view ENV_DIR_NAME = ".venv";
inline constexpr std::string_view RUNTIME_EXE_NAME = "python.exe";
inline constexpr std::string_view RUNTIME_EXE_WINDOWLESS_NAME = "pythonw.exe";

// Whether a text has the form of a SID: "S-1-", digits, then one or more "-" and digits, nothing more.
bool is_sid(std::string_view text);

// Reads one environment variable (names compared as the platform does); none when it is absent.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

namespace detail {
// "ProgramFiles" (else "C:\Program Files") \ APP_NAME; "ProgramData" (else "C:\ProgramData") \ APP_NAME;
// "ProgramData" (else "C:\ProgramData") \ Microsoft\Windows\Start Menu\Programs. Read anew at every call.
std::string _default_program_dir(const EnvLookup& env = {});
std::string _default_data_dir(const EnvLookup& env = {});
}  // namespace detail
std::string start_menu_dir(const EnvLookup& env = {});

// The options of a Windows install. A plain mutable record; the derived paths are computed from the
// fields at every read.
struct Options {
    std::string program_dir = detail::_default_program_dir();
    std::string data_dir = detail::_default_data_dir();
    std::optional<std::string> dev_source;  // a source checkout run in place: then the app folder
    std::optional<std::string> user;        // the operator: operators group, data, task and service access
    std::vector<std::string> users;         // further members of the operators group
    std::int64_t port = DEFAULT_SERVER_PORT;
    bool lan = false;
    std::string env_tool = std::string(ENV_TOOL);
    bool w32time = true;
    std::string peers = std::string(DEFAULT_PEERS);
    bool defender = false;
    bool tray = true;
    bool start = true;
    std::optional<std::string> winsw;
    std::optional<std::string> vcredist;

    virtual ~Options() = default;

    virtual std::string app_dir() const;
    virtual std::string env_dir() const;
    virtual std::string runtime_exe() const;
    virtual std::string runtime_exe_windowless() const;
    virtual std::string service_dir() const;
    virtual std::string winsw_exe() const;
    virtual std::string icon() const;
    virtual std::string icon_png() const;
    virtual std::string config() const;
};

}  // namespace orvane::install::windows_steps
