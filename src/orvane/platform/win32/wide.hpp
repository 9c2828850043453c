/*
 * Converts between UTF-8 and UTF-16 and throws Win32 error codes as std::system_error. Both
 * conversions call the API twice, once for the length and once to fill a string of that size. wide
 * throws on invalid UTF-8, while utf8 sets no such flag and lets the system replace unpaired
 * surrogates.
 */
#pragma once
// UTF-8 and UTF-16 conversions and the Win32 error of the Windows implementations. Windows builds only.
#if defined(_WIN32)
#include <windows.h>

#include <string>
#include <system_error>

namespace orvane::platform::win32 {

inline std::wstring wide(const std::string& s) {
    // The API treats a length of 0 as an error, so empty text is answered first.
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "UTF-8 text");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

inline std::string utf8(const wchar_t* s, std::size_t len) {
    if (len == 0) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
    return out;
}

inline std::string utf8(const std::wstring& s) { return utf8(s.data(), s.size()); }

[[noreturn]] inline void fail(DWORD err, const char* what) {
    throw std::system_error(static_cast<int>(err), std::system_category(), what);
}

}  // namespace orvane::platform::win32

#endif  // _WIN32
