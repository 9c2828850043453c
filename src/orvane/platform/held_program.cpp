// The stand-in off Windows: nothing is held, and a copy is refused.
#if !defined(_WIN32)

#include "orvane/platform/held_program.hpp"

#include <system_error>

namespace orvane::platform {

void hold_running_program() noexcept {}

std::optional<std::filesystem::path> held_program(std::string* why) {
    if (why) *why = "the running program's file is held only on Windows";
    return std::nullopt;
}

void copy_held_program(const std::filesystem::path& to) {
    throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                            "copying the held program file to " + to.string());
}

}  // namespace orvane::platform

#endif  // !_WIN32
