/*
 * Makes a folder under an open parent, holds it by descriptor and removes it again without
 * trusting its path. Both constructors settle the parent descriptor and then call make, which
 * records the device and inode of what it opened. That pair is the folder's identity: path_is_ours
 * and remove compare it with whatever stands at a name before relying on that name. remove empties
 * the folder first, since only an empty one can be unlinked, and closes both descriptors at the
 * end.
 */
#include "orvane/posix/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "orvane/posix/errors.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/tree.hpp"

namespace orvane::posix {

std::string run_name(const std::string& prefix) {
    // With prefix "run-", process id 42 and time 1000, random_name is given "run-42-1000-".
    return random_name(prefix + std::to_string(::getpid()) + "-" +
                       std::to_string(static_cast<long long>(std::time(nullptr))) + "-");
}

PrivateFolder::PrivateFolder(const std::filesystem::path& parent, const std::function<std::string()>& next_name,
                             const std::string& what) {
    // The parent is the caller's choice (a temporary folder), so a link there is followed.
    parent_ = open_folder_following(parent);
    if (!parent_) throw_errno(errno, what, parent);
    make(parent, next_name, what);
}

PrivateFolder::PrivateFolder(UniqueFd parent, const std::filesystem::path& parent_path,
                             const std::function<std::string()>& next_name, const std::string& what)
    : parent_(std::move(parent)) {
    // No system call has failed here, so errno would be stale and EBADF is given instead.
    if (!parent_) throw_errno(EBADF, what, parent_path);
    make(parent_path, next_name, what);
}

void PrivateFolder::make(const std::filesystem::path& parent, const std::function<std::string()>& next_name,
                         const std::string& what) {
    for (int tries = 0;; ++tries) {
        std::string name = next_name();
        if (::mkdirat(parent_.get(), name.c_str(), 0700) == 0) {
            name_ = std::move(name);
            break;
        }
        // Only a taken name is tried again, and the 1001st such clash throws, so a `next_name`
        // that keeps repeating itself cannot loop forever.
        if (errno != EEXIST || tries >= 1000) throw_errno(errno, what, parent / name);
    }
    path_ = parent / name_;
    fd_ = open_folder_at(parent_.get(), name_.c_str());
    struct stat st {};
    if (!fd_ || ::fstat(fd_.get(), &st) != 0) {
        // Saved first, because the unlinkat and the close below may overwrite errno.
        const int err = errno;
        (void)::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
        fd_.reset();
        throw_errno(err, what, path_);
    }
    // Taken from the open descriptor, not from the name, so they describe the folder actually
    // held.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // Someone who swapped the name between the mkdir and the open handed over a folder of their own.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        fd_.reset();
        throw_errno(EPERM, what, path_);
    }
}

std::filesystem::path PrivateFolder::fd_path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

bool PrivateFolder::path_is_ours() const noexcept {
    if (!fd_) return false;
    struct stat st {};
    return ::fstatat(parent_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           st.st_dev == dev_ && st.st_ino == ino_;
}

bool PrivateFolder::remove(unsigned threads) noexcept {
    if (!fd_) return true;
    try {
        // A failure here is swallowed; entries left behind make the unlinkat below fail, and the
        // result is then false.
        remove_below(fd_.get(), path_, {.unlock = true, .threads = threads});
    } catch (...) {}
    bool gone = false;
    if (path_is_ours()) {
        gone = ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) == 0;
    } else {
        // Renamed within its parent (by its owner or root): the kernel knows its present name.
        char buf[4096];
        const std::string link = fd_path().string();
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        const std::string now = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        const std::size_t slash = now.rfind('/');
        struct stat st {};
        // If the link reads "/tmp/b", the leaf "b" is looked up in parent_, not at the full path.
        // A folder moved to another parent therefore fails the identity check and is left in
        // place.
        if (slash != std::string::npos && slash + 1 < now.size()) {
            const std::string leaf = now.substr(slash + 1);
            if (::fstatat(parent_.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                st.st_dev == dev_ && st.st_ino == ino_)
                gone = ::unlinkat(parent_.get(), leaf.c_str(), AT_REMOVEDIR) == 0;
        }
    }
    // With fd_ closed, later calls, the destructor's included, return true at once and do nothing
    // more.
    fd_.reset();
    parent_.reset();
    return gone;
}

}  // namespace orvane::posix
