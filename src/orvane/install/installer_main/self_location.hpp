#pragma once
// Where the running installer lives, and whether it runs as the built program.
#include <filesystem>
#include <optional>

namespace orvane::install::installer_main {

// True when the installer runs as the built program (always, for this C++ program, unless a test says no).
bool is_compiled();

// The root folder of the installer's own files, links resolved: the folder that holds the program file;
// for the program as the build leaves it in its build folder, the source tree's top folder.
std::filesystem::path base_folder();

// The base folder of the built program, else none.
std::optional<std::filesystem::path> own_onefile_dir();

// The path of the running installer program when it runs as a single program, else none.
std::optional<std::filesystem::path> installer_program();

}  // namespace orvane::install::installer_main
