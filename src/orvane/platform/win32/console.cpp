// The Win32 side of the standard streams: what reads them, and UTF-16 to a console. Built only for
// Windows (MinGW-w64 here, tested under Wine).
#if defined(_WIN32)

#include <windows.h>
// After windows.h:
#include <io.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "orvane/platform/console.hpp"

namespace orvane::platform {

namespace {

// The handle the C run-time writes the stream to, so that the kind and the bytes always agree.
HANDLE handle_of(StandardStream stream) {
    std::FILE* f = stream == StandardStream::output ? stdout : stderr;
    const int fd = ::_fileno(f);
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

}  // namespace

StreamKind standard_stream_kind(StandardStream stream) {
    const HANDLE h = handle_of(stream);
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode) ? StreamKind::console
                                                                                   : StreamKind::bytes;
}

bool detail::write_to_console(StandardStream stream, std::string_view text) {
    // Whatever the C stream still holds goes first.
    std::fflush(stream == StandardStream::output ? stdout : stderr);
    const HANDLE h = handle_of(stream);
    // Invalid bytes become U+FFFD rather than failing the whole line.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    // In pieces: older consoles refuse one write of much more than 32 K characters. A piece never ends
    // inside a surrogate pair.
    std::size_t at = 0;
    while (at < wide.size()) {
        std::size_t count = std::min<std::size_t>(wide.size() - at, 8192);
        if (at + count < wide.size() && IS_HIGH_SURROGATE(wide[at + count - 1])) --count;
        DWORD written = 0;
        if (!::WriteConsoleW(h, wide.data() + at, static_cast<DWORD>(count), &written, nullptr) || written == 0)
            return false;
        at += written;
    }
    return true;
}

}  // namespace orvane::platform

#endif  // _WIN32
