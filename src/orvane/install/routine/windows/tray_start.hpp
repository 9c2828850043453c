#pragma once
// The PowerShell script with which the elevated installer starts the tray program in the desktop sessions
// of signed-in users: for each chosen account a temporary scheduled task runs the tray interactively as that
// account, is started, awaited briefly and removed. The script prints one line per account.
#include <string>
#include <string_view>

namespace orvane::install::routine::windows_os {

// Task Scheduler path of the temporary task.
inline constexpr std::string_view TRAY_START_TASK = "\\Orvane\\TrayStart";
// Result lines: "STARTED <account>", "FAILED <account>: <message>", "NOUSER".
inline constexpr std::string_view TRAY_STARTED = "STARTED ";
inline constexpr std::string_view TRAY_FAILED = "FAILED ";
inline constexpr std::string_view TRAY_NOUSER = "NOUSER";
// Last-run result of a task that has not run yet.
inline constexpr long TASK_NOT_YET_RUN = 267011;
inline constexpr int TRAY_POLLS = 20;
inline constexpr int TRAY_POLL_MS = 500;

// A PowerShell single-quoted literal of the text.
std::string ps_quote(std::string_view text);

// The script: the preferred user when signed in, with `all_users` every signed-in user too, else the
// console user, else the first signed-in user; each account once.
std::string tray_start_script(std::string_view exe, std::string_view workdir, std::string_view args,
                              std::string_view prefer_user = {}, bool all_users = false);

}  // namespace orvane::install::routine::windows_os
