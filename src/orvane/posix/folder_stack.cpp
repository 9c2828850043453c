#include "orvane/posix/folder_stack.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace orvane::posix {

FolderStack::FolderStack(int top, std::vector<std::string> names, std::size_t max_open)
    : top_(top), max_open_(std::max<std::size_t>(max_open, 1)) {
    levels_.push_back(Entry{Level{{}, std::move(names), 0}, UniqueFd(), 0, 0});
}

int FolderStack::fd() const noexcept { return levels_.size() == 1 ? top_ : levels_.back().fd.get(); }

void FolderStack::push(UniqueFd fd, std::string name, std::vector<std::string> names) {
    levels_.push_back(Entry{Level{std::move(name), std::move(names), 0}, std::move(fd), 0, 0});
    if (levels_.size() - first_open_ <= max_open_) return;
    Entry& oldest = levels_[first_open_++];
    struct stat st {};
    if (::fstat(oldest.fd.get(), &st) == 0) {
        oldest.dev = st.st_dev;
        oldest.ino = st.st_ino;
    }  // else dev and ino stay 0, which no folder has: coming back fails
    oldest.fd.reset();
}

bool FolderStack::pop() {
    Entry child = std::move(levels_.back());
    levels_.pop_back();
    const std::size_t up = levels_.size() - 1;
    if (up == 0) {
        first_open_ = 1;
        return true;
    }
    if (up >= first_open_) return true;
    // ".." is never a link; the device and inode tell whether it still leads to the folder left.
    UniqueFd parent(::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return false;
    struct stat st {};
    if (::fstat(parent.get(), &st) != 0) return false;
    Entry& e = levels_[up];
    if (st.st_dev != e.dev || st.st_ino != e.ino || e.ino == 0) {
        errno = ESTALE;
        return false;
    }
    e.fd = std::move(parent);
    first_open_ = up;
    return true;
}

std::filesystem::path FolderStack::path(const std::filesystem::path& where, const std::string& name) const {
    constexpr std::size_t kEnds = 8;  // levels named at each end of a shortened place
    std::filesystem::path p = where;
    const std::size_t n = levels_.size();
    for (std::size_t i = 1; i < n; ++i) {
        if (n - 1 > 2 * kEnds && i == kEnds + 1) {
            p /= "\u2026 " + std::to_string(n - 1 - 2 * kEnds) + " folders \u2026";
            i = n - kEnds - 1;
            continue;
        }
        p /= levels_[i].level.name;
    }
    if (!name.empty()) p /= name;
    return p;
}

}  // namespace orvane::posix
