#pragma once
// Listing and removing folder trees through folder descriptors: links are removed as links and never
// followed, and no folder on another file system is entered.
#include <filesystem>
#include <string>
#include <vector>

namespace orvane::posix {

// The names in the open folder `dirfd` without "." and "..", read from its start. A failure throws
// std::system_error naming `where`.
std::vector<std::string> list_names(int dirfd, const std::filesystem::path& where);

struct RemoveOptions {
    // An entry that cannot be opened or removed gets its owner's rights back (mode 0700, never through a
    // link) and is tried once more: a tree the installer unpacked may hold folders without write rights.
    bool unlock = false;
    // The first failure throws std::system_error naming the entry (a folder on another file system as
    // EXDEV). Without it the removal goes on past failures and leaves in place what it cannot remove,
    // folders on other file systems included.
    bool raise = false;
    // Up to this many threads first remove the files of a large tree at once, each its share of them;
    // then the folders go one by one as with a single thread.
    unsigned threads = 1;
};

// Removes everything below the open folder `dirfd`, which `where` names in messages.
void remove_below(int dirfd, const std::filesystem::path& where, const RemoveOptions& options = {});

// Removes the tree at `path`; a file or link there is removed itself, never what a link points to.
// True when nothing is left at `path`.
bool remove_tree(const std::filesystem::path& path, const RemoveOptions& options = {});

}  // namespace orvane::posix
