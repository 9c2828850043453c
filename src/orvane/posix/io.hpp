#pragma once
// Whole writes and the one copy of a regular file's content, mode and times between open descriptors.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace orvane::posix {

// Writes all of `bytes`, restarting after interruptions; a failure throws filesystem_error "cannot write"
// naming `path`.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// The same at `offset`, leaving the file position alone.
void write_all_at(int fd, std::string_view bytes, off_t offset, const std::filesystem::path& path);

// Fills `buf` with `size` bytes read at `offset`, restarting after interruptions; false when the file ends
// first. A failure throws filesystem_error "cannot read" naming `path`.
bool read_all_at(int fd, void* buf, std::size_t size, off_t offset, const std::filesystem::path& path);

// Copies what is left of `in` into `out`. Failures throw filesystem_error: "cannot read" naming `from`,
// "cannot write" naming `to`.
void copy_content(int in, int out, const std::filesystem::path& from, const std::filesystem::path& to);

// The copy of a regular file: its content as copy_content does, then `mode` and the access and
// modification times of `times` set on `out` ("cannot set the mode of", "cannot set the times of").
void copy_regular(int in, int out, const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode,
                  const struct stat& times);

}  // namespace orvane::posix
