#pragma once
// Named opens for the flag sets the code base spells again and again. Each gives an invalid UniqueFd
// with errno set when the open fails.
#include <fcntl.h>

#include <filesystem>

#include "orvane/posix/unique_fd.hpp"

namespace orvane::posix {

// A folder, never through a link at its last component.
inline UniqueFd open_folder(const std::filesystem::path& path) noexcept {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The entry `name` of the open folder `dirfd`, when it is a folder and not a link.
inline UniqueFd open_folder_at(int dirfd, const char* name) noexcept {
    return UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A folder through links: for folders the caller chose (a parent, the current folder), not for entries
// someone else could have planted.
inline UniqueFd open_folder_following(const std::filesystem::path& path) noexcept {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A file for reading, never through a link at its last component.
inline UniqueFd open_read_no_follow(const std::filesystem::path& path) noexcept {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

// A new file with `mode`; fails when anything, a link included, already stands at `path`.
inline UniqueFd create_new(const std::filesystem::path& path, mode_t mode) noexcept {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

// The same below the open folder `dirfd`.
inline UniqueFd create_new_at(int dirfd, const char* name, mode_t mode) noexcept {
    return UniqueFd(::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

}  // namespace orvane::posix
