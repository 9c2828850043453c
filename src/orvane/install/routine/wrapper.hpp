#pragma once
// The command wrapper "orvane" that a Linux or macOS install puts on the search path: it runs the installed
// program, and "orvane uninstall" runs the kept installer. A pure text builder; a path with a line break is
// refused with ValueError.
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::install::routine {

// With `install_dir`, "orvane uninstall" names the program folder the wrapper belongs to, so an install in
// a folder of the person's choosing is the one removed; options given after the word still win.
std::string wrapper_script(const std::filesystem::path& app_exe, const std::optional<std::filesystem::path>& installer,
                           const std::optional<std::filesystem::path>& install_dir = std::nullopt);

}  // namespace orvane::install::routine
