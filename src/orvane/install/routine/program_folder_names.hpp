#pragma once
// What an install keeps in its program folder, by name, as every platform has it: the names each
// backend's list (linux/program_folder_names.hpp for Linux) and uninstall derive theirs from.
#include <string>
#include <vector>

#include "orvane/install/routine/tree.hpp"

namespace orvane::install::routine {

// The names the program tree `app` takes in its folder: itself, the two folders a swap keeps aside and
// the marker of a copy under way.
inline std::vector<std::string> app_tree_names(const std::string& app = "app") {
    return {app, aside_name(app), aside_name(aside_name(app)), copying_name(app)};
}

}  // namespace orvane::install::routine
