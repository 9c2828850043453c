// The Win32 calls of a start through the elevation prompt.
#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "orvane/platform/runas.hpp"

namespace orvane::platform {

namespace {

// False (with the last error) for text that is not UTF-8.
bool wide(const std::string& s, std::wstring& out, std::uint32_t& error) {
    out.clear();
    if (s.empty()) return true;
    const int len = static_cast<int>(s.size());
    int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, nullptr, 0);
    if (n <= 0) {
        error = ::GetLastError();
        return false;
    }
    out.assign(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, out.data(), n);
    return true;
}

class Win32RunasCalls : public RunasCalls {
public:
    Handle shell_execute(const std::string& file, const std::string& params, const std::string& folder,
                         std::uint32_t& error) override {
        std::wstring w_file, w_params, w_folder;
        if (!wide(file, w_file, error) || !wide(params, w_params, error) || !wide(folder, w_folder, error))
            return nullptr;
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.hwnd = nullptr;
        info.lpVerb = L"runas";
        info.lpFile = w_file.c_str();
        info.lpParameters = w_params.c_str();
        // No folder: the shell's own choice, not an empty path.
        info.lpDirectory = w_folder.empty() ? nullptr : w_folder.c_str();
        info.nShow = SW_SHOWNORMAL;
        if (!::ShellExecuteExW(&info)) {
            error = ::GetLastError();
            return nullptr;
        }
        if (!info.hProcess) {
            // The shell handed the start on without a process of its own to wait for.
            error = ERROR_INVALID_HANDLE;
            return nullptr;
        }
        return info.hProcess;
    }
    bool wait(Handle process, std::uint32_t& error) override {
        if (::WaitForSingleObject(static_cast<HANDLE>(process), INFINITE) == WAIT_OBJECT_0) return true;
        error = ::GetLastError();
        return false;
    }
    bool exit_code(Handle process, std::uint32_t& code, std::uint32_t& error) override {
        DWORD c = 0;
        if (!::GetExitCodeProcess(static_cast<HANDLE>(process), &c)) {
            error = ::GetLastError();
            return false;
        }
        code = c;
        return true;
    }
    void close(Handle process) override { ::CloseHandle(static_cast<HANDLE>(process)); }
};

}  // namespace

std::unique_ptr<RunasCalls> system_runas_calls() { return std::make_unique<Win32RunasCalls>(); }

}  // namespace orvane::platform
#endif
