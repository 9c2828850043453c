// Takes the machine-wide lock named by its one argument, trying for up to 30 s (the test that starts it
// looks at the lock meanwhile), and holds it until it is killed; exit 3 when it was not taken. With
// "--mutex" first it makes a plain mutex at the name instead, as any account may, and holds that; with
// "--link NAME TARGET" a symbolic link object at the object manager's path NAME (for example
// "\\BaseNamedObjects\\Name") to TARGET, as an account with the global-objects right may.
#include <windows.h>
// After windows.h:
#include <winternl.h>

#include <string>

#include "orvane/platform/machine_lock.hpp"
#include "orvane/platform/win32/wide.hpp"

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"--mutex") {
        if (!::CreateMutexW(nullptr, FALSE, argv[2])) return 3;
        for (;;) ::Sleep(1000);
    }
    if (argc == 4 && std::wstring(argv[1]) == L"--link") {
        using CreateLink = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, UNICODE_STRING*);
        const auto create_link = reinterpret_cast<CreateLink>(
            reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtCreateSymbolicLinkObject")));
        if (!create_link) return 3;
        auto text = [](wchar_t* s) {
            const auto bytes = static_cast<USHORT>(std::wstring(s).size() * sizeof(wchar_t));
            return UNICODE_STRING{bytes, bytes, s};
        };
        UNICODE_STRING name = text(argv[2]), target = text(argv[3]);
        OBJECT_ATTRIBUTES attributes{};
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE link = nullptr;
        if (create_link(&link, STANDARD_RIGHTS_REQUIRED | 0x1, &attributes, &target) < 0) return 3;
        for (;;) ::Sleep(1000);
    }
    if (argc != 2) return 2;
    const std::string name = orvane::platform::win32::utf8(argv[1]);
    for (int tries = 0; tries < 3000; ++tries) {
        const auto held = orvane::platform::take_machine_lock(name);
        if (held.outcome == orvane::platform::MachineLockAttempt::Outcome::taken)
            for (;;) ::Sleep(1000);
        ::Sleep(10);
    }
    return 3;
}
