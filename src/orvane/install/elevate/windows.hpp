#pragma once
// The Windows elevation prompt: the installer starts itself again through the shell's "runas" verb,
// waits for the elevated process and hands back its exit code.
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::install::elevate {

// The arguments as one Windows command-line text (CreateProcess rules).
std::string windows_command_line(const std::vector<std::string>& args);

namespace detail {

// Starts `exe` with `params` through the elevation prompt in the folder that holds `exe`, waits for it and
// gives its exit code. A declined prompt is "installer.elevate.uac_cancelled"; a failed start, wait or
// exit-code query is "installer.elevate.start_failed" with the Windows error number.
std::uint32_t shell_execute_runas(const std::string& exe, const std::string& params);

}  // namespace detail

}  // namespace orvane::install::elevate
