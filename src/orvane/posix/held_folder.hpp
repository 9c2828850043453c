#pragma once
// A folder that root makes, takes over or removes where another account can reach it, held open from the
// walk that found it. Every part of the path is opened inside the one before it without following a link
// (or, where the rules allow, following an admin's link the way the system would, each part where it
// leads judged again), and each missing part is made with mkdirat and opened at once: a link or someone
// else's folder put at a name between two calls is refused, never followed, and what is done to the
// folder afterwards goes through the descriptor, whatever later stands at its path. The program folder,
// the data folder and the removal of the folders a run made all walk by this one walker, with their own
// rules.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "orvane/posix/unique_fd.hpp"

namespace orvane::posix {

// Why a part of the path is not taken.
enum class PartDoubt {
    link,        // a symbolic link stands at the name
    not_folder,  // something other than a folder stands there
    owner,       // an account that may not own it does
    writable,    // group or others may write to it (and it is not sticky, where the rules take sticky ones)
    dots,        // the path holds a "." or ".." part
    unreadable,  // its status cannot be read
};

class FolderRefused : public std::runtime_error {
public:
    FolderRefused(std::filesystem::path part, PartDoubt why, uid_t owner, mode_t mode = 0);
    // The part of the path that was refused.
    const std::filesystem::path& part() const noexcept { return part_; }
    PartDoubt why() const noexcept { return why_; }
    // Its owner, for `owner` and `link`.
    uid_t owner() const noexcept { return owner_; }
    // Its type and permission bits, where they were read (0 otherwise).
    mode_t mode() const noexcept { return mode_; }

private:
    std::filesystem::path part_;
    PartDoubt why_;
    uid_t owner_;
    mode_t mode_;
};

struct HoldRules {
    // The accounts that may own the folders on the way (and the folder itself).
    std::vector<uid_t> admins = {0};
    // Further accounts that may own the folder itself.
    std::vector<uid_t> also_own_last;
    // The mode of the folders on the way that the walk makes.
    mode_t mode = 0755;
    // The mode of the folder itself when the walk makes it: by default nobody enters it before the caller
    // gives it its owner and mode.
    mode_t last_mode = 0700;
    // False: nothing is made; a missing part fails with ENOENT.
    bool make = true;
    // True: a link on the way (or at the name) that an admin owns is followed as the system follows it,
    // and the walk goes on where it leads; false: every link is refused.
    bool follow_links = false;
    // True: the folder itself is judged as the folders on the way are (nobody else may write to it).
    bool judge_last = false;
    // True: a folder on the way that others may write to is taken when it is sticky (nobody else can
    // move or replace what root made in it); false: any folder others may write to is refused.
    bool sticky_way = true;
    // What the walk takes a part's status to be, given its path and what the system said (owner, group
    // and permission bits may be changed, never the kind); empty: as the system tells it. Tests stand in
    // for other accounts' folders here.
    std::function<void(const std::filesystem::path&, struct stat&)> status;
};

// A folder the walk made, known by its device and inode as the walk saw it right after making it.
struct MadePart {
    std::filesystem::path path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
};

struct HeldFolder {
    UniqueFd fd;                 // the folder itself
    std::vector<MadePart> made;  // the folders this walk made, outermost first
};

// Opens the absolute `path` part by part from the root, making the missing parts. Throws FolderRefused
// for a part that is a link (one the rules do not follow) or not a folder, for a folder on the way that
// an account not in `admins` owns or that others may write to (unless sticky, where the rules take
// that), for a folder itself owned by someone not in the rules, and for "." and ".." parts; a folder
// this walk made must still be the effective user's. Other failures throw filesystem_error naming the
// part. A failure removes again, through the folders above them, the folders the walk made, where they
// are still empty.
HeldFolder hold_folder(const std::filesystem::path& path, const HoldRules& rules);

// Whether the open folder `fd` is `made` (same device and inode).
bool is_made(int fd, const MadePart& made) noexcept;

}  // namespace orvane::posix
