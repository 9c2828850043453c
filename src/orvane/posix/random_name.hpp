#pragma once
// Random names for new files and folders. Plain C++ with no system calls, so the Windows code uses it too.
#include <string>
#include <string_view>

namespace orvane::posix {

// The letters mkdtemp uses.
inline constexpr std::string_view MIXED_CASE_NAME_CHARS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Lower-case letters, digits and "_": names that stay distinct on file systems that ignore case, and the
// form the leftover cleanup recognises for staging folders.
inline constexpr std::string_view LOWER_CASE_NAME_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789_";

// `prefix` followed by `length` characters drawn at random from `alphabet`.
std::string random_name(const std::string& prefix, int length = 6, std::string_view alphabet = MIXED_CASE_NAME_CHARS);

}  // namespace orvane::posix
