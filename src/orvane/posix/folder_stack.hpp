#pragma once
// A walk down a folder tree without recursion and with few descriptors open: each level holds the names
// of its entries, read once, and only the deepest levels keep their folder open. A level whose folder
// was closed is opened again through ".." of the level below it when the walk comes back up, and must
// then be the folder it was (device and inode); a folder moved away meanwhile ends the walk.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane/posix/unique_fd.hpp"

namespace orvane::posix {

class FolderStack {
public:
    // Folders below the top that hold a descriptor at once, at most.
    static constexpr std::size_t MAX_OPEN = 32;

    struct Level {
        std::string name;                // in the folder above; empty at the top
        std::vector<std::string> names;  // its entries
        std::size_t next = 0;            // the first entry not yet taken
    };

    // The walk starts at the open folder `top` (the caller's, never closed here) holding `names`.
    FolderStack(int top, std::vector<std::string> names, std::size_t max_open = MAX_OPEN);

    // 0 at the top.
    std::size_t depth() const noexcept { return levels_.size() - 1; }
    Level& level() noexcept { return levels_.back().level; }
    // The current folder's descriptor; always open.
    int fd() const noexcept;

    // Goes down into `fd`, the entry `name` of the current folder, which holds `names`.
    void push(UniqueFd fd, std::string name, std::vector<std::string> names);
    // Goes back up one level. False, with errno set, when the folder above cannot be opened again or is
    // no longer the one left (ESTALE); the walk cannot go on then.
    bool pop();

    // `where` joined with the names down to the current level and then `name`; a deep place is shortened
    // in the middle, so that messages stay readable.
    std::filesystem::path path(const std::filesystem::path& where, const std::string& name = {}) const;

private:
    struct Entry {
        Level level;
        UniqueFd fd;
        dev_t dev = 0;  // recorded when the descriptor is closed
        ino_t ino = 0;
    };
    int top_;
    std::size_t max_open_;
    std::size_t first_open_ = 1;  // levels from here to the deepest hold their descriptor
    std::vector<Entry> levels_;
};

}  // namespace orvane::posix
