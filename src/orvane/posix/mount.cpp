#include "orvane/posix/mount.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orvane/posix/folder_stack.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/tree.hpp"

namespace orvane::posix {

namespace detail {

// The "mnt_id:" line of the descriptor's fdinfo, which kernels have given since long before statx did.
std::optional<std::uint64_t> fdinfo_mount(int fd) {
    const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
    UniqueFd info = open_read_no_follow(path);
    if (!info) return std::nullopt;
    char buf[4096];
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(info.get(), buf + used, sizeof buf - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
        if (used == sizeof buf - 1) break;
    }
    const std::string_view text(buf, used);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.substr(0, 7) != "mnt_id:") continue;
        line.remove_prefix(7);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::uint64_t id = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
        if (ec != std::errc() || ptr == line.data()) return std::nullopt;
        return id;
    }
    return std::nullopt;
}

}  // namespace detail

std::optional<std::uint64_t> mount_of(int fd) noexcept {
#if defined(__linux__)
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID))
        return stx.stx_mnt_id;
    try {
        return detail::fdinfo_mount(fd);
    } catch (...) {
        return std::nullopt;
    }
#else
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
#endif
}

std::optional<std::uint64_t> mount_at(int dirfd, const char* name) noexcept {
#if defined(__linux__)
    struct statx stx {};
    if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID))
        return stx.stx_mnt_id;
    // A path descriptor needs no rights on the entry itself.
    UniqueFd entry(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) return std::nullopt;
    return mount_of(entry.get());
#else
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
#endif
}

namespace {

// Depth first without recursion, each folder read a piece at a time and few descriptors open
// (FolderStack): a tree of any size is walked to its end, to the depth limit or to the first folder
// found.
std::optional<MountBelow> below(int dirfd, std::uint64_t top, const std::filesystem::path& where, std::size_t max_depth,
                                std::size_t max_open, std::uintmax_t* bytes) {
    FolderStack stack(dirfd, max_open);
    for (;;) {
        const std::string* next = nullptr;
        try {
            next = stack.next();
        } catch (const std::system_error&) {
            return MountBelow{stack.path(where), true};
        }
        if (!next) {
            if (stack.depth() == 0) return std::nullopt;
            if (!stack.pop()) return MountBelow{stack.path(where), true};
            continue;
        }
        const std::string name = *next;
        const int fd = stack.fd();
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return MountBelow{stack.path(where, name), true};
        }
        if (!S_ISDIR(st.st_mode)) {
            if (bytes) *bytes += static_cast<std::uintmax_t>(st.st_size);
            continue;
        }
        // Opening a folder on another mount reads nothing of it; its mount is then told from the
        // descriptor, so a folder swapped after the status is judged for what was opened.
        UniqueFd sub = open_folder_at(fd, name.c_str());
        if (!sub) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;  // no longer a folder
            return MountBelow{stack.path(where, name), true};
        }
        const auto mount = mount_of(sub.get());
        if (!mount) return MountBelow{stack.path(where, name), true};
        if (*mount != top) return MountBelow{stack.path(where, name), false};
        if (stack.depth() >= max_depth) return MountBelow{stack.path(where, name), false, true};
        stack.push(std::move(sub), name);
    }
}

}  // namespace

std::optional<MountBelow> mount_below(int dirfd, const std::filesystem::path& where, std::size_t max_depth,
                                      std::size_t max_open, std::uintmax_t* bytes) {
    const auto top = mount_of(dirfd);
    if (!top) return MountBelow{where, true};
    return below(dirfd, *top, where, max_depth, max_open, bytes);
}

}  // namespace orvane::posix
