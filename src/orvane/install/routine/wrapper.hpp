#pragma once
// The command wrapper "orvane" that a Linux or macOS install puts on the search path: it runs the installed
// program, and "orvane uninstall" runs the kept installer. A pure text builder; a path with a line break is
// refused with ValueError.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace orvane::install::routine {

// With `install_dir`, "orvane uninstall" names the program folder the wrapper belongs to, so an install in
// a folder of the person's choosing is the one removed; options given after the word still win.
//
// With `owner` (root: 0), the script starts the kept installer, and root's command the installed program,
// only when nobody but root and `owner` could have changed it: every folder the lookup of its path enters,
// each link on the way and the program itself must be there, be theirs and be writable by nobody else (a
// sticky folder aside), as the kept installer judges itself at its start. Otherwise it names the part, its
// owner and what mends it, and exits with 2. The walk holds each folder it judged (as its working folder)
// and the program is started through the descriptor it judged, so nothing swapped in after the check runs.
// Without `owner` (macOS, whose /Applications the admin group may write to) it starts them unjudged.
std::string wrapper_script(const std::filesystem::path& app_exe, const std::optional<std::filesystem::path>& installer,
                           const std::optional<std::filesystem::path>& install_dir = std::nullopt,
                           std::optional<uid_t> owner = 0);

}  // namespace orvane::install::routine
