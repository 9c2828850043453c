#pragma once
// Listing and removing folder trees through folder descriptors: links are removed as links and never
// followed, and no folder on another mount is entered, a bind mount of the tree's own file system
// included (mounts are told apart by the kernel's mount id; a folder whose mount the kernel cannot tell
// counts as a mount point and stays).
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane/posix/folder_stack.hpp"

namespace orvane::posix {

// The names in the open folder `dirfd` without "." and "..", read from its start. A failure throws
// std::system_error naming `where`.
std::vector<std::string> list_names(int dirfd, const std::filesystem::path& where);

struct RemoveOptions {
    // An entry that cannot be opened or removed gets its owner's rights back (mode 0700, never through a
    // link) and is tried once more: a tree the installer unpacked may hold folders without write rights.
    bool unlock = false;
    // The first failure throws std::system_error naming the entry (a folder on another mount as EXDEV).
    // Without it the removal goes on past failures and leaves in place what it cannot remove, folders on
    // other mounts and their parents included.
    bool raise = false;
    // Up to this many threads first remove the files of a large tree at once, each its share of them;
    // then the folders go one by one as with a single thread.
    unsigned threads = 1;
    // Levels below the top that the removal goes down, at most; a deeper folder stays (with `raise`,
    // ELOOP naming it).
    std::size_t max_depth = static_cast<std::size_t>(-1);
    // Levels that keep their folder open at once; past them a folder is opened again through "..".
    std::size_t max_open = 32;
    // How much of the folders' listings is read and kept at once.
    FolderStack::Sizes sizes{};
};

// Removes everything below the open folder `dirfd` that lies on `dirfd`'s own mount; `where` names it in
// messages.
void remove_below(int dirfd, const std::filesystem::path& where, const RemoveOptions& options = {});

// Removes the tree at `path`; a file or link there is removed itself, never what a link points to. A
// folder at `path` is emptied on its own mount, which may differ from its parent's. True when nothing
// is left at `path`.
bool remove_tree(const std::filesystem::path& path, const RemoveOptions& options = {});

}  // namespace orvane::posix
