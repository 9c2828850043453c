#include "orvane/install/routine/rollback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/posix/errors.hpp"
#include "orvane/posix/io.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/tree.hpp"
#include "orvane/posix/unique_fd.hpp"

namespace orvane::install::routine::rollback {

namespace {

using Fd = posix::UniqueFd;

// Copies content, permission bits and the two times of a regular file; never follows a link at either
// end and overwrites only a regular file at the target.
void copy_regular(const fs::path& src, const fs::path& dst) {
    Fd in = posix::open_read_no_follow(src);
    if (in.get() < 0) posix::throw_errno(errno, "cannot read", src);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) posix::throw_errno(errno, "cannot read", src);
    if (!S_ISREG(st.st_mode)) posix::throw_errno(EINVAL, "not a regular file", src);
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (out.get() < 0) posix::throw_errno(errno, "cannot write", dst);
    struct stat ost {};
    if (::fstat(out.get(), &ost) != 0) posix::throw_errno(errno, "cannot write", dst);
    if (!S_ISREG(ost.st_mode)) posix::throw_errno(EINVAL, "not a regular file", dst);
    if (::ftruncate(out.get(), 0) != 0) posix::throw_errno(errno, "cannot write", dst);
    posix::copy_regular(in.get(), out.get(), src, dst, st.st_mode & 07777, st);
    int fd = out.release();
    if (::close(fd) != 0 && errno != EINTR) posix::throw_errno(errno, "cannot write", dst);
}

// lstat; false when the path does not exist. Other errors throw.
bool lstat_path(const fs::path& p, struct stat& st) {
    if (::lstat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    posix::throw_errno(errno, "cannot inspect", p);
}

}  // namespace

void remove_tree_quietly(const fs::path& path) noexcept {
    try {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        (void)posix::remove_tree(path);
    } catch (...) {}
}

void Plan::add(const std::string& key, Undo undo) { undos[key] = std::move(undo); }
void Plan::on_finish(Action fn) { cleanups_.push_back(std::move(fn)); }
void Plan::on_success(Action fn) { on_success_.push_back(std::move(fn)); }

void Plan::finish(bool ok) {
    std::vector<Action> actions;
    if (ok) actions = on_success_;
    actions.insert(actions.end(), cleanups_.begin(), cleanups_.end());
    for (const auto& fn : actions) {
        try {
            if (fn) fn();
        } catch (const Interrupted&) {
            throw;
        } catch (...) {
            // A failing cleanup must not keep the others from running.
        }
    }
    cleanups_.clear();
    on_success_.clear();
}

// Repeated separators, "." parts and a trailing separator do not count; ".." does, since behind a link
// it leads somewhere else than the lexical parent.
fs::path journal_key(const fs::path& path) {
    fs::path key;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        key /= part;
    }
    if (key.empty() && !path.empty()) key = ".";
    return key;
}

FileJournal::FileJournal(const std::vector<fs::path>& paths, const fs::path& temp_root) {
    fs::path root = temp_root;
    if (root.empty()) {
        std::error_code ec;
        root = fs::temp_directory_path(ec);
        if (ec) root = "/tmp";
    }
    std::string templ = (root / "orvane-rollback-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) posix::throw_errno(errno, "cannot create the rollback folder", templ);
    dir_ = templ;
    try {
        for (const auto& given : paths) {
            fs::path key = journal_key(given);
            bool seen = false;
            for (const auto& [p, saved] : had_) {
                if (p == key) {
                    seen = true;
                    break;
                }
            }
            if (seen) continue;
            const std::size_t index = had_.size();
            std::optional<fs::path> saved;
            struct stat st {};
            if (lstat_path(key, st) && S_ISREG(st.st_mode)) {
                fs::path copy = dir_ / std::to_string(index);
                copy_regular(key, copy);
                saved = copy;
            }
            had_.emplace_back(key, saved);
        }
    } catch (...) {
        remove_tree_quietly(dir_);
        throw;
    }
}

bool FileJournal::existed(const fs::path& path) const {
    fs::path key = journal_key(path);
    for (const auto& [p, saved] : had_) {
        if (p == key) return saved.has_value();
    }
    return false;
}

void FileJournal::restore(const std::optional<std::vector<fs::path>>& paths) const {
    std::vector<fs::path> todo;
    if (paths) {
        for (const auto& p : *paths) todo.push_back(journal_key(p));
    } else {
        for (const auto& [p, saved] : had_) todo.push_back(p);
    }
    for (const auto& path : todo) {
        std::optional<fs::path> saved;
        for (const auto& [p, s] : had_) {
            if (p == path) {
                saved = s;
                break;
            }
        }
        struct stat st {};
        if (!saved) {
            if (lstat_path(path, st) && (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode))) {
                if (::unlink(path.c_str()) != 0 && errno != ENOENT) posix::throw_errno(errno, "cannot remove", path);
            }
            continue;
        }
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        if (lstat_path(path, st) && S_ISLNK(st.st_mode)) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) posix::throw_errno(errno, "cannot remove", path);
        }
        copy_regular(*saved, path);
    }
}

void FileJournal::discard() { remove_tree_quietly(dir_); }

std::optional<std::set<std::string>> entries(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::set<std::string> names;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        names.insert(it->path().filename().string());
    }
    if (ec) return std::nullopt;
    return names;
}

void remove_new(const fs::path& folder, const std::optional<std::set<std::string>>& before) {
    if (!before) {
        remove_tree_quietly(folder);
        return;
    }
    auto now = entries(folder);
    if (!now) return;
    for (const auto& name : *now) {
        if (before->count(name) != 0) continue;
        fs::path p = folder / name;
        struct stat st {};
        if (!lstat_path(p, st)) continue;
        if (S_ISDIR(st.st_mode)) {
            remove_tree_quietly(p);
        } else if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
            posix::throw_errno(errno, "cannot remove", p);
        }
    }
}

void restore_app(const fs::path& app_given, bool had_app) {
    fs::path app = journal_key(app_given);
    fs::path aside = app.parent_path() / (app.filename().string() + ".old");
    std::error_code ec;
    if (fs::is_directory(aside, ec)) {
        remove_tree_quietly(app);
        fs::rename(aside, app);
    } else if (!had_app) {
        remove_tree_quietly(app);
    }
}

std::vector<std::string> rollback(const Plan& plan, const std::vector<RanStep>& ran, routine::Log& log) {
    std::vector<std::string> failed;
    for (auto it = ran.rbegin(); it != ran.rend(); ++it) {
        auto found = plan.undos.find(it->key);
        if (found == plan.undos.end() || !found->second) continue;
        log.info("Rolling back: " + it->title);
        try {
            found->second();
        } catch (const std::exception& e) {
            log.warn("could not undo '" + it->title + "': " + e.what());
            failed.push_back(it->title);
        }
    }
    return failed;
}

}  // namespace orvane::install::routine::rollback
