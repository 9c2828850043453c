#include "orvane/install/elevate/windows.hpp"

#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/platform/runas.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/platform/winapi.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::elevate {

std::string windows_folder_of(const std::string& exe) {
    // A root keeps its separator: "C:" alone is the drive's current folder, "\\?\C:" the volume itself.
    const std::size_t root = platform::win_root_length(exe);
    const std::size_t sep = exe.find_last_of("\\/");
    if (sep == std::string::npos || sep < root) return exe.substr(0, root);
    return exe.substr(0, sep);
}

namespace detail {

namespace {

std::uint32_t system_start(const std::string& exe, const std::string& params, const std::string& folder) {
    try {
        // The exit code crosses the platform layer as an int; its 32 bits come back unchanged.
        return static_cast<std::uint32_t>(platform::system_winapi()->run_as_admin(exe, params, folder));
    } catch (const platform::Unavailable&) {
        // ERROR_NOT_SUPPORTED: this system has no elevation prompt.
        throw std::system_error(50, std::system_category(), "ShellExecuteExW");
    }
}

}  // namespace

std::uint32_t shell_execute_runas(const std::string& exe, const std::string& params, const RunasStart& start) {
    try {
        return (start ? start : RunasStart(system_start))(exe, params, windows_folder_of(exe));
    } catch (const std::system_error& e) {
        const auto code = static_cast<std::uint32_t>(e.code().value());
        if (code == platform::ERROR_RUNAS_CANCELLED) throw ElevationError(t("installer.elevate.uac_cancelled"));
        throw ElevationError(t("installer.elevate.start_failed", {{"error", code}}));
    }
}

}  // namespace detail

}  // namespace orvane::install::elevate
