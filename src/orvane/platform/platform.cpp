/*
 * Turns platform names into one of three Os values and back. Constructors given a name go through
 * parse_platform, which builds its results from Os values alone; building them from names there
 * would recurse without end.
 */
#include "orvane/platform/platform.hpp"

namespace orvane::platform {

namespace {

constexpr Os running_os() noexcept {
#if defined(_WIN32)
    return Os::windows_os;
#elif defined(__APPLE__)
    return Os::macos_os;
#else
    return Os::linux_os;
#endif
}

}  // namespace

Platform::Platform() noexcept : os_(running_os()) {}

Platform::Platform(std::string_view name) noexcept : os_(parse_platform(name).os()) {}

Platform::Platform(const std::optional<std::string_view>& name) noexcept
    : os_(name ? parse_platform(*name).os() : running_os()) {}

std::string_view Platform::name() const noexcept {
    switch (os_) {
        case Os::windows_os:
            return "win32";
        case Os::macos_os:
            return "darwin";
        case Os::linux_os:
            break;
    }
    // Parsing and naming do not always round-trip: "freebsd" is read as Linux and comes back as
    // "linux".
    return "linux";
}

Platform parse_platform(std::string_view name) noexcept {
    if (name.empty()) return Platform(running_os());
    if (name == "win32") return Platform(Os::windows_os);
    if (name == "darwin") return Platform(Os::macos_os);
    return Platform(Os::linux_os);
}

Platform running_platform() noexcept { return Platform(running_os()); }

}  // namespace orvane::platform
