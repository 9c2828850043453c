#include "orvane/posix/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "orvane/posix/errors.hpp"
#include "orvane/posix/folder_stack.hpp"
#include "orvane/posix/mount.hpp"
#include "orvane/posix/open.hpp"

namespace orvane::posix {

namespace {

// Makes an entry accessible to its owner, without following a link.
void unlock(int dirfd, const char* name) noexcept {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return;
    (void)::fchmodat(dirfd, name, 0700, AT_SYMLINK_NOFOLLOW);
}

UniqueFd open_sub(int dirfd, const char* name, const RemoveOptions& options) {
    UniqueFd sub = open_folder_at(dirfd, name);
    if (!sub && options.unlock) {
        unlock(dirfd, name);
        sub = open_folder_at(dirfd, name);
    }
    return sub;
}

// unlinkat with the retry after unlocking; false (errno set) when the entry stays.
bool unlink_entry(int dirfd, const char* name, int flags, const RemoveOptions& options) {
    if (::unlinkat(dirfd, name, flags) == 0) return true;
    if (!options.unlock) return false;
    const int err = errno;
    unlock(dirfd, name);
    if (::unlinkat(dirfd, name, flags) == 0) return true;
    errno = err;
    return false;
}

using Mount = std::optional<std::uint64_t>;

// Depth first without recursion: each folder is read a piece at a time and only a few levels keep
// their folder open (FolderStack), so neither memory nor open descriptors grow with the size or depth
// of the tree.
void remove_below_on(int dirfd, const Mount& top, const std::filesystem::path& where, const RemoveOptions& options) {
    // A removal that stops at its first failure leaves nothing behind it, so a folder read again from
    // its start holds only what is still to go; one that goes on past failures continues after the
    // last entry taken instead, so that what it leaves is not met again.
    FolderStack stack(dirfd, options.max_open,
                      options.raise ? FolderStack::Reread::restart : FolderStack::Reread::resume, options.sizes);
    // The message's path is built only when a failure is raised, errno read before it.
    auto fail = [&](const std::string& name) {
        const int err = errno;
        throw_errno(err, stack.path(where, name).string());
    };
    for (;;) {
        const std::string* next = nullptr;
        try {
            next = stack.next();
        } catch (const std::system_error& e) {
            if (options.raise) throw_errno(e.code().value(), stack.path(where).string());
            next = nullptr;  // what cannot be read stays
        }
        if (!next) {
            if (stack.depth() == 0) return;
            const std::string done = stack.name();
            if (!stack.pop()) {
                if (options.raise) fail({});
                return;  // the rest of the tree can no longer be reached safely
            }
            if (!unlink_entry(stack.fd(), done.c_str(), AT_REMOVEDIR, options) && options.raise) fail(done);
            continue;
        }
        const std::string name = *next;
        const int fd = stack.fd();
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || !options.raise) continue;
            fail(name);
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!unlink_entry(fd, name.c_str(), 0, options) && options.raise) fail(name);
            continue;
        }
        // A mount point inside the tree, a bind mount of this very file system included, shows something
        // that does not belong to the tree: it is neither unlocked nor entered, and it stays with its
        // parent. The opened folder is asked again, in case the entry changed in between.
        if (!same_mount(mount_at(fd, name.c_str()), top)) {
            if (options.raise) throw_errno(EXDEV, stack.path(where, name).string());
            continue;
        }
        if (stack.depth() >= options.max_depth) {
            if (options.raise) throw_errno(ELOOP, stack.path(where, name).string());
            continue;
        }
        UniqueFd sub = open_sub(fd, name.c_str(), options);
        if (sub) {
            if (!same_mount(mount_of(sub.get()), top)) {
                if (options.raise) throw_errno(EXDEV, stack.path(where, name).string());
                continue;
            }
            stack.push(std::move(sub), name);  // removed once its entries are gone
            continue;
        }
        if (options.raise) fail(name);
        (void)unlink_entry(fd, name.c_str(), AT_REMOVEDIR, options);
    }
}

// Removes every entry that is not a folder anywhere below `top`, on up to `threads` threads, best effort:
// whatever it leaves, the sequential pass removes or reports. The tree is read first, on this thread;
// then each thread removes its share, files of one folder together. Folders on another mount are not
// entered and links are removed, never followed.
void prune_files(int top, const Mount& mount, unsigned threads) {
    constexpr std::size_t kOpenMax = 256;
    std::size_t opened = 0;
    struct File {
        std::shared_ptr<UniqueFd> dir;
        std::string name;
    };
    std::vector<File> files;
    std::vector<std::shared_ptr<UniqueFd>> pending;
    pending.push_back(std::make_shared<UniqueFd>(::fcntl(top, F_DUPFD_CLOEXEC, 0)));
    while (!pending.empty()) {
        const auto dir = std::move(pending.back());
        pending.pop_back();
        if (!*dir) continue;
        const int dup = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
        DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
        if (!d) {
            if (dup >= 0) ::close(dup);
            continue;
        }
        while (const struct dirent* ent = ::readdir(d)) {
            const std::string_view n = ent->d_name;
            if (n == "." || n == "..") continue;
            bool folder = ent->d_type == DT_DIR;
            if (ent->d_type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dir->get(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                folder = S_ISDIR(st.st_mode);
            }
            if (!folder) {
                files.push_back({dir, std::string(n)});
                continue;
            }
            // Each folder read stays open until its files are gone; past a bound (so that the rest of the
            // program keeps descriptors to open), or out of them, a folder is left to the sequential pass.
            if (opened >= kOpenMax) continue;
            auto sub = std::make_shared<UniqueFd>(open_folder_at(dir->get(), ent->d_name));
            if (*sub && same_mount(mount_of(sub->get()), mount)) {
                pending.push_back(std::move(sub));
                ++opened;
            }
        }
        ::closedir(d);
    }
    const std::size_t count = std::min<std::size_t>(threads, (files.size() + 63) / 64);
    auto share = [&](std::size_t k) {
        const std::size_t from = files.size() * k / count, to = files.size() * (k + 1) / count;
        for (std::size_t i = from; i < to; ++i) (void)::unlinkat(files[i].dir->get(), files[i].name.c_str(), 0);
    };
    std::vector<std::thread> helpers;
    std::size_t started = 1;
    try {
        for (; started < count; ++started) helpers.emplace_back(share, started);
    } catch (const std::system_error&) {
        // This thread takes the shares of the threads that could not be started.
    }
    for (std::size_t k = started; k < count; ++k) share(k);
    if (count > 0) share(0);
    for (auto& t : helpers) t.join();
}

void remove_all_below(int dirfd, const std::filesystem::path& where, const RemoveOptions& options) {
    const Mount top = mount_of(dirfd);
    if (options.threads > 1) prune_files(dirfd, top, options.threads);
    remove_below_on(dirfd, top, where, options);
}

}  // namespace

std::vector<std::string> list_names(int dirfd, const std::filesystem::path& where) {
    const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) throw_errno(errno, where.string());
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
        const int err = errno;
        ::close(dup);
        throw_errno(err, where.string());
    }
    ::rewinddir(dir);  // the duplicate shares the reading position of the caller's descriptor
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const struct dirent* ent = ::readdir(dir);
        if (!ent) {
            const int err = errno;
            ::closedir(dir);
            if (err != 0) throw_errno(err, where.string());
            return names;
        }
        const std::string_view n = ent->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
}

void remove_below(int dirfd, const std::filesystem::path& where, const RemoveOptions& options) {
    remove_all_below(dirfd, where, options);
}

bool remove_tree(const std::filesystem::path& path, const RemoveOptions& options) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        if (options.raise) throw_errno(errno, path.string());
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && options.raise) throw_errno(errno, path.string());
    } else {
        const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
        const std::string leaf = path.filename().string();
        UniqueFd pfd = open_folder_following(parent);
        if (!pfd) {
            if (options.raise) throw_errno(errno, parent.string());
            return false;
        }
        UniqueFd fd = open_sub(pfd.get(), leaf.c_str(), options);
        if (fd)
            remove_all_below(fd.get(), path, options);
        else if (options.raise)
            throw_errno(errno, path.string());
        fd.reset();
        if (!unlink_entry(pfd.get(), leaf.c_str(), AT_REMOVEDIR, options) && options.raise)
            throw_errno(errno, path.string());
    }
    struct stat after {};
    return ::lstat(path.c_str(), &after) != 0 && errno == ENOENT;
}

}  // namespace orvane::posix
