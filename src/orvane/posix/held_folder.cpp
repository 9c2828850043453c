/*
 * Opens a folder by walking its path from the root one name at a time, judging the owner and
 * permissions of each folder through the descriptor it has just opened. The names still to visit
 * form a queue, into which the target of an accepted link is put, and the folders entered form a
 * stack that answers "..". Missing folders can be made on the way; MadeSoFar removes them again if
 * the walk throws. The result holds the last folder's descriptor and the identity of the folders
 * made, which is_made can check later.
 */
#include "orvane/posix/held_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <utility>

#include "orvane/posix/errors.hpp"
#include "orvane/posix/open.hpp"

namespace orvane::posix {

namespace fs = std::filesystem;

namespace {

// As many links as the system follows in one path before it gives up.
constexpr int MAX_LINKS = 40;

std::string doubt_text(const fs::path& part, PartDoubt why) {
    switch (why) {
        case PartDoubt::link:
            return part.string() + " is a symbolic link";
        case PartDoubt::not_folder:
            return part.string() + " is not a folder";
        case PartDoubt::owner:
            return part.string() + " belongs to another account";
        case PartDoubt::writable:
            return part.string() + " may be changed by other accounts";
        case PartDoubt::dots:
            return part.string() + " is not a plain folder name";
        case PartDoubt::unreadable:
            return part.string() + " cannot be inspected";
    }
    return part.string();
}

// The folders made so far, each with the folder it was made in, taken back when the walk fails.
class MadeSoFar {
public:
    MadeSoFar() = default;
    MadeSoFar(const MadeSoFar&) = delete;
    MadeSoFar& operator=(const MadeSoFar&) = delete;
    // Goes from the deepest folder up, because removing a folder works only when it is empty. One
    // that has gained other content meanwhile therefore stays.
    ~MadeSoFar() {
        if (kept_) return;
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            (void)::unlinkat(it->first.get(), it->second.c_str(), AT_REMOVEDIR);
    }
    void add(int parent, std::string name) {
        // A duplicate, since the walk may close its own descriptor of the parent at a ".." or an
        // absolute link while the undo still needs it.
        made_.emplace_back(UniqueFd(::fcntl(parent, F_DUPFD_CLOEXEC, 0)), std::move(name));
    }
    void keep() noexcept { kept_ = true; }

private:
    std::vector<std::pair<UniqueFd, std::string>> made_;
    bool kept_ = false;
};

// The names of `p` below its root, in order.
void push_front(std::deque<std::string>& todo, const fs::path& p) {
    std::vector<std::string> names;
    for (const auto& part : p.relative_path())
        if (!part.empty()) names.push_back(part.string());
    for (auto it = names.rbegin(); it != names.rend(); ++it) todo.push_front(*it);
}

}  // namespace

FolderRefused::FolderRefused(fs::path part, PartDoubt why, uid_t owner, mode_t mode)
    : std::runtime_error(doubt_text(part, why)), part_(std::move(part)), why_(why), owner_(owner), mode_(mode) {}

HeldFolder hold_folder(const fs::path& path, const HoldRules& rules) {
    if (!path.is_absolute()) throw_errno(EINVAL, "not an absolute folder path", path);
    std::deque<std::string> todo;
    {
        fs::path where = path.root_path();
        for (const auto& part : path.relative_path()) {
            if (part.empty()) continue;  // a trailing slash
            where /= part;
            // Refused in the caller's own path, before anything is opened or made; a link's target
            // may still contain them, and the walk handles those.
            if (part == "." || part == "..") throw FolderRefused(where, PartDoubt::dots, 0);
            todo.push_back(part.string());
        }
    }

    auto among = [](uid_t uid, const std::vector<uid_t>& ids) {
        return std::find(ids.begin(), ids.end(), uid) != ids.end();
    };
    // The hook may change the owner and permissions that are judged next, but the file type is put
    // back, so it cannot make a link or a file pass for a folder.
    auto seen = [&](const fs::path& p, struct stat& st) {
        if (!rules.status) return;
        const mode_t kind = st.st_mode & S_IFMT;
        rules.status(p, st);
        st.st_mode = kind | (st.st_mode & ~static_cast<mode_t>(S_IFMT));
    };
    auto judge_way = [&](const fs::path& p, const struct stat& st) {
        if (!among(st.st_uid, rules.admins)) throw FolderRefused(p, PartDoubt::owner, st.st_uid, st.st_mode);
        // In a sticky folder other accounts cannot rename or remove entries they do not own. So
        // 1777 passes when sticky_way is set, while 0775 is refused for its group write bit.
        const bool sticky = (st.st_mode & S_ISVTX) != 0 && rules.sticky_way;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
            throw FolderRefused(p, PartDoubt::writable, st.st_uid, st.st_mode);
    };

    // The folders entered, from the root down; ".." of a followed link leads one level up. Every level
    // is a real folder (no link), so its parent is the one above it here.
    struct Level {
        UniqueFd fd;
        fs::path where;
    };
    std::vector<Level> levels;
    levels.push_back({open_folder(path.root_path()), path.root_path()});
    if (!levels.back().fd) throw_errno(errno, "cannot open the folder", path.root_path());
    struct stat st {};
    if (::fstat(levels.back().fd.get(), &st) != 0) throw_errno(errno, "cannot read the status of", path.root_path());
    seen(path.root_path(), st);
    // The root is part of the way to any deeper folder; when it is itself the folder asked for,
    // judge_last decides.
    if (!todo.empty() || rules.judge_last) judge_way(path.root_path(), st);

    MadeSoFar undo;
    HeldFolder held;
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        const bool last = todo.empty();
        if (name == ".") continue;  // only in a link's target
        if (name == "..") {
            // At the root ".." stays at the root, as it does for the system.
            if (levels.size() > 1) levels.pop_back();
            continue;
        }
        const int at = levels.back().fd.get();
        const fs::path where = levels.back().where / name;
        bool made = false;
        UniqueFd next = open_folder_at(at, name.c_str());
        if (!next && errno == ENOENT && rules.make) {
            // mkdirat never follows a link at the name; what is opened next must be what it made.
            if (::mkdirat(at, name.c_str(), last ? rules.last_mode : rules.mode) == 0) {
                made = true;
                undo.add(at, name);
            } else if (errno != EEXIST) {
                throw_errno(errno, "cannot create the folder", where);
            }
            next = open_folder_at(at, name.c_str());
        }
        if (!next) {
            // Saved because the status call below may overwrite it, and the first error is the one
            // to report when the entry gives no clearer reason.
            const int err = errno;
            struct stat lst {};
            if (::fstatat(at, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0) {
                seen(where, lst);
                if (S_ISLNK(lst.st_mode) && rules.follow_links && among(lst.st_uid, rules.admins)) {
                    // Counted over the whole walk, so links that lead to each other end with ELOOP
                    // at the 41st.
                    if (++links > MAX_LINKS) throw_errno(ELOOP, "cannot open the folder", path);
                    std::string target(PATH_MAX, '\0');
                    const ssize_t n = ::readlinkat(at, name.c_str(), target.data(), target.size());
                    // readlinkat cuts a long target without an error, so a result that fills the
                    // buffer may be incomplete and is refused.
                    if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
                        throw FolderRefused(where, PartDoubt::unreadable, lst.st_uid, lst.st_mode);
                    target.resize(static_cast<std::size_t>(n));
                    // An absolute target starts again from the root; a relative one goes on from
                    // the folder that holds the link. For /a/l/x with l pointing to "../b" the
                    // queue becomes "..", "b", "x", which leads to /b/x.
                    if (fs::path(target).is_absolute()) levels.resize(1);
                    push_front(todo, target);
                    continue;
                }
                if (S_ISLNK(lst.st_mode)) throw FolderRefused(where, PartDoubt::link, lst.st_uid, lst.st_mode);
                if (!S_ISDIR(lst.st_mode)) throw FolderRefused(where, PartDoubt::not_folder, lst.st_uid, lst.st_mode);
            }
            throw_errno(err, "cannot open the folder", where);
        }
        if (::fstat(next.get(), &st) != 0) throw_errno(errno, "cannot read the status of", where);
        seen(where, st);
        if (made) {
            // A folder just made belongs to the effective user, so another owner shows that
            // something else took its place before it was opened.
            if (st.st_uid != ::geteuid()) throw FolderRefused(where, PartDoubt::owner, st.st_uid, st.st_mode);
            held.made.push_back({where, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
        } else if (!last || rules.judge_last) {
            judge_way(where, st);
        } else if (!among(st.st_uid, rules.admins) && !among(st.st_uid, rules.also_own_last)) {
            // With judge_last off, the last folder needs only an accepted owner, from either list,
            // and its write bits are not looked at.
            throw FolderRefused(where, PartDoubt::owner, st.st_uid, st.st_mode);
        }
        levels.push_back({std::move(next), where});
    }
    // Must come after the last check, since a throw before this point takes back the folders made.
    undo.keep();
    held.fd = std::move(levels.back().fd);
    return held;
}

// Compares device and inode, not the path, so a folder that was renamed still counts and another
// put at its name does not. A failed fstat answers no.
bool is_made(int fd, const MadePart& made) noexcept {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == made.dev &&
           static_cast<std::uint64_t>(st.st_ino) == made.ino;
}

}  // namespace orvane::posix
