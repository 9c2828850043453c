#pragma once
// Start-up messages of the launcher: one line each on standard error.
#include <cstdarg>
#include <cstdio>
#include <string>

namespace orvane::launcher {

// Room for one message; a longer one is cut to its first MESSAGE_BUFFER - 1 bytes.
inline constexpr std::size_t MESSAGE_BUFFER = 1024;

inline constexpr const char* MSG_CANNOT_START = "orvane-core: cannot start the runtime (%s): %s";
inline constexpr const char* MSG_NO_OWN_PATH = "orvane-core: cannot find its own path";
inline constexpr const char* MSG_PRELOADED_RUNTIME =
    "orvane-core: the runtime library %s was preloaded (LD_PRELOAD or /etc/ld.so.preload) in place of the one in "
    "%s; start orvane-core without preloading a runtime library";
inline constexpr const char* MSG_LINKED_RUNTIME =
    "orvane-core: the runtime library %s is a link to %s, a library from elsewhere, not the one shipped in %s; "
    "repair or reinstall to put the shipped file back";
inline constexpr const char* MSG_FOREIGN_RUNTIME =
    "orvane-core: the runtime library %s is a library from elsewhere, not the one shipped in %s; "
    "repair or reinstall to put the shipped file back";
inline constexpr const char* MSG_OUT_OF_MEMORY = "orvane-core: out of memory";
inline constexpr const char* MSG_UNKNOWN_ERROR = "unknown error";

// The message as it is printed, without its newline.
std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_message(const char* format, std::va_list args);

// Formats the message and writes it with a newline to `stream` (standard error by default).
void report(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace orvane::launcher
