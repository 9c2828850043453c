#pragma once
// The Linux system files as text: the service unit, the desktop entries, the command wrapper, and the
// polkit version test. Pure functions; every value is escaped for the syntax of the file it goes into,
// and a value that no escape can carry (a line break) is refused with ValueError.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// With `install_dir`, "orvane uninstall" names the program folder the wrapper belongs to, so an install in
// a folder of the person's choosing is the one removed; options given after the word still win.
std::string wrapper_script(const std::filesystem::path& app_exe, const std::optional<std::filesystem::path>& installer,
                           const std::optional<std::filesystem::path>& install_dir = std::nullopt);

// True when the version in polkit's version output is older than 0.106.
bool polkit_too_old(const std::optional<std::string>& version_output);

}  // namespace orvane::install::routine
