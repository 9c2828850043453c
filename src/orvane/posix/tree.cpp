#include "orvane/posix/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "orvane/posix/errors.hpp"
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

void remove_below_on(int dirfd, dev_t dev, const std::filesystem::path& where, const RemoveOptions& options) {
    std::vector<std::string> names;
    try {
        names = list_names(dirfd, where);
    } catch (const std::system_error&) {
        if (options.raise) throw;
        return;
    }
    for (const auto& name : names) {
        const std::filesystem::path path = where / name;
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || !options.raise) continue;
            throw_errno(errno, path.string());
        }
        if (S_ISDIR(st.st_mode)) {
            // A mount point inside the tree belongs to another file system: it stays, and so does its parent.
            if (st.st_dev != dev) {
                if (options.raise) throw_errno(EXDEV, path.string());
                continue;
            }
            UniqueFd sub = open_sub(dirfd, name.c_str(), options);
            if (sub)
                remove_below_on(sub.get(), dev, path, options);
            else if (options.raise)
                throw_errno(errno, path.string());
            sub.reset();
            if (!unlink_entry(dirfd, name.c_str(), AT_REMOVEDIR, options) && options.raise)
                throw_errno(errno, path.string());
        } else if (!unlink_entry(dirfd, name.c_str(), 0, options) && options.raise) {
            throw_errno(errno, path.string());
        }
    }
}

// Removes every entry that is not a folder anywhere below `top`, on up to `threads` threads, best effort:
// whatever it leaves, the sequential pass removes or reports. Folders on another file system are not
// entered and links are removed, never followed.
class Pruner {
public:
    Pruner(dev_t dev, unsigned threads) : dev_(dev), threads_(threads) {}
    ~Pruner() {
        for (auto& t : helpers_) t.join();
    }
    Pruner(const Pruner&) = delete;
    Pruner& operator=(const Pruner&) = delete;

    void run(int top) {
        UniqueFd first(::fcntl(top, F_DUPFD_CLOEXEC, 0));
        if (!first) return;
        {
            std::lock_guard<std::mutex> hold(mu_);
            queue_.push_back(std::move(first));
        }
        work();
        for (auto& t : helpers_) t.join();
        helpers_.clear();
    }

private:
    // A folder waiting to be pruned holds a descriptor; past this many the finder prunes it itself.
    static constexpr std::size_t kQueuedMax = 256;

    void work() {
        std::unique_lock<std::mutex> hold(mu_);
        for (;;) {
            more_.wait(hold, [&] { return !queue_.empty() || busy_ == 0; });
            if (queue_.empty()) {
                more_.notify_all();
                return;
            }
            UniqueFd dir = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            hold.unlock();
            prune(dir.get());
            dir.reset();
            hold.lock();
            --busy_;
            if (busy_ == 0 && queue_.empty()) more_.notify_all();
        }
    }

    void prune(int dirfd) {
        const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return;
        DIR* dir = ::fdopendir(dup);
        if (!dir) {
            ::close(dup);
            return;
        }
        std::vector<std::pair<std::string, unsigned char>> names;
        while (const struct dirent* ent = ::readdir(dir)) {
            const std::string_view n = ent->d_name;
            if (n != "." && n != "..") names.emplace_back(std::string(n), ent->d_type);
        }
        ::closedir(dir);
        for (const auto& [name, type] : names) {
            bool folder = type == DT_DIR;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                folder = S_ISDIR(st.st_mode);
            }
            if (!folder) {
                (void)::unlinkat(dirfd, name.c_str(), 0);
                continue;
            }
            UniqueFd sub = open_folder_at(dirfd, name.c_str());
            struct stat st {};
            if (!sub || ::fstat(sub.get(), &st) != 0 || st.st_dev != dev_) continue;
            std::unique_lock<std::mutex> hold(mu_);
            if (queue_.size() >= kQueuedMax) {
                hold.unlock();
                prune(sub.get());
                continue;
            }
            queue_.push_back(std::move(sub));
            more_.notify_one();
            // Another thread only when there is more waiting than the running ones take.
            if (helpers_.size() + 1 < threads_ && queue_.size() > 1) {
                try {
                    helpers_.emplace_back([this] { work(); });
                } catch (const std::system_error&) {
                    threads_ = static_cast<unsigned>(helpers_.size() + 1);
                }
            }
        }
    }

    const dev_t dev_;
    unsigned threads_;
    std::mutex mu_;
    std::condition_variable more_;
    std::deque<UniqueFd> queue_;
    unsigned busy_ = 0;
    std::vector<std::thread> helpers_;
};

void remove_all_below(int dirfd, dev_t dev, const std::filesystem::path& where, const RemoveOptions& options) {
    if (options.threads > 1) Pruner(dev, options.threads).run(dirfd);
    remove_below_on(dirfd, dev, where, options);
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
    struct stat top {};
    if (::fstat(dirfd, &top) != 0) {
        if (options.raise) throw_errno(errno, where.string());
        return;
    }
    remove_all_below(dirfd, top.st_dev, where, options);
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
            remove_all_below(fd.get(), st.st_dev, path, options);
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
