#pragma once
// Whether this program runs under Wine: ntdll there exports wine_get_version, Windows' own does not. A
// test skips on a Wine limit only when this holds, so that on Windows the same outcome fails it.
#include <windows.h>

namespace orvane::test {

inline bool running_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace orvane::test
