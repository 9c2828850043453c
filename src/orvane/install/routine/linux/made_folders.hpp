#pragma once
// The folders a run makes on the way to the program folder and to the data folder (`--install-dir
// /srv/p/q/orvane` makes /srv/p and /srv/p/q). They go again with what they were made for: the run's own
// undo takes them from what it holds in memory, the uninstall from a record in the program folder, which
// only root may change (the data folder is the service account's, so nothing of this is kept there).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/posix/held_folder.hpp"

namespace orvane::install::routine {

#if defined(_WIN32)
// Windows has no POSIX ids; its build sees these declarations only through the Linux backend's header.
using uid_t = unsigned;
#endif

// The record's file name in the program folder.
inline constexpr std::string_view MADE_FOLDERS_RECORD = "made-folders.json";

// A folder a run made, with its device and inode when the run saw it made (none: known by name only).
struct MadeFolder {
    std::filesystem::path path;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
};

// The folders above the program folder and above the data folder that installs made, outermost first.
struct MadeFolders {
    std::vector<MadeFolder> program, data;
};

// Of `made` (what a walk made on the way to `folder`, outermost first, `folder` itself perhaps among
// them), the folders above `folder`, each with the identity the walk saw.
std::vector<MadeFolder> made_above(const std::filesystem::path& folder, const std::vector<posix::MadePart>& made);

// The record of `install`, or empty lists when there is none that root wrote: it must be a regular file
// (not a link) owned by `admin` and written by nobody else, and only entries that are folders above
// `install` (program) or above `data` (data) count, so a record cannot name any other folder. The caller
// has found the program folder root's alone; an install of an earlier version has no record.
MadeFolders read_made_folders(const std::filesystem::path& install, const std::filesystem::path& data, uid_t admin);

// Adds `program` and `data` to the record of `install` (entries already there stay, the record is
// replaced atomically, never written through a link); nothing is written when both are empty.
void record_made_folders(const std::filesystem::path& install, const std::vector<MadeFolder>& program,
                         const std::vector<MadeFolder>& data_made, uid_t admin);

// Removes each of `folders` that is empty, the deepest first, and only while it is `admin`'s and, where
// its identity is known, still the folder that was made. Each is reached from "/" through descriptors,
// one part at a time, never through a link; one that cannot be reached so, or is not empty, stays.
// Gives the folders removed.
std::vector<std::filesystem::path> remove_made_folders(const std::vector<MadeFolder>& folders, uid_t admin) noexcept;

// A group an install added an account to that was not in it before. The uninstall that removes the
// service's group takes these back too; memberships that were there before the install are never named.
struct AddedMembership {
    std::string group, user;
    bool operator==(const AddedMembership&) const = default;
};

// The supplementary group an install adds the people who run it to, besides the operators group.
inline constexpr std::string_view JOURNAL_GROUP = "systemd-journal";

// The memberships in the record of `install` (a record as read_made_folders takes it): only those of
// JOURNAL_GROUP, for names that cannot be read as an option.
std::vector<AddedMembership> read_added_memberships(const std::filesystem::path& install, uid_t admin);

// Adds `added` to the record of `install` (those there stay, and so do its folders); nothing is written
// when `added` is empty.
void record_added_memberships(const std::filesystem::path& install, const std::vector<AddedMembership>& added,
                              uid_t admin);

}  // namespace orvane::install::routine
