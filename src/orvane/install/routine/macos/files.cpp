/*
 * Creates and removes file system entries and sets folder modes for the install steps, throwing on
 * failure except in lexists and remove_entry_quietly.
 */
#include "orvane/install/routine/macos/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "orvane/posix/io.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/tree.hpp"
#include "orvane/posix/unique_fd.hpp"
#include "orvane/posix/errors.hpp"

namespace orvane::install::routine::macos_os {

namespace fs = std::filesystem;

void write_new_file(const fs::path& path, const std::string& bytes, mode_t mode) {
    posix::UniqueFd fd = posix::create_new(path, mode);
    if (!fd) posix::throw_errno(errno, "cannot create the file", path);
    posix::write_all(fd.get(), bytes, path);
    // The umask can cut the mode given at creation; fchmod sets it exactly.
    if (::fchmod(fd.get(), mode) != 0) posix::throw_errno(errno, "cannot set the mode of", path);
    // close can report a late write error, so it is checked; release() keeps the destructor from
    // closing the descriptor again.
    if (::close(fd.release()) != 0) posix::throw_errno(errno, "cannot write the file", path);
}

bool lexists(const fs::path& path) {
    struct stat st {};
    // Any lstat failure reads as absent, even when a parent folder cannot be searched.
    return ::lstat(path.c_str(), &st) == 0;
}

void remove_entry_quietly(const fs::path& path) noexcept {
    try {
        posix::remove_tree(path);
    } catch (...) {
        // Whatever cannot be removed stays.
    }
}

void remove_entry(const fs::path& path) {
    if (!posix::remove_tree(path, {.raise = true})) posix::throw_errno(ENOTEMPTY, "cannot remove", path);
}

void remove_file(const fs::path& path) {
    // Accepting ENOENT lets a repeated run pass; a folder at the path is an error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) posix::throw_errno(errno, "cannot remove", path);
}

void chmod_folder(const fs::path& path, mode_t mode) {
    posix::UniqueFd fd = posix::open_folder(path);
    if (!fd) posix::throw_errno(errno, "cannot open the folder", path);
    // The descriptor pins the folder that was opened, even if the path is replaced meanwhile.
    if (::fchmod(fd.get(), mode) != 0) posix::throw_errno(errno, "cannot set the mode of", path);
}

}  // namespace orvane::install::routine::macos_os
