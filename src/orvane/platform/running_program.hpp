#pragma once
// Where the running program file is, as the system tells it: on macOS the loader's answer
// (_NSGetExecutablePath, which may name a link or hold "." and ".." parts) resolved by realpath; on
// Linux the kernel's link /proc/self/exe; on Windows GetModuleFileNameW.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "orvane/platform/platform.hpp"

namespace orvane::platform {

// The system calls behind running_program; an empty member means the real call. Each gives none when
// the call fails.
struct RunningProgramCalls {
    // _NSGetExecutablePath; off macOS the call does not exist and gives none.
    std::function<std::optional<std::string>()> ns_get_executable_path;
    // realpath(3): every link and "." or ".." part resolved, relative to the current folder.
    std::function<std::optional<std::string>(const std::string& path)> real_path;
    // The target of the link /proc/self/exe.
    std::function<std::optional<std::string>()> proc_self_exe;
    // GetModuleFileNameW for the program itself; outside a Windows build it gives none.
    std::function<std::optional<std::string>()> module_file_name;
};

// The absolute path of the running program file with its links resolved, or none when the system
// gives no answer (no /proc, a loader answer that no longer resolves, a Windows system seen from another
// system's build).
std::optional<std::filesystem::path> running_program(Platform platform = {}, const RunningProgramCalls& calls = {});

}  // namespace orvane::platform
