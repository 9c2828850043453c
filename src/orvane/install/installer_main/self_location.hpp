#pragma once
// Where the running installer lives, and whether it runs as the built program: the base folder that holds
// its own files (payload search, folders the leftover tidy-up must not touch) and the program file the
// backend keeps as the installed copy of the installer. None of these writes or logs anything.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::install::installer_main {

// Collaborators; an empty member means the real facility.
struct SelfLocationDeps {
    std::function<bool()> is_compiled;                          // the build flavour's answer
    std::function<std::filesystem::path()> program_file;        // the running program (build_flavor::executable_path)
    std::function<std::vector<std::string>()> default_program;  // the command that starts this installer again
};

// True when the installer runs as the built program (always, for this C++ program, unless a test says no).
bool is_compiled(const SelfLocationDeps& deps = {});

// The root folder of the installer's own files: the folder of the running program file, every link
// resolved; for the program where the build leaves it, the source tree's top folder. A program path that
// cannot be resolved throws std::filesystem::filesystem_error.
std::filesystem::path base_folder(const SelfLocationDeps& deps = {});

// The base folder of the built program, else none.
std::optional<std::filesystem::path> own_onefile_dir(const SelfLocationDeps& deps = {});

// The path of the running installer program when the command that starts it again is that program alone,
// else none.
std::optional<std::filesystem::path> installer_program(const SelfLocationDeps& deps = {});

}  // namespace orvane::install::installer_main
