#pragma once
// Removes the payload staging folders that killed installer runs left in the temporary folder, when no
// running process uses them and a trusted account owns them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/log.hpp"

namespace orvane::install::leftovers {

namespace fs = std::filesystem;

// Collaborators; empty members mean the real facility.
struct LeftoverDeps {
    std::function<std::vector<fs::path>()> scan_folders;  // where stale folders are looked for
    std::function<std::vector<fs::path>()> open_paths;    // what running processes hold (cwd, exe, files)
    std::function<unsigned()> euid;
};

// Whether a folder name has the payload staging form "orvane-payload-" and 8 of [a-z0-9_].
bool is_staging_name(const std::string& name);

// Finds and removes stale setup folders; gives the folders removed. A folder that is, or holds, one of
// `protect` is left with the reason "this setup run uses it". `reference` lists the names a single-file
// installer's own unpack folder holds (none here: this build unpacks no such folder). On macOS: nothing.
std::vector<fs::path> clean_system(routine::Log& log, routine::Backend& backend,
                                   const std::vector<fs::path>& protect = {},
                                   const std::optional<std::vector<std::string>>& reference = std::nullopt,
                                   const LeftoverDeps& deps = {});

}  // namespace orvane::install::leftovers
