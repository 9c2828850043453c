#pragma once
// The one install of a machine, wherever it lives. The service unit, the account and the system files have
// fixed names, so the install they belong to is the one the unit runs from: its program folder is the
// folder above the unit's working folder "app", and the install manifest there names its data folder.
#include <filesystem>
#include <optional>
#include <string>

#include "orvane/install/routine/run_context.hpp"

namespace orvane::install::routine {

// The program folder the unit file runs from: the parent of its working folder when that folder is named
// "app". None when the unit is absent or unreadable, or runs from somewhere else (a developer checkout).
std::optional<std::filesystem::path> unit_program_dir(const std::filesystem::path& unit);

// The install the unit runs from, when its program folder holds an install manifest: that folder and the
// data folder the manifest records (`default_data` when it records none).
std::optional<Folders> unit_install(const std::filesystem::path& unit, const std::filesystem::path& default_data);

// Whether two program folders are one: compared resolved, so a link or a trailing separator makes no
// other folder.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The refusal of an install, upgrade or repair of `install` while the unit runs the install in another
// folder ("installer.routine.installed_elsewhere"), or none.
std::optional<std::string> installed_elsewhere_problem(const std::filesystem::path& unit,
                                                       const std::filesystem::path& install,
                                                       const std::filesystem::path& default_data);

}  // namespace orvane::install::routine
