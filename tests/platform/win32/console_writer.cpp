// Run under a terminal (Wine then gives the program a console): writes a line of UTF-8 text through the
// routed std::cout and through the log's echo writer, reads the console's screen back, and ends with 0 when
// the console holds the characters meant, whatever its code page; 1 when it does not, 77 when there is no
// console. The same bytes written as they are show what a console made of them before.
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "orvane/platform/console.hpp"
#include "orvane/platform/win32/wide.hpp"

namespace {

// The characters on the screen from `at` on, `count` of them.
std::wstring screen(HANDLE out, COORD at, DWORD count) {
    std::wstring text(count, L'\0');
    DWORD got = 0;
    if (!::ReadConsoleOutputCharacterW(out, text.data(), count, at, &got)) return L"?";
    text.resize(got);
    return text;
}

COORD cursor(HANDLE out) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(out, &info);
    return info.dwCursorPosition;
}

}  // namespace

int main() {
    using orvane::platform::StandardStream;
    using orvane::platform::StreamKind;
    if (orvane::platform::standard_stream_kind(StandardStream::output) != StreamKind::console) {
        std::fprintf(stderr, "no console here\n");
        return 77;
    }
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const std::string text =
        "C:\\Program Files\\\xD0\x9E\xD1\x80\xD0\xB2\xD0\xB5\xD0\xB9\xD0\xBD & J\xC3\xB6rg \xE2\x80\x99";
    const std::wstring meant = orvane::platform::win32::wide(text);
    const auto count = static_cast<DWORD>(meant.size());
    int failures = 0;
    auto check = [&](const char* how, COORD at, bool want_right) {
        const std::wstring shown = screen(out, at, count);
        const bool right = shown == meant;
        if (right != want_right) {
            std::fprintf(stderr, "%s: the console shows \"%s\" (code page %u)\n", how,
                         orvane::platform::win32::utf8(shown).c_str(), ::GetConsoleOutputCP());
            ++failures;
        }
    };

    // As before: the bytes alone, which a console of code page 437, 850 or 866 shows garbled.
    if (::GetConsoleOutputCP() != CP_UTF8) {
        COORD at = cursor(out);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputs("\r\n", stdout);
        std::fflush(stdout);
        check("the bytes as they are", at, false);
    }

    orvane::platform::route_standard_streams();
    COORD at = cursor(out);
    std::cout << text << std::endl;
    check("std::cout", at, true);

    at = cursor(out);
    orvane::platform::write_standard(StandardStream::output, text + "\n");
    check("write_standard", at, true);
    return failures == 0 ? 0 : 1;
}
