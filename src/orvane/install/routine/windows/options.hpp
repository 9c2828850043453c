#pragma once
// The options of the Windows installs: the module's constants, the options record that every Windows step
// and text builder takes (the packaged install's ProductOptions and the development install's use of it),
// and the construction options of the Windows backend. Paths are Windows path texts, joined by the
// platform layer's Windows path rules whatever system this runs on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/routine/backend.hpp"
#include "orvane/platform/download.hpp"
#include "orvane/platform/winapi.hpp"

namespace orvane::install::routine::windows_os {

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
inline constexpr std::string_view RUN_KEY = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view TRAY_RUN_VALUE = "OrvaneTray";
inline constexpr std::string_view FIREWALL_RULE = "Orvane";
inline constexpr std::string_view SHORTCUT_NAME = "Orvane.lnk";
inline constexpr std::string_view AUMID_KEY = "HKLM\\SOFTWARE\\Classes\\AppUserModelId";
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

// The options of a Windows install, packaged or development. A plain mutable record; the derived paths
// are computed from the fields at every read.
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

// Where a Windows path text lives on the file system this program sees.
using LocalPath = std::function<std::filesystem::path(const std::string& windows_path)>;

// The platform layer's mapping (the path itself on Windows). Where the platform has no Windows paths
// at all, the text with "/" for each "\\", so that a dry run elsewhere reads the folders it was given.
LocalPath local_paths(platform::WinApiPtr api = {});

// The options of a packaged install: the same fields as Options, other derived paths.
struct ProductOptions : Options {
    // How the tray program's test reaches the file system (default: local_paths()).
    LocalPath local;
    // The accounts the install manifest records.
    std::vector<std::string> record_users;

    std::string app_dir() const override;                 // program_dir\app, whatever dev_source says
    std::string runtime_exe() const override;             // app_dir\orvane-core.exe
    std::string runtime_exe_windowless() const override;  // the same
    // app_dir\orvane.exe while that is a regular file, else runtime_exe(); tested at every call.
    std::string tray_exe() const;
    std::string uninstall_dir() const;  // program_dir\uninstall
    std::string uninstaller() const;    // uninstall_dir\orvane-installer.exe
};

// ---- The construction options of the Windows backend. Every empty member takes the backend's default.

// A folder lookup: a text, or none when the system does not say.
using FolderLookup = std::function<std::optional<std::string>()>;

// BackendBasics::invoking_user is the account that started the installer (default: the variable
// "USERNAME" at each call); user_logs defaults to user_log_dirs("win32").
struct WindowsBackendOptions : BackendBasics {
    std::optional<std::filesystem::path> start_menu;  // the Start-menu Programs folder; empty: the all-users one
    std::optional<std::filesystem::path> winsw;       // a service wrapper program to use as it is
    FolderLookup system_dir;                          // default win_acl::_win_system_dir
    FolderLookup program_data;                        // default: program_data_dir's own lookup
    platform::WinApiPtr winapi;                       // default platform::system_winapi()
    platform::HttpClientPtr http;                     // the service wrapper's download; default: libcurl
    // The wait for the web service before the tray opens the web page (default: the shared port wait).
    std::function<bool(int port, double timeout_s)> wait_for_port;
    // The pauses of the service steps (default: the thread sleeps).
    std::function<void(std::chrono::milliseconds)> sleep;
    // Reads one environment variable (default: the process environment).
    std::function<std::optional<std::string>(const std::string&)> env;
};

}  // namespace orvane::install::routine::windows_os
