#pragma once
// Putting a fresh copy of the program tree into place: copy, clean, and swap with the old folder kept aside.
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The name a swap gives the replaced tree until the new copy is complete: the name with ".old" added.
std::string aside_name(std::string_view name);
// The folder a swap keeps the replaced tree in, beside `dest`: "<dest>.old".
std::filesystem::path aside_dir(const std::filesystem::path& dest);
// Where a swap keeps a leftover aside folder it cannot judge while the tree it replaces waits in
// aside_dir: the aside folder of the aside folder.
std::filesystem::path older_aside_dir(const std::filesystem::path& dest);
// The file beside `dest` that stands while a swap copies into it: "<dest>.copying". A swap leaves it only
// once the tree that stood in `dest` waits aside with its record, so a tree that stands with it, without
// the completion marker, and beside no aside nobody recorded was begun by a run that did not finish.
std::filesystem::path copying_marker(const std::filesystem::path& dest);
std::string copying_name(std::string_view name);
// Whether `dest` is a copy a run began and did not finish.
bool tree_cut_short(const std::filesystem::path& dest);
// Leaves the copying marker of `dest` (an undo that puts a cut-short tree back leaves it too).
void mark_copying(const std::filesystem::path& dest);

// The record a swap leaves in the tree it moved aside, so a later run knows that tree stood in `dest`;
// it is taken out again when the tree goes back.
inline constexpr std::string_view MOVED_ASIDE_MARKER = ".orvane-moved-aside";

// What a leftover aside folder of `dest` is, judged before a swap.
enum class Leftover {
    none,      // no aside folder
    stale,     // dest holds a finished copy: the aside is an earlier program and may go
    program,   // the aside carries a swap's record (or the finished marker of the version before), or dest
               // is missing: the aside is the program that ran
    unjudged,  // an aside no swap recorded beside an unfinished dest that holds the core program, or beside
               // one that does not when neither does (trees of earlier versions carry no marker): dest
               // counts as what ran, and both are kept
};
Leftover judge_leftover(const std::filesystem::path& dest);
// Whether the tree holds the core program (payload_exe); one without it never ran.
bool has_launcher(const std::filesystem::path& tree);
// Whether `dest` is a folder that is no program: unmarked as finished and without the core program.
bool never_ran(const std::filesystem::path& dest);
// Whether `dest` and its aside are both unmarked earlier-version trees with the core program, so that
// which of them ran cannot be told: a swap and its undo keep both.
bool ran_unknown(const std::filesystem::path& dest);

// What a swap or a restore changes on disk, seen and made through seams; empty members mean the real thing.
struct TreeDeps {
    // Told after each change (a rename, a marker written or removed, a tree removed), naming it.
    std::function<void(const std::string& change)> changed;
    // Removes a whole tree without following links; false when something of it stayed.
    std::function<bool(const std::filesystem::path&)> remove_tree;
};

// Puts the tree a swap moved aside back at `dest` (whatever stands there goes), and a leftover kept at
// older_aside_dir back at aside_dir. False when the aside folder holds no tree a swap moved there.
bool restore_aside(const std::filesystem::path& dest, const TreeDeps& deps = {});

// Removes a tree a swap copied where none stood before (an undo of a fresh install): marked as a copy cut
// short first, so that a removal stopped halfway leaves nothing taken for a program.
void remove_copy(const std::filesystem::path& dest, const TreeDeps& deps = {});

// The identity of the folder at `path` (it stays the same through renames), or none when no folder is there.
std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_identity(const std::filesystem::path& path);

// Replaces `dest` by a copy of `src`: the old folder waits at aside_dir, recorded, until the copy is
// complete and comes back when it fails; with `keep_old` it stays there for the caller (who removes
// older_aside_dir with it). The copying marker goes up once the old folder is aside, and a finished copy
// is marked last. A leftover aside folder of an earlier run goes when `dest` holds a finished copy, plays
// the old folder when it is recorded (or `dest` is missing), and otherwise waits at older_aside_dir
// while `dest` is aside, and comes back with it.
void swap_dir(const std::filesystem::path& src, const std::filesystem::path& dest, const CopyFn& copy = copy_tree,
              bool keep_old = false, const TreeDeps& deps = {});

}  // namespace orvane::install::routine
