// The child of the Windows process tests. Without a command word it prints every argument it received
// between "[" and "]", one per line, so the parent can see exactly how its command line was split.
//   argv_echo exit N          ends with exit code N
//   argv_echo streams         writes "out" to standard output and "err" to standard error
//   argv_echo env NAME        prints the variable's value, or "<unset>"
//   argv_echo sleep MS        sleeps that long, then ends with 0
//   argv_echo oem TEXT        writes TEXT in the OEM code page, as console programs do on a pipe
//   argv_echo utf8 TEXT       writes TEXT as UTF-8, as a PowerShell script does once it set its console
//                             output encoding to UTF-8
//   argv_echo to FILE ...     does what the rest asks with standard output going into FILE, for a start
//                             whose output nobody captures (the runas start) or bytes that must not be
//                             decoded on the way
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void print_in(UINT page, FILE* f, const std::wstring& w) {
    int n = ::WideCharToMultiByte(page, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(page, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    std::fwrite(s.data(), 1, s.size(), f);
}

void print_utf8(FILE* f, const std::wstring& w) { print_in(CP_UTF8, f, w); }

int run(int argc, wchar_t** argv) {
    if (argc > 2 && std::wstring(argv[1]) == L"to") {
        if (_wfreopen(argv[2], L"wb", stdout) == nullptr) return 9;
        argv[2] = argv[0];
        return run(argc - 2, argv + 2);
    }
    const std::wstring word = argc > 1 ? argv[1] : L"";
    if (word == L"exit" && argc > 2) return _wtoi(argv[2]);
    if (word == L"streams") {
        // Text mode: each "\n" reaches the pipe as "\r\n".
        std::fputs("out\n", stdout);
        std::fputs("err\n", stderr);
        return 0;
    }
    if (word == L"env" && argc > 2) {
        const wchar_t* v = _wgetenv(argv[2]);
        print_utf8(stdout, v ? std::wstring(v) : std::wstring(L"<unset>"));
        return 0;
    }
    if (word == L"sleep" && argc > 2) {
        ::Sleep(static_cast<DWORD>(_wtoi(argv[2])));
        return 0;
    }
    if (word == L"oem" && argc > 2) {
        print_in(::GetOEMCP(), stdout, argv[2]);
        return 0;
    }
    if (word == L"utf8" && argc > 2) {
        print_utf8(stdout, argv[2]);
        return 0;
    }
    for (int i = 1; i < argc; ++i) print_utf8(stdout, L"[" + std::wstring(argv[i]) + L"]\n");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) { return run(argc, argv); }
