#pragma once
// File primitives of the macOS steps: new files created exclusively without following links, and
// entries removed without ever following a link.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace orvane::install::routine::macos_os {

// Creates the file (it must not exist; a link in its place counts as existing) with exactly `mode`.
void write_new_file(const std::filesystem::path& path, const std::string& bytes, mode_t mode);

// Whether anything, a dangling link included, stands at the path.
bool lexists(const std::filesystem::path& path);

// Removes whatever stands at the path: a link or file is unlinked, a folder is removed as a tree that
// is walked without following links. Errors are ignored.
void remove_entry_quietly(const std::filesystem::path& path) noexcept;

// The same, but an entry that is still there afterwards fails with a filesystem_error.
void remove_entry(const std::filesystem::path& path);

// Deletes one file or link; a missing one is success, other errors fail.
void remove_file(const std::filesystem::path& path);

// Sets the mode of a folder through a descriptor opened without following links.
void chmod_folder(const std::filesystem::path& path, mode_t mode);

}  // namespace orvane::install::routine::macos_os
