#pragma once
// Checks that stop an install before it touches folders that are not its own.
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::install::routine {

// The message for the first problem of the program or data folder, or none.
std::optional<std::string> folder_problem(const std::filesystem::path& install, const std::filesystem::path& data);

// The message when the existing service unit runs a developer checkout outside `install`, or none.
std::optional<std::string> dev_install_problem(const std::filesystem::path& unit, const std::filesystem::path& install);

// Whether a configuration text was written by this installer (its first line is our header).
bool has_installer_header(const std::string& text);

}  // namespace orvane::install::routine
