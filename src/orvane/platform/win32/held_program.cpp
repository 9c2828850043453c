// The Win32 form of the held program file. Built only for Windows (MinGW-w64 here, tested under Wine).
#if defined(_WIN32)

#include <windows.h>
// After windows.h:
#include <psapi.h>

#include <mutex>
#include <system_error>

#include "orvane/platform/held_program.hpp"
#include "orvane/platform/win32/wide.hpp"

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

struct Held {
    std::mutex m;
    bool tried = false;
    HANDLE file = INVALID_HANDLE_VALUE;  // kept open for the whole run
    fs::path path;
    std::string why;
};

Held& state() {
    static Held held;
    return held;
}

// A Win32 call that fills a wide buffer and gives the length written, 0 on failure, the whole buffer when cut.
template <typename Call>
std::optional<std::wstring> wide_answer(Call call) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int tries = 0; tries < 8; ++tries) {
        const DWORD n = call(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size() - 1) return buffer.substr(0, n);
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

std::string last_error_text(const char* what) {
    return std::string(what) + " failed: " + std::system_category().message(static_cast<int>(::GetLastError()));
}

bool same_name(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// Opens the program's file and checks it is the image the system runs; the reason in `why` when not.
void hold(Held& h) {
    const auto name = wide_answer([](wchar_t* b, DWORD n) { return ::GetModuleFileNameW(nullptr, b, n); });
    if (!name) {
        h.why = last_error_text("GetModuleFileNameW");
        return;
    }
    // Read sharing alone: while this handle is open nobody can write, rename or delete the file.
    const HANDLE file = ::CreateFileW(name->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        h.why = last_error_text("opening the program's own file");
        return;
    }
    // The name may have been given to another file after the start: the file the handle holds must be the
    // one the system mapped as this program's image (a rename of the image shows in the mapped name).
    const auto mapped = wide_answer([](wchar_t* b, DWORD n) {
        return ::GetMappedFileNameW(::GetCurrentProcess(), ::GetModuleHandleW(nullptr), b, n);
    });
    const auto opened = wide_answer([file](wchar_t* b, DWORD n) {
        return ::GetFinalPathNameByHandleW(file, b, n, FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
    });
    if (!mapped || !opened) {
        h.why = last_error_text(!mapped ? "GetMappedFileNameW" : "GetFinalPathNameByHandleW") +
                ", so it cannot be told whether the program's file is the program that runs";
        ::CloseHandle(file);
        return;
    }
    // Windows names the image in the device form (\Device\HarddiskVolume2\...), Wine in the DOS-device
    // form (\??\Z:\...), which is the handle's DOS name (\\?\Z:\...) after their four-character prefixes.
    bool same = same_name(*mapped, *opened);
    if (!same && mapped->rfind(L"\\??\\", 0) == 0) {
        const auto dos = wide_answer([file](wchar_t* b, DWORD n) {
            return ::GetFinalPathNameByHandleW(file, b, n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        });
        same = dos && dos->rfind(L"\\\\?\\", 0) == 0 && same_name(mapped->substr(4), dos->substr(4));
    }
    if (!same) {
        h.why = "the file at the program's name is not the program that runs (it was replaced since the start: " +
                win32::utf8(*opened) + " is not " + win32::utf8(*mapped) + ")";
        ::CloseHandle(file);
        return;
    }
    h.file = file;
    h.path = fs::path(*name);
}

}  // namespace

void hold_running_program() noexcept {
    Held& h = state();
    std::lock_guard lock(h.m);
    if (h.tried) return;
    h.tried = true;
    try {
        hold(h);
    } catch (const std::exception& e) {
        h.why = e.what();
    } catch (...) {
        h.why = "unknown failure";
    }
}

std::optional<fs::path> held_program(std::string* why) {
    Held& h = state();
    std::lock_guard lock(h.m);
    if (h.file != INVALID_HANDLE_VALUE) return h.path;
    if (why) *why = h.tried ? h.why : "the program's own file was not opened at the start";
    return std::nullopt;
}

void copy_held_program(const fs::path& to) {
    Held& h = state();
    std::lock_guard lock(h.m);
    if (h.file == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(ERROR_INVALID_HANDLE), std::system_category(),
                                "no program file is held to copy to " + to.string());
    // A new, plain (so writable) file; a link planted at the name is an error, never written through.
    const HANDLE out = ::CreateFileW(to.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), to.string());
    const auto fail = [&](const std::string& what) {
        const DWORD err = ::GetLastError();
        ::CloseHandle(out);
        ::DeleteFileW(to.c_str());
        throw std::system_error(static_cast<int>(err), std::system_category(), what);
    };
    std::string buffer(1 << 20, '\0');
    ULONGLONG offset = 0;
    for (;;) {
        // From the start whatever the handle's position: each read names its offset.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!::ReadFile(h.file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &at)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            fail("reading the program's own file " + h.path.string());
        }
        if (got == 0) break;
        offset += got;
        for (DWORD done = 0; done < got;) {
            DWORD wrote = 0;
            if (!::WriteFile(out, buffer.data() + done, got - done, &wrote, nullptr)) fail(to.string());
            done += wrote;
        }
    }
    FILETIME written{};
    if (!::GetFileTime(h.file, nullptr, nullptr, &written) || !::SetFileTime(out, nullptr, nullptr, &written))
        fail("the modification time of " + to.string());
    if (!::FlushFileBuffers(out)) fail(to.string());
    if (!::CloseHandle(out)) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(to.c_str());
        throw std::system_error(static_cast<int>(err), std::system_category(), to.string());
    }
}

}  // namespace orvane::platform

#endif  // _WIN32
