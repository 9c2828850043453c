#pragma once
// The Win32 call behind WinApi::file_signature. Windows builds only.
#if defined(_WIN32)
#include <string>

#include "orvane/platform/winapi.hpp"

namespace orvane::platform::win32 {

// WinVerifyTrust (generic Authenticode policy) and the signer's names.
FileSignature file_signature(const std::string& path);

}  // namespace orvane::platform::win32

#endif  // _WIN32
