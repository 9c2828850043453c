#include "orvane/install/routine/rollback.hpp"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/text/text.hpp"

#if defined(_WIN32)
#include <ctime>

#include "orvane/platform/files.hpp"
#include "orvane/posix/random_name.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane/posix/errors.hpp"
#include "orvane/posix/io.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/private_folder.hpp"
#include "orvane/posix/tree.hpp"
#include "orvane/posix/unique_fd.hpp"
#endif

namespace orvane::install::routine::rollback {

#if defined(_WIN32)

namespace {

using platform::EntryKind;

[[noreturn]] void cannot(const char* what, const fs::path& p) {
    throw std::system_error(std::make_error_code(std::errc::io_error), std::string(what) + " " + p.string());
}

// A file or a link goes as itself; what a link leads to stays.
void remove_entry(const fs::path& p) {
    if (!platform::remove_tree(p)) cannot("cannot remove", p);
}

// Content and modification time of the regular file `src`, put at `dst` (a file rewritten in place, or new).
void copy_file(const fs::path& src, const fs::path& dst, bool into_new) {
    const auto bytes = platform::read_file_no_follow(src);
    if (!bytes) cannot("cannot read", src);
    platform::NewFile out = into_new ? platform::create_new_file(dst) : platform::rewrite_file(dst);
    out.write(*bytes);
    out.flush();
    out.close();
    std::error_code ec;
    const auto when = fs::last_write_time(src, ec);
    if (!ec) fs::last_write_time(dst, when, ec);
}

}  // namespace

void remove_tree_quietly(const fs::path& path) noexcept {
    try {
        if (platform::entry_kind(path) == EntryKind::folder) (void)platform::remove_tree(path);
    } catch (...) {}
}

#else

namespace {

using Fd = posix::UniqueFd;

// A regular file opened for reading at `path` (or at `name` below `dirfd`), never through a link.
Fd open_source(int dirfd, const fs::path& path, const char* name, struct stat& st) {
    Fd in(name ? ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
               : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) posix::throw_errno(errno, "cannot read", path);
    if (::fstat(in.get(), &st) != 0) posix::throw_errno(errno, "cannot read", path);
    if (!S_ISREG(st.st_mode)) posix::throw_errno(EINVAL, "not a regular file", path);
    return in;
}

// Copies content, permission bits and the two times of a regular file onto `out`, then closes it.
void copy_onto(Fd in, const struct stat& st, Fd out, const fs::path& src, const fs::path& dst) {
    if (out.get() < 0) posix::throw_errno(errno, "cannot write", dst);
    struct stat ost {};
    if (::fstat(out.get(), &ost) != 0) posix::throw_errno(errno, "cannot write", dst);
    if (!S_ISREG(ost.st_mode)) posix::throw_errno(EINVAL, "not a regular file", dst);
    if (::ftruncate(out.get(), 0) != 0) posix::throw_errno(errno, "cannot write", dst);
    posix::copy_regular(in.get(), out.get(), src, dst, st.st_mode & 07777, st);
    int fd = out.release();
    if (::close(fd) != 0 && errno != EINTR) posix::throw_errno(errno, "cannot write", dst);
}

// Saves the system file `src` as the new entry `name` of the journal folder.
void save_into(const fs::path& src, int dirfd, const std::string& name, const fs::path& shown) {
    struct stat st {};
    Fd in = open_source(AT_FDCWD, src, nullptr, st);
    copy_onto(std::move(in), st, posix::create_new_at(dirfd, name.c_str(), 0600), src, shown);
}

// Puts the journal entry `name` back at the system path `dst`; overwrites only a regular file there.
void restore_from(int dirfd, const std::string& name, const fs::path& shown, const fs::path& dst) {
    struct stat st {};
    Fd in = open_source(dirfd, shown, name.c_str(), st);
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    copy_onto(std::move(in), st, std::move(out), shown, dst);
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

#endif  // _WIN32

void Plan::add(const std::string& key, Undo undo) { undos[key] = std::move(undo); }
void Plan::on_finish(Action fn) { cleanups_.push_back(std::move(fn)); }
void Plan::on_success(Action fn) { on_success_.push_back(std::move(fn)); }

void Plan::expect(Check fn) { checks_.push_back(std::move(fn)); }

std::vector<std::string> Plan::shortfalls() const {
    std::vector<std::string> out;
    for (const auto& fn : checks_) {
        if (!fn) continue;
        try {
            if (auto missing = fn()) out.push_back(*missing);
        } catch (const std::exception& e) {
            out.push_back(e.what());
        }
    }
    return out;
}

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

#if defined(_WIN32)

FileJournal::FileJournal(const std::vector<fs::path>& paths, const fs::path& temp_root) {
    // Named for its run like the POSIX folder, so the tidy-up of a later run can tell a killed run's folder.
    const std::string prefix = "orvane-rollback-" + std::to_string(::_getpid()) + "-" +
                               std::to_string(static_cast<long long>(std::time(nullptr))) + "-";
    dir_ = platform::make_private_temp_dir(prefix, temp_root);
    try {
        for (const auto& given : paths) {
            fs::path key = journal_key(given);
            bool seen = false;
            for (const auto& [p, saved] : had_) seen = seen || p == key;
            if (seen) continue;
            std::optional<std::string> saved;
            if (platform::entry_kind(key) == EntryKind::file) {
                const std::string name = std::to_string(had_.size());
                copy_file(key, dir_ / platform::utf8_path(name), true);
                saved = name;
            }
            had_.emplace_back(key, saved);
        }
    } catch (...) {
        (void)platform::remove_tree(dir_);
        throw;
    }
}

FileJournal::~FileJournal() { discard(); }

#else

FileJournal::FileJournal(const std::vector<fs::path>& paths, const fs::path& temp_root) {
    fs::path root = temp_root;
    if (root.empty()) {
        std::error_code ec;
        root = fs::temp_directory_path(ec);
        if (ec) root = "/tmp";
    }
    folder_ = std::make_unique<posix::PrivateFolder>(
        root, [] { return posix::run_name("orvane-rollback-"); }, "cannot create the rollback folder");
    dir_ = folder_->path();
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
            std::optional<std::string> saved;
            struct stat st {};
            if (lstat_path(key, st) && S_ISREG(st.st_mode)) {
                const std::string name = std::to_string(index);
                save_into(key, folder_->fd(), name, dir_ / name);
                saved = name;
            }
            had_.emplace_back(key, saved);
        }
    } catch (...) {
        folder_->remove();
        throw;
    }
}

FileJournal::~FileJournal() = default;

#endif  // _WIN32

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
        std::optional<std::string> saved;
        for (const auto& [p, s] : had_) {
            if (p == path) {
                saved = s;
                break;
            }
        }
#if defined(_WIN32)
        if (!saved) {
            const EntryKind kind = platform::entry_kind(path);
            if (kind == EntryKind::link || kind == EntryKind::file) remove_entry(path);
            continue;
        }
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        if (platform::entry_kind(path) == EntryKind::link) remove_entry(path);
        if (platform::entry_kind(dir_) != EntryKind::folder) cannot("the rollback folder is gone:", dir_);
        copy_file(dir_ / platform::utf8_path(*saved), path, false);
#else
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
        if (!folder_->is_open()) posix::throw_errno(ENOENT, "the rollback folder is gone", dir_);
        restore_from(folder_->fd(), *saved, dir_ / *saved, path);
#endif
    }
}

#if defined(_WIN32)
void FileJournal::discard() { (void)platform::remove_tree(dir_); }
#else
void FileJournal::discard() { folder_->remove(); }
#endif

std::optional<std::set<std::string>> entries(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::set<std::string> names;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        names.insert(platform::utf8_text(it->path().filename()));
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
        fs::path p = folder / platform::utf8_path(name);
#if defined(_WIN32)
        const platform::EntryKind kind = platform::entry_kind(p);
        if (kind == platform::EntryKind::folder)
            remove_tree_quietly(p);
        else if (kind != platform::EntryKind::missing)
            remove_entry(p);
#else
        struct stat st {};
        if (!lstat_path(p, st)) continue;
        if (S_ISDIR(st.st_mode)) {
            remove_tree_quietly(p);
        } else if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
            posix::throw_errno(errno, "cannot remove", p);
        }
#endif
    }
}

void restore_app(const fs::path& app_given, bool had_app, const TreeDeps& deps) {
    const fs::path app = journal_key(app_given);
    if (!restore_aside(app, deps) && !had_app) remove_copy(app, deps);
}

void remove_asides(const fs::path& app) {
    remove_tree_quietly(aside_dir(app));
    remove_tree_quietly(older_aside_dir(app));
}

Undo app_undo(Plan& plan, const fs::path& app_given, Action after) {
    const fs::path app = journal_key(app_given);
    std::error_code ec;
    // The tree that ran: the one a killed run left aside when it had begun a copy, else the one in place
    // unless a run of this version began it and did not finish it.
    const bool leftover_ran = judge_leftover(app) == Leftover::program;
    // A program waiting aside is one to keep as much as one in place: the undo of a failed copy finds it
    // back in place already.
    const bool had_app = fs::exists(fs::symlink_status(app, ec)) || leftover_ran;
    const bool cut_short = !leftover_ran && tree_cut_short(app);
    const auto program = cut_short ? std::nullopt : folder_identity(leftover_ran ? aside_dir(app) : app);
    auto undone = std::make_shared<bool>(false);
    plan.expect([app, program, cut_short, undone]() -> std::optional<std::string> {
        if (!*undone || (!program && !cut_short) || (program && folder_identity(app) == program)) return std::nullopt;
        return t("installer.rollback.app_incomplete", {{"app", app.string()}});
    });
    return [app, had_app, cut_short, undone, after] {
        rollback::restore_app(app, had_app);
        // A cut-short tree put back stays known as one.
        if (cut_short && folder_identity(app)) mark_copying(app);
        *undone = true;
        if (after) after();
    };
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
