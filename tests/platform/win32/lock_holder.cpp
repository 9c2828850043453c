// Takes the machine-wide lock named by its one argument, trying for up to 30 s (the test that starts it
// looks at the lock meanwhile), and holds it until it is killed; exit 3 when it was not taken. With
// "--mutex" first it makes a plain mutex at the name instead, as any account may, and holds that.
#include <windows.h>

#include <string>

#include "orvane/platform/machine_lock.hpp"
#include "orvane/platform/win32/wide.hpp"

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"--mutex") {
        if (!::CreateMutexW(nullptr, FALSE, argv[2])) return 3;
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
