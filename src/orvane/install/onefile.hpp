#pragma once
// The single-file release: its start-up program unpacks the installer into a private folder and names
// the single file it started from in ORVANE_ONEFILE_PROGRAM. That file, not the unpacked program, is what
// an elevated re-run starts and what an install keeps for uninstalling.
#include <filesystem>
#include <optional>

namespace orvane::install::onefile {

// The variable through which the start-up program names the single file.
inline constexpr const char* PROGRAM_ENV = "ORVANE_ONEFILE_PROGRAM";

// Takes the single file's path from the environment (an absolute path to a regular file, else nothing)
// and removes the variable, so that no child inherits it. Call once at start, before any thread runs.
void adopt_environment();

// The single file this run was unpacked from, when adopt_environment found one.
std::optional<std::filesystem::path> program();

}  // namespace orvane::install::onefile
