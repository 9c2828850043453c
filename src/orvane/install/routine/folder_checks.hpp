#pragma once
// Checks that stop an install before it touches folders that are not its own.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvane/platform/platform.hpp"

namespace orvane::install::routine {

// The names an install of `platform` itself puts into its program folder: a folder holding only these
// is an earlier run's, even without a manifest.
const std::vector<std::string>& own_program_entries(platform::Platform platform = {});

// The message for the first problem of the program or data folder, or none.
std::optional<std::string> folder_problem(const std::filesystem::path& install, const std::filesystem::path& data,
                                          platform::Platform platform = {});

// The message when the existing service unit, which runs `program` in `working_dir` (as the one finder
// reads it), runs a developer checkout outside `install`, or none.
std::optional<std::string> dev_install_problem(const std::optional<std::filesystem::path>& working_dir,
                                               const std::filesystem::path& program,
                                               const std::filesystem::path& install);

// Whether a configuration text was written by this installer (its first line is our header).
bool has_installer_header(const std::string& text);

}  // namespace orvane::install::routine
