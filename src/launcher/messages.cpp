#include "messages.hpp"

namespace orvane::launcher {

std::string vformat_message(const char* format, std::va_list args) {
    // A fixed buffer: this also runs when memory is short.
    char buffer[MESSAGE_BUFFER];
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) buffer[0] = '\0';
    return std::string(buffer);
}

std::string format_message(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = vformat_message(format, args);
    va_end(args);
    return text;
}

void report(std::FILE* stream, const char* format, ...) {
    char buffer[MESSAGE_BUFFER];
    std::va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) buffer[0] = '\0';
    // A closed standard error stream is no reason to fail: the exit status still tells.
    std::fputs(buffer, stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace orvane::launcher
