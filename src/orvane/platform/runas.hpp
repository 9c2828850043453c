#pragma once
// A start through the Windows elevation prompt ("runas"): the shell starts the program with administrator
// rights after the person agreed, and the caller waits for it and reads its exit code. The order of the
// Win32 calls and the one close of the process handle are kept here, apart from the calls themselves,
// so that they hold for the real calls and for a recording stand-in alike.
#include <cstdint>
#include <memory>
#include <string>

namespace orvane::platform {

// ERROR_CANCELLED: the person declined the elevation prompt.
inline constexpr std::uint32_t ERROR_RUNAS_CANCELLED = 1223;

// The Win32 calls of the start, one by one. Texts are UTF-8.
class RunasCalls {
public:
    using Handle = void*;
    virtual ~RunasCalls() = default;

    // ShellExecuteExW with the verb "runas", SEE_MASK_NOCLOSEPROCESS, no owner window, SW_SHOWNORMAL and
    // `folder` as the working folder: the new process's handle, or null with the thread's last error in
    // `error`.
    virtual Handle shell_execute(const std::string& file, const std::string& params, const std::string& folder,
                                 std::uint32_t& error) = 0;
    // WaitForSingleObject without a time-out: true once the process has ended; false with the last error.
    virtual bool wait(Handle process, std::uint32_t& error) = 0;
    // GetExitCodeProcess: true with the code; false with the last error.
    virtual bool exit_code(Handle process, std::uint32_t& code, std::uint32_t& error) = 0;
    virtual void close(Handle process) = 0;
};

// Starts `file` with the command-line text `params` in `folder` through the elevation prompt, waits for it
// and gives its exit code (all 32 bits). A failed start, wait or exit-code query throws std::system_error
// with the Windows error in the system category (ERROR_RUNAS_CANCELLED for a declined prompt). Once the
// start succeeded the process handle is closed exactly once, also when a later call fails or throws.
std::uint32_t run_as_admin(RunasCalls& calls, const std::string& file, const std::string& params,
                           const std::string& folder);

// The real calls on Windows; null elsewhere.
std::unique_ptr<RunasCalls> system_runas_calls();

}  // namespace orvane::platform
