#pragma once
// The Linux system files as text: the service unit, the desktop entries and the polkit version test
// (the command wrapper, which macOS shares, is in routine/wrapper). Pure functions; every value is escaped for the syntax of the file it goes into,
// and a value that no escape can carry (a line break) is refused with ValueError.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/install/routine/wrapper.hpp"

namespace orvane::install::routine {

// The runtime switch that makes the service program's standard output and error unbuffered.
inline constexpr std::string_view UNBUFFERED_ENV = "PYTHONUNBUFFERED";

std::string unit_text(const std::filesystem::path& app_dir, const std::filesystem::path& data_dir);

namespace detail {
// One argument of a desktop entry's Exec line.
std::string _quote_exec(const std::filesystem::path& path);
}  // namespace detail

// With `install_dir`, the uninstall commands name the program folder of the install they belong to.
std::string desktop_entry(const std::filesystem::path& app_exe, bool autostart,
                          const std::optional<std::filesystem::path>& uninstaller = std::nullopt,
                          const std::optional<std::filesystem::path>& install_dir = std::nullopt);

std::string uninstall_desktop_entry(const std::filesystem::path& installer,
                                    const std::optional<std::filesystem::path>& install_dir = std::nullopt);

// True when the version in polkit's version output is older than 0.106.
bool polkit_too_old(const std::optional<std::string>& version_output);

}  // namespace orvane::install::routine
