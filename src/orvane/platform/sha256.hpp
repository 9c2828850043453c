#pragma once
// The SHA-256 of bytes: OpenSSL's on Linux and macOS, the system's own BCrypt hash on Windows
// (win32/sha256.cpp), so a Windows build needs no OpenSSL for the one digest it checks.
#include <string>
#include <string_view>

namespace orvane::platform {

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace orvane::platform
