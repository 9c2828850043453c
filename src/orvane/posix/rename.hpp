#pragma once
// A rename that never replaces what already stands at the new name.
#include <filesystem>

namespace orvane::posix {

// Renames `from` to `to` unless anything, a dangling link included, stands at `to` (then EEXIST). Linux
// asks renameat2 with RENAME_NOREPLACE, macOS renamex_np with RENAME_EXCL; where the file system offers
// neither, the plain rename follows a check that `to` is free. Failures throw std::system_error
// naming `from`.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvane::posix
