#pragma once
// The Windows elevation prompt: the installer starts itself again through the shell's "runas" verb,
// waits for the elevated process and hands back its exit code.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane::install::elevate {

// The folder that holds a Windows program path ("C:\" for a program in a drive's root).
std::string windows_folder_of(const std::string& exe);

// Starts a program through the elevation prompt in a folder and gives its exit code; throws
// std::system_error with the Windows error when the start, the wait or the exit-code query fails.
using RunasStart =
    std::function<std::uint32_t(const std::string& exe, const std::string& params, const std::string& folder)>;

namespace detail {

// Starts `exe` with `params` through the elevation prompt in the folder that holds `exe`, waits for it and
// gives its exit code. A declined prompt is "installer.elevate.uac_cancelled"; a failed start, wait or
// exit-code query is "installer.elevate.start_failed" with the Windows error number.
std::uint32_t shell_execute_runas(const std::string& exe, const std::string& params, const RunasStart& start = {});

}  // namespace detail

}  // namespace orvane::install::elevate
