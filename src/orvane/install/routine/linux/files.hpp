#pragma once
// File-system helpers of the Linux steps: descriptors that close themselves, writes through descriptors
// opened without following links, and a file copy that lands at its target in one rename.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "orvane/posix/unique_fd.hpp"

namespace orvane::install::routine::linux_files {

namespace fs = std::filesystem;

using Fd = orvane::posix::UniqueFd;

// Sets the mode of a folder through a descriptor opened without following a link.
void chmod_dir(const fs::path& dir, mode_t mode);

// Copies a file beside the target under a private name, with `mode` and the source's times, and renames
// it over the target, so neither a link nor a half-written copy ever stands at the target.
void replace_copy(const fs::path& src, const fs::path& target, mode_t mode);

}  // namespace orvane::install::routine::linux_files
