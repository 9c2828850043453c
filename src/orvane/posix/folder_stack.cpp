/*
 * Walks a folder tree through a stack of levels, handing out names one at a time while limiting
 * the memory and descriptors it holds. next takes names from the current level's piece and calls
 * read_piece when that runs out; the caller opens a subfolder and gives it to push, and pop
 * returns to the level above. push may let go of the parent's unread names and close the oldest
 * open level, and the saved place, device and inode let later calls pick both up again.
 * DescriptorRoom raises the process's limit of open files for walks that want more levels open.
 */
#include "orvane/posix/folder_stack.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace orvane::posix {

namespace {

#if defined(__linux__)
// The layout in which getdents64 fills the buffer. Records vary in length, so d_reclen is the step
// to the next one, and d_off is the listing's place after this record.
struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};
#endif

}  // namespace

// At least one level must stay open, because the current folder is read through its descriptor.
// The smallest buffer of 1024 bytes holds the longest usual record: 19 bytes of header, 255 of
// name and the closing null, rounded up to 280.
FolderStack::FolderStack(int top, std::size_t max_open, Reread reread, Sizes sizes)
    : top_(top),
      max_open_(std::max<std::size_t>(max_open, 1)),
      reread_(reread),
      held_max_(sizes.held),
      buf_(std::max<std::size_t>(sizes.piece, 1024)) {
    levels_.push_back(Entry{});
    levels_.back().seek = true;  // the caller's descriptor may have been read already
}

int FolderStack::fd() const noexcept { return levels_.size() == 1 ? top_ : levels_.back().fd.get(); }

// Keeps `place`, which the next read seeks to. It does not touch held_, so it may be used only on
// a level whose names are not counted there, as is true of the current one.
void FolderStack::drop_piece(Entry& e) noexcept {
    e.piece.clear();
    e.piece.shrink_to_fit();
    e.offsets.clear();
    e.offsets.shrink_to_fit();
    e.at = 0;
    e.bytes = 0;
    e.seek = true;
    e.ended = false;
}

// One piece of the current folder's listing; false at its end.
bool FolderStack::read_piece(Entry& e) {
    const int dirfd = fd();
    if (e.seek) {
        // A walk that removes what it takes starts again at 0, where just the entries not yet
        // taken remain; other walks continue after the last name handed out.
        const off_t to = reread_ == Reread::restart ? 0 : e.place;
        if (::lseek(dirfd, to, SEEK_SET) < 0) throw std::system_error(errno, std::generic_category());
        e.place = to;
        e.seek = false;
    }
    e.piece.clear();
    e.offsets.clear();
    e.at = 0;
    e.bytes = 0;
    for (;;) {
#if defined(__linux__)
        const long n = ::syscall(SYS_getdents64, dirfd, buf_.data(), buf_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        if (n == 0) {
            e.ended = true;
            return false;
        }
        for (long at = 0; at < n;) {
            const auto* d = reinterpret_cast<const linux_dirent64*>(buf_.data() + at);
            at += d->d_reclen;
            const std::string_view name = d->d_name;
            if (name == "." || name == "..") {
                // Once a name is in the piece the place must stay before it. For ".", "a", ".." it
                // moves past "." and no further, so letting go of the piece cannot lose "a".
                if (e.piece.empty()) e.place = static_cast<off_t>(d->d_off);  // nothing before it to take
                continue;
            }
            e.piece.emplace_back(name);
            e.offsets.push_back(static_cast<off_t>(d->d_off));
        }
#else
        // Elsewhere a stream over a duplicate, read whole at once: the walk's bounds are Linux's.
        const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) throw std::system_error(errno, std::generic_category());
        DIR* dir = ::fdopendir(dup);
        if (!dir) {
            const int err = errno;
            ::close(dup);
            throw std::system_error(err, std::generic_category());
        }
        for (;;) {
            // readdir returns null both at the end and on an error; a cleared errno is what tells
            // them apart.
            errno = 0;
            const struct dirent* ent = ::readdir(dir);
            if (!ent) break;
            const std::string_view name = ent->d_name;
            if (name == "." || name == "..") continue;
            e.piece.emplace_back(name);
            e.offsets.push_back(0);
        }
        const int err = errno;
        ::closedir(dir);
        if (err != 0) throw std::system_error(err, std::generic_category());
        e.ended = true;
        if (e.piece.empty()) return false;
#endif
        // A batch that held nothing but "." and ".." is not the end of the folder, so another is
        // read.
        if (!e.piece.empty()) return true;
    }
}

const std::string* FolderStack::next() {
    Entry& e = levels_.back();
    for (;;) {
        if (e.at < e.piece.size()) {
            // Moved as the name is handed out, so a folder that is read again after a push
            // continues behind the subfolder just entered.
            e.place = e.offsets[e.at];
            return &e.piece[e.at++];
        }
        if (e.ended || !read_piece(e)) {
            drop_piece(e);
            // drop_piece has just asked for a new read; undoing that makes further calls at the
            // end return null again instead of listing the folder anew.
            e.seek = false;
            e.ended = true;
            return nullptr;
        }
    }
}

void FolderStack::push(UniqueFd fd, std::string name) {
    // This reference holds only until levels_ grows below, which may move the entries.
    Entry& parent = levels_.back();
    // What is left of the parent's piece is kept while the path holds little, else read again later.
    std::size_t left = 0;
    // Each name counts its length plus a flat 32 bytes: three names of 10 bytes make 126.
    for (std::size_t i = parent.at; i < parent.piece.size(); ++i) left += parent.piece[i].size() + 32;
#if defined(__linux__)
    const bool drop = left > 0 && held_ + left > held_max_;
#else
    const bool drop = false;  // read whole: nothing to continue from
#endif
    if (drop) {
        drop_piece(parent);
    } else {
        // Only what is left of the piece stays in memory while the walk is below.
        const auto taken = static_cast<std::ptrdiff_t>(parent.at);
        parent.piece.erase(parent.piece.begin(), parent.piece.begin() + taken);
        parent.offsets.erase(parent.offsets.begin(), parent.offsets.begin() + taken);
        parent.at = 0;
        // Erasing keeps the old capacity. With 100 names left the memory is given back once there
        // is room for more than 216.
        if (parent.piece.capacity() > 2 * parent.piece.size() + 16) {
            parent.piece.shrink_to_fit();
            parent.offsets.shrink_to_fit();
        }
        parent.bytes = left;
        held_ += left;
    }
    Entry child;
    child.name = std::move(name);
    child.fd = std::move(fd);
    levels_.push_back(std::move(child));
    // The difference is the number of open levels below the top. With a maximum of 32, the 33rd
    // push gives 34 - 1 = 33, so level 1 is closed and first_open_ becomes 2.
    if (levels_.size() - first_open_ <= max_open_) return;
    Entry& oldest = levels_[first_open_++];
    struct stat st {};
    if (::fstat(oldest.fd.get(), &st) == 0) {
        oldest.dev = st.st_dev;
        oldest.ino = st.st_ino;
    }  // else dev and ino stay 0, which no folder has: coming back fails
    oldest.fd.reset();
    oldest.seek = true;  // a descriptor opened anew starts at the listing's start
}

bool FolderStack::pop() {
    // Moved out but kept alive to the end of the call, because the folder above may have to be
    // opened through the child's descriptor.
    Entry child = std::move(levels_.back());
    levels_.pop_back();
    Entry& e = levels_.back();
    held_ -= std::min(held_, e.bytes);
    e.bytes = 0;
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
    if (st.st_dev != e.dev || st.st_ino != e.ino || e.ino == 0) {
        errno = ESTALE;
        return false;
    }
    e.fd = std::move(parent);
    // The levels below are gone, so the one just opened again is now the only one with a
    // descriptor.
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
            // With 20 levels below the top (n = 21), the first 8 are named, the text stands for 4,
            // and i becomes 12, so the loop goes on at 13 and names the last 8.
            i = n - kEnds - 1;
            continue;
        }
        p /= levels_[i].name;
    }
    if (!name.empty()) p /= name;
    return p;
}

// For 1000 levels it wants 1256 descriptors. A soft limit of 1024 under a hard one of 4096 is
// raised to 1256 and all 1000 fit; with a hard limit of 1024 the answer is 1024 - 256 = 768.
DescriptorRoom::DescriptorRoom(std::size_t levels) noexcept : levels_(FolderStack::MAX_OPEN) {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    const unsigned long long want = static_cast<unsigned long long>(levels) + RESERVE;
    const unsigned long long soft = lim.rlim_cur;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
        struct rlimit more = lim;
        more.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min<unsigned long long>(want, lim.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &more) == 0) {
            raised_ = true;
            old_soft_ = soft;
            lim = more;
        }
    }
    const unsigned long long now = lim.rlim_cur == RLIM_INFINITY ? want : lim.rlim_cur;
    // Also keeps the unsigned subtraction from wrapping when the limit is below RESERVE; the
    // minimum set at the start then stands.
    if (now > RESERVE + FolderStack::MAX_OPEN)
        levels_ = std::max<std::size_t>(FolderStack::MAX_OPEN, std::min<unsigned long long>(levels, now - RESERVE));
}

DescriptorRoom::~DescriptorRoom() {
    if (!raised_) return;
    // Read anew so that just the soft limit is put back and the hard one stays as it is now.
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    lim.rlim_cur = old_soft_;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace orvane::posix
