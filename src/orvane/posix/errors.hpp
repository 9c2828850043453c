#pragma once
// The one way to turn an errno value into an exception.
#include <filesystem>
#include <string>

namespace orvane::posix {

// std::system_error with the generic category; what() is "<what>: <the error's text>".
[[noreturn]] void throw_errno(int err, const std::string& what);

// std::filesystem::filesystem_error naming the path the failed call was about.
[[noreturn]] void throw_errno(int err, const std::string& what, const std::filesystem::path& path);

}  // namespace orvane::posix
