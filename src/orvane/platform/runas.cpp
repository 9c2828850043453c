/*
 * Runs a program through the elevation prompt in a fixed order: start, wait, read the exit code.
 * The calls go through RunasCalls, and each failure becomes a system_error naming the Win32 call.
 */
#include "orvane/platform/runas.hpp"

#include <system_error>

namespace orvane::platform {

namespace {

// Closes the handle when the scope is left, by a return or by an exception.
class HandleCloser {
public:
    // Copying is deleted below, since a copy would close the same handle a second time.
    HandleCloser(RunasCalls& calls, RunasCalls::Handle h) : calls_(calls), h_(h) {}
    ~HandleCloser() { calls_.close(h_); }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

private:
    RunasCalls& calls_;
    RunasCalls::Handle h_;
};

[[noreturn]] void fail(std::uint32_t error, const char* call) {
    throw std::system_error(static_cast<int>(error), std::system_category(), call);
}

}  // namespace

std::uint32_t run_as_admin(RunasCalls& calls, const std::string& file, const std::string& params,
                           const std::string& folder) {
    std::uint32_t error = 0;
    RunasCalls::Handle process = calls.shell_execute(file, params, folder, error);
    if (!process) fail(error, "ShellExecuteExW");
    // Set up after the null check, so a failed start closes nothing, and before the wait, so a
    // failed wait still closes the handle.
    HandleCloser closer(calls, process);
    if (!calls.wait(process, error)) fail(error, "WaitForSingleObject");
    std::uint32_t code = 0;
    if (!calls.exit_code(process, code, error)) fail(error, "GetExitCodeProcess");
    return code;
}

#if !defined(_WIN32)
std::unique_ptr<RunasCalls> system_runas_calls() { return nullptr; }
#endif

}  // namespace orvane::platform
