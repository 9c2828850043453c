#pragma once
// The installer's own program file, read for the copy an install keeps for 'orvane uninstall'. Never
// read by its path alone: whoever can change the folder that holds it could have put another file
// there (a link to a file only root may read, a script of their own) since the run began, and root would
// copy it into the program folder and later run it.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "orvane/posix/unique_fd.hpp"

namespace orvane::install::routine {

// Opens the installer file that `src` names, as open_installer_source does.
using OpenInstaller = std::function<posix::UniqueFd(const std::filesystem::path& src)>;

// Collaborators; an empty member means the real facility.
struct InstallerSourceDeps {
    // The single file this run was unpacked from, as its start-up program named it (onefile::program).
    std::function<std::optional<std::filesystem::path>()> single_file;
    // A new descriptor of that file, read from its start (onefile::reopen_program).
    std::function<posix::UniqueFd()> reopen_single_file;
    // The status of the running program (/proc/self/exe); false when it cannot be had.
    std::function<bool(struct stat&)> running;
};

// A descriptor, read from its start, of the installer `src`: the single file the start-up program checked
// and still holds open, when `src` names it; else `src` opened once without following a link at its
// name, and only when it is the running program itself (the same device and inode). Throws InstallError
// saying so when `src` is neither.
posix::UniqueFd open_installer_source(const std::filesystem::path& src, const InstallerSourceDeps& deps = {});

}  // namespace orvane::install::routine
