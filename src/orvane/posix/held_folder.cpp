#include "orvane/posix/held_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "orvane/posix/errors.hpp"
#include "orvane/posix/open.hpp"

namespace orvane::posix {

namespace fs = std::filesystem;

namespace {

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
    ~MadeSoFar() {
        if (kept_) return;
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            (void)::unlinkat(it->first.get(), it->second.c_str(), AT_REMOVEDIR);
    }
    void add(int parent, std::string name) {
        made_.emplace_back(UniqueFd(::fcntl(parent, F_DUPFD_CLOEXEC, 0)), std::move(name));
    }
    void keep() noexcept { kept_ = true; }

private:
    std::vector<std::pair<UniqueFd, std::string>> made_;
    bool kept_ = false;
};

}  // namespace

FolderRefused::FolderRefused(fs::path part, PartDoubt why, uid_t owner)
    : std::runtime_error(doubt_text(part, why)), part_(std::move(part)), why_(why), owner_(owner) {}

HeldFolder hold_folder(const fs::path& path, const HoldRules& rules) {
    if (!path.is_absolute()) throw_errno(EINVAL, "not an absolute folder path", path);
    std::vector<std::string> parts;
    {
        fs::path where = path.root_path();
        for (const auto& part : path.relative_path()) {
            if (part.empty()) continue;  // a trailing slash
            where /= part;
            if (part == "." || part == "..") throw FolderRefused(where, PartDoubt::dots, 0);
            parts.push_back(part.string());
        }
    }

    UniqueFd at = open_folder(path.root_path());
    if (!at) throw_errno(errno, "cannot open the folder", path.root_path());
    fs::path where = path.root_path();
    struct stat st {};
    auto among = [](uid_t uid, const std::vector<uid_t>& ids) {
        return std::find(ids.begin(), ids.end(), uid) != ids.end();
    };
    auto judge_way = [&](const fs::path& p) {
        if (!among(st.st_uid, rules.admins)) throw FolderRefused(p, PartDoubt::owner, st.st_uid);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            throw FolderRefused(p, PartDoubt::writable, st.st_uid);
    };
    if (::fstat(at.get(), &st) != 0) throw_errno(errno, "cannot read the status of", where);
    if (!parts.empty()) judge_way(where);

    MadeSoFar undo;
    HeldFolder held;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& name = parts[i];
        const bool last = i + 1 == parts.size();
        where /= name;
        bool made = false;
        UniqueFd next = open_folder_at(at.get(), name.c_str());
        if (!next && errno == ENOENT && rules.make) {
            // mkdirat never follows a link at the name; what is opened next must be what it made.
            if (::mkdirat(at.get(), name.c_str(), last ? 0700 : rules.mode) == 0) {
                made = true;
                undo.add(at.get(), name);
            } else if (errno != EEXIST) {
                throw_errno(errno, "cannot create the folder", where);
            }
            next = open_folder_at(at.get(), name.c_str());
        }
        if (!next) {
            const int err = errno;
            struct stat lst {};
            if (::fstatat(at.get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(lst.st_mode)) throw FolderRefused(where, PartDoubt::link, lst.st_uid);
                if (!S_ISDIR(lst.st_mode)) throw FolderRefused(where, PartDoubt::not_folder, lst.st_uid);
            }
            throw_errno(err, "cannot open the folder", where);
        }
        if (::fstat(next.get(), &st) != 0) throw_errno(errno, "cannot read the status of", where);
        if (made) {
            if (st.st_uid != ::geteuid()) throw FolderRefused(where, PartDoubt::owner, st.st_uid);
            held.made.push_back(where);
        } else if (!last) {
            judge_way(where);
        } else if (!among(st.st_uid, rules.admins) && !among(st.st_uid, rules.also_own_last)) {
            throw FolderRefused(where, PartDoubt::owner, st.st_uid);
        }
        at = std::move(next);
    }
    undo.keep();
    held.fd = std::move(at);
    return held;
}

}  // namespace orvane::posix
