#pragma once
// A walk down a folder tree without recursion and with bounded memory and descriptors. Each folder is
// read a piece at a time, so that neither a wide folder nor a deep path makes the walk hold every name:
// a folder gone down from keeps what is left of its piece only while the whole path holds little, and
// otherwise reads again from its place in the listing (or from its start, for walks that remove what
// they take) when the walk comes back. Only the deepest levels keep their folder open; a level whose
// folder was closed is opened again through ".." of the level below it when the walk comes back up, and
// must then be the folder it was (device and inode); a folder moved away meanwhile ends the walk.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane/posix/unique_fd.hpp"

namespace orvane::posix {

// How much a FolderStack reads and keeps of the folders' listings.
struct ListingSizes {
    std::size_t piece = 32 * 1024;   // bytes of directory entries read from a folder at once
    std::size_t held = 1024 * 1024;  // bytes of names the folders above the current one keep, at most
};

class FolderStack {
public:
    // Folders below the top that hold a descriptor at once, at most, unless the walk asks for more.
    static constexpr std::size_t MAX_OPEN = 32;

    // How a folder continues whose piece was let go or whose descriptor was opened anew: after the last
    // entry taken, or from its start (right for a walk that removes every entry it takes, and the only
    // right way where the file system numbers the entries by their place).
    enum class Reread { resume, restart };

    using Sizes = ListingSizes;

    // The walk starts at the open folder `top` (the caller's, never closed here; it is read from its
    // start).
    explicit FolderStack(int top, std::size_t max_open = MAX_OPEN, Reread reread = Reread::resume,
                         Sizes sizes = Sizes());

    // 0 at the top.
    std::size_t depth() const noexcept { return levels_.size() - 1; }
    // The current folder's name in the folder above; empty at the top.
    const std::string& name() const noexcept { return levels_.back().name; }
    // The current folder's descriptor; always open.
    int fd() const noexcept;

    // The next entry of the current folder ("." and ".." left out), or null at its end; valid until the
    // next call of `next` or `push`. Throws std::system_error (errno) when the folder cannot be read.
    const std::string* next();

    // Goes down into `fd`, the entry `name` of the current folder.
    void push(UniqueFd fd, std::string name);
    // Goes back up one level. False, with errno set, when the folder above cannot be opened again or is
    // no longer the one left (ESTALE); the walk cannot go on then.
    bool pop();

    // `where` joined with the names down to the current level and then `name`; a deep place is shortened
    // in the middle, so that messages stay readable.
    std::filesystem::path path(const std::filesystem::path& where, const std::string& name = {}) const;

private:
    struct Entry {
        std::string name;
        UniqueFd fd;
        dev_t dev = 0;  // recorded when the descriptor is closed
        ino_t ino = 0;
        std::vector<std::string> piece;  // names read and not yet all taken
        std::vector<off_t> offsets;      // the listing's place after each of them
        std::size_t at = 0;              // the first name not yet taken
        std::size_t bytes = 0;           // of the names in `piece`
        off_t place = 0;                 // the listing's place after the last entry taken
        bool seek = false;               // the descriptor's place is not `place`
        bool ended = false;
    };
    bool read_piece(Entry& e);
    void drop_piece(Entry& e) noexcept;

    int top_;
    std::size_t max_open_;
    Reread reread_;
    std::size_t first_open_ = 1;  // levels from here to the deepest hold their descriptor
    std::size_t held_ = 0;        // bytes of names kept by the levels above the current one
    std::size_t held_max_;
    std::vector<Entry> levels_;
    std::vector<char> buf_;
};

// Room for more open descriptors while it lives: the soft limit of open files is raised toward the hard
// one, so that `levels` folders can stay open beside what the program holds, and put back afterwards.
// Meant for a single-threaded part of the program.
class DescriptorRoom {
public:
    explicit DescriptorRoom(std::size_t levels) noexcept;
    ~DescriptorRoom();
    DescriptorRoom(const DescriptorRoom&) = delete;
    DescriptorRoom& operator=(const DescriptorRoom&) = delete;

    // Folders that may stay open at once: `levels`, or fewer where the limit does not allow them (never
    // fewer than FolderStack::MAX_OPEN).
    std::size_t levels() const noexcept { return levels_; }

    // Descriptors kept free for the rest of the program.
    static constexpr std::size_t RESERVE = 256;

private:
    std::size_t levels_;
    bool raised_ = false;
    unsigned long long old_soft_ = 0;
};

}  // namespace orvane::posix
