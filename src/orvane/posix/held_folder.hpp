#pragma once
// A folder that root makes or takes over where another account can reach it, held open from the walk
// that found it. Every part of the path is opened inside the one before it without following a link, and
// each missing part is made with mkdirat and opened at once: a link or someone else's folder put at a
// name between two calls is refused, never followed, and what is done to the folder afterwards goes
// through the descriptor, whatever later stands at its path.
#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "orvane/posix/unique_fd.hpp"

namespace orvane::posix {

// Why a part of the path is not taken.
enum class PartDoubt {
    link,        // a symbolic link stands at the name
    not_folder,  // something other than a folder stands there
    owner,       // an account that may not own it does
    writable,    // group or others may write to it and it is not sticky
    dots,        // the path holds a "." or ".." part
    unreadable,  // its status cannot be read
};

class FolderRefused : public std::runtime_error {
public:
    FolderRefused(std::filesystem::path part, PartDoubt why, uid_t owner);
    // The part of the path that was refused.
    const std::filesystem::path& part() const noexcept { return part_; }
    PartDoubt why() const noexcept { return why_; }
    // Its owner, for `owner` and `link`.
    uid_t owner() const noexcept { return owner_; }

private:
    std::filesystem::path part_;
    PartDoubt why_;
    uid_t owner_;
};

struct HoldRules {
    // The accounts that may own the folders on the way (and the folder itself).
    std::vector<uid_t> admins = {0};
    // Further accounts that may own the folder itself.
    std::vector<uid_t> also_own_last;
    // The mode of the folders on the way that the walk makes; the folder itself is made 0700, so that
    // nobody enters it before the caller gives it its owner and mode.
    mode_t mode = 0755;
    // False: nothing is made; a missing part fails with ENOENT.
    bool make = true;
};

struct HeldFolder {
    UniqueFd fd;                              // the folder itself
    std::vector<std::filesystem::path> made;  // the folders this walk made, outermost first
};

// Opens the absolute `path` part by part from the root, making the missing parts. Throws FolderRefused
// for a part that is a link or not a folder, for a folder on the way that an account not in `admins`
// owns or that others may write to without the sticky bit, for a folder itself owned by someone not in
// the rules, and for "." and ".." parts; a folder this walk made must still be the effective user's.
// Other failures throw filesystem_error naming the part. A failure removes again, through the folders
// above them, the folders the walk made, where they are still empty.
HeldFolder hold_folder(const std::filesystem::path& path, const HoldRules& rules);

}  // namespace orvane::posix
