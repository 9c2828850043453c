#pragma once
// The platform an operation is meant for. A platform name is "win32", "darwin" or anything else for
// Linux; every name is read by the one parser here, and an empty or absent name means the platform this
// build runs on. The implicit conversions let a name be passed wherever a Platform is taken.
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

enum class Os { linux_os, windows_os, macos_os };

class Platform {
public:
    // The running platform.
    Platform() noexcept;
    constexpr Platform(Os os) noexcept : os_(os) {}
    Platform(std::string_view name) noexcept;
    Platform(const char* name) noexcept : Platform(std::string_view(name ? name : "")) {}
    Platform(const std::string& name) noexcept : Platform(std::string_view(name)) {}
    Platform(const std::optional<std::string_view>& name) noexcept;
    Platform(std::nullopt_t) noexcept : Platform() {}

    constexpr Os os() const noexcept { return os_; }
    constexpr bool is_windows() const noexcept { return os_ == Os::windows_os; }
    constexpr bool is_macos() const noexcept { return os_ == Os::macos_os; }
    constexpr bool is_linux() const noexcept { return os_ == Os::linux_os; }
    // "win32", "darwin" or "linux".
    std::string_view name() const noexcept;

    friend constexpr bool operator==(Platform a, Platform b) noexcept { return a.os_ == b.os_; }

private:
    Os os_;
};

// The one parser: "win32" and "darwin" name Windows and macOS, an empty name the running platform,
// anything else Linux.
Platform parse_platform(std::string_view name) noexcept;

// The platform this build runs on.
Platform running_platform() noexcept;

}  // namespace orvane::platform
