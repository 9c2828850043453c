#pragma once
// The construction options of the Windows backend. Every empty member takes the backend's default.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "orvane/install/routine/backend.hpp"
#include "orvane/platform/download.hpp"
#include "orvane/platform/winapi.hpp"

namespace orvane::install::routine::windows_os {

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
