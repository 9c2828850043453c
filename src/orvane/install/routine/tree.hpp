#pragma once
// Putting a fresh copy of the program tree into place: copy, clean, and swap with the old folder kept aside.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/errors.hpp"

#include "orvane/platform/platform.hpp"

namespace orvane::install::routine {

// The core program inside a payload folder ("orvane-core", ".exe" appended for Windows). Touches no file.
std::filesystem::path payload_exe(const std::filesystem::path& payload, platform::Platform platform = {});

// A copy that failed for some entries. what() is short enough for one console line and a window: the
// cause, a few entries and the count; entries() lists every failed entry for the log.
class CopyError : public OSError {
public:
    CopyError(int err, std::string message, std::vector<std::string> entries)
        : OSError(err, std::move(message)), entries_(std::move(entries)) {}
    // One text per failed entry: "source -> destination (reason)".
    const std::vector<std::string>& entries() const noexcept { return entries_; }

private:
    std::vector<std::string> entries_;
};

// Copies the tree at `src` to `dest` (which must not exist): links stay links with the same target text and
// are never followed, files keep contents, permission bits and times, folders their bits and times. Every
// entry that fails is collected; the copy then fails with one CopyError for them all.
void copy_tree(const std::filesystem::path& src, const std::filesystem::path& dest);

namespace detail {
// Whether `target` is `base` or lies below it, component by component.
bool _inside(const std::string& base, const std::string& target);
}  // namespace detail

// The path a link chain leads to, resolved as far as it exists (like realpath with a missing tail allowed).
std::filesystem::path resolve_tolerant(const std::filesystem::path& path);

// Removes links that lead out of `root`, and anything that is neither a file nor a folder, reporting each
// through `warn`; with `chmod` clears set-id, group-write and other-write bits.
void secure_tree(const std::filesystem::path& root, const std::function<void(const std::string&)>& warn,
                 bool chmod = true);

using CopyFn = std::function<void(const std::filesystem::path& src, const std::filesystem::path& dest)>;

// The file a finished copy leaves last at the top of its tree: a tree without it was cut short (a killed
// run), and is never taken for a working program.
inline constexpr std::string_view COMPLETE_MARKER = ".orvane-copy-complete";
// Whether the folder holds a finished copy.
bool tree_complete(const std::filesystem::path& dir);
// Leaves the marker in `dir`, once everything else of the copy is in place.
void mark_complete(const std::filesystem::path& dir);

// Replaces `dest` by a copy of `src`: the old folder waits at "<dest>.old" until the copy is complete and
// comes back when it fails; with `keep_old` it stays there for the caller. A finished copy is marked last.
// A leftover "<dest>.old" of an earlier run is removed only when `dest` holds a finished copy; otherwise
// it is the last good program and plays the old folder (the cut-short `dest` goes).
void swap_dir(const std::filesystem::path& src, const std::filesystem::path& dest, const CopyFn& copy = copy_tree,
              bool keep_old = false);

}  // namespace orvane::install::routine
