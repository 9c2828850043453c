/*
 * Takes a failed run back: files saved beforehand are put back, the program tree is restored from
 * its aside folder, and the steps that ran are undone last to first. A Plan gathers undos by step
 * key, together with checks, cleanups and success actions; rollback() runs the undos, shortfalls()
 * is of use after it because a check may depend on an undo having run, and finish() runs the
 * cleanups. A FileJournal has to be built before the files change, since restore and as_before
 * work from what it saved. Only the POSIX branch records links, owners and modes.
 */
#include "orvane/install/routine/rollback.hpp"

#include <cerrno>
#include <climits>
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

#include "orvane/posix/atomic_write.hpp"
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

// Turns the plain failure value of a platform call into an exception, which rollback() logs under
// the title of the step.
[[noreturn]] void cannot(const char* what, const fs::path& p) {
    throw std::system_error(std::make_error_code(std::errc::io_error), std::string(what) + " " + p.string());
}

// A file or a link goes as itself; what a link leads to stays.
void remove_entry(const fs::path& p) {
    if (!platform::remove_tree(p)) cannot("cannot remove", p);
}

// Content and modification time of the regular file `src`, put at `dst` (a file rewritten in place, or new).
void copy_file(const fs::path& src, const fs::path& dst, bool into_new) {
    // The whole source is read before the target is opened, so an unreadable source leaves the
    // target untouched.
    const auto bytes = platform::read_file_no_follow(src);
    if (!bytes) cannot("cannot read", src);
    platform::NewFile out = into_new ? platform::create_new_file(dst) : platform::rewrite_file(dst);
    out.write(*bytes);
    out.flush();
    out.close();
    std::error_code ec;
    // The time is copied as best it can be: an error stays in `ec` and is dropped, and as_before
    // compares content alone on this platform.
    const auto when = fs::last_write_time(src, ec);
    if (!ec) fs::last_write_time(dst, when, ec);
}

}  // namespace

// A file or a link at `path` stays, as only a real folder is removed. Failures are swallowed
// because an exception leaving a noexcept function ends the program.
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
    // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO, which
    // the type check then refuses. When `name` is given, `path` only serves the error messages.
    Fd in(name ? ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
               : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) posix::throw_errno(errno, "cannot read", path);
    if (::fstat(in.get(), &st) != 0) posix::throw_errno(errno, "cannot read", path);
    if (!S_ISREG(st.st_mode)) posix::throw_errno(EINVAL, "not a regular file", path);
    return in;
}

// Copies content, permission bits and the two times of a regular file onto `out`, then (with `owner`)
// gives it that owner and the mode again, and closes it.
void copy_onto(Fd in, const struct stat& st, Fd out, const fs::path& src, const fs::path& dst,
               const std::optional<posix::Owner>& owner = std::nullopt) {
    // The caller's open may have failed and arrives here as an invalid descriptor with its errno,
    // so this test has to come before any other system call.
    if (out.get() < 0) posix::throw_errno(errno, "cannot write", dst);
    struct stat ost {};
    if (::fstat(out.get(), &ost) != 0) posix::throw_errno(errno, "cannot write", dst);
    if (!S_ISREG(ost.st_mode)) posix::throw_errno(EINVAL, "not a regular file", dst);
    // The target may hold longer content: 10 saved bytes written over 25 would leave 15 old ones
    // at the end. The cut comes after the type check, so nothing but a regular file is emptied.
    if (::ftruncate(out.get(), 0) != 0) posix::throw_errno(errno, "cannot write", dst);
    posix::copy_regular(in.get(), out.get(), src, dst, st.st_mode & 07777, st);
    // A change of owner can clear the set-user-ID and set-group-ID bits, which is why the mode is
    // given along with the owner.
    if (owner) posix::set_owner_and_mode(out.get(), dst, st.st_mode & 07777, owner);
    // Closed by hand, because a late write error may only show at close and a destructor could not
    // report it. Releasing first keeps the descriptor from being closed twice.
    int fd = out.release();
    if (::close(fd) != 0 && errno != EINTR) posix::throw_errno(errno, "cannot write", dst);
}

// The folder that holds `path`, opened as the caller named it (the folders on the way are the caller's
// choice), and the name of `path` in it; `dir` is invalid with errno set when the folder cannot be opened.
struct Place {
    Fd dir;
    std::string name;
};
Place place_of(const fs::path& path, bool make) {
    // A bare name such as `a.conf` has no parent part and is looked up in the current folder.
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (make) fs::create_directories(parent);
    return {posix::open_folder_following(parent), path.filename().string()};
}
// ENOTDIR counts as well: when a part of the way is a file, nothing can stand at the path below
// it.
bool gone(int err) { return err == ENOENT || err == ENOTDIR; }

// fstatat without following; false when nothing stands there. Other errors throw.
bool stat_at(const Place& at, struct stat& st, const fs::path& shown) {
    if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (gone(errno)) return false;
    posix::throw_errno(errno, "cannot inspect", shown);
}

std::string link_text(const Place& at, const fs::path& shown) {
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(at.dir.get(), at.name.c_str(), text.data(), text.size());
    if (n < 0) posix::throw_errno(errno, "cannot read the link", shown);
    // readlinkat cuts a long target without an error, so a result that fills the whole buffer may
    // be incomplete and is refused. Without this a shortened target could be saved and later put
    // back.
    if (static_cast<std::size_t>(n) >= text.size()) posix::throw_errno(ENAMETOOLONG, "cannot read the link", shown);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

void unlink_at(const Place& at, const fs::path& shown) {
    // An entry that is already gone counts as removed. The call without flags does not take
    // folders, so a folder here ends in an error.
    if (::unlinkat(at.dir.get(), at.name.c_str(), 0) != 0 && !gone(errno))
        posix::throw_errno(errno, "cannot remove", shown);
}

// All that is left to read of `fd`.
std::string read_rest(const Fd& fd, const fs::path& shown) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) posix::throw_errno(errno, "cannot read", shown);
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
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
        // lstat sees a link to a folder as a link, so the tree it leads to is not removed.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        (void)posix::remove_tree(path);
    } catch (...) {}
}

#endif  // _WIN32

// A second undo under the same key replaces the first, so a step has one undo at most.
void Plan::add(const std::string& key, Undo undo) { undos[key] = std::move(undo); }
void Plan::on_finish(Action fn) { cleanups_.push_back(std::move(fn)); }
void Plan::on_success(Action fn) { on_success_.push_back(std::move(fn)); }

void Plan::expect(Check fn) { checks_.push_back(std::move(fn)); }

// Runs the checks in the order they were added and collects the texts they return. A check that
// throws adds its message instead, so a state that could not be examined is reported and not taken
// as restored.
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

// Success actions run before the cleanups and are left out when `ok` is false. Both lists are
// emptied at the end, so a second call does nothing. Interrupted is passed on at once, which
// leaves the remaining actions unrun and the lists filled.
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
    // `/etc//orvane/./a.conf` and `/etc/orvane/a.conf/` both become `/etc/orvane/a.conf`, while
    // `/etc/x/../a.conf` keeps its `..`. A path made of dots alone, such as `./.`, becomes `.`,
    // and an empty path stays empty.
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
    // The destructor does not run for an object whose constructor throws, so the half-filled
    // folder is removed here before the error goes on.
    try {
        for (const auto& given : paths) {
            Entry e{journal_key(given)};
            if (find(e.path)) continue;
            if (platform::entry_kind(e.path) == EntryKind::file) {
                // Copies are named by the position of their entry and not by file name, so
                // `a/x.conf` and `b/x.conf` as the first two entries become 0 and 1 and do not
                // collide.
                e.copy = std::to_string(had_.size());
                copy_file(e.path, dir_ / platform::utf8_path(e.copy), true);
                e.was = Was::file;
            }
            had_.push_back(std::move(e));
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
            Entry e{journal_key(given)};
            if (find(e.path)) continue;
            const Place at = place_of(e.path, false);
            struct stat st {};
            // A missing parent just means that nothing stood at the path. Any other failure leaves
            // the earlier state unknown, and a journal that cannot tell must not be used for a
            // restore.
            if (!at.dir && !gone(errno)) posix::throw_errno(errno, "cannot inspect", e.path);
            if (at.dir && stat_at(at, st, e.path)) {
                if (S_ISREG(st.st_mode)) {
                    e.copy = std::to_string(had_.size());
                    // open_source fills `st` anew from the opened file, so the owner and mode
                    // noted below belong to the file that was copied, even if the name changed
                    // hands after the lookup.
                    Fd in = open_source(at.dir.get(), e.path, at.name.c_str(), st);
                    copy_onto(std::move(in), st, posix::create_new_at(folder_->fd(), e.copy.c_str(), 0600), e.path,
                              dir_ / e.copy);
                    e.was = Was::file;
                    e.uid = st.st_uid;
                    e.gid = st.st_gid;
                    e.mode = st.st_mode & 07777;
                } else if (S_ISLNK(st.st_mode)) {
                    e.target = link_text(at, e.path);
                    e.was = Was::link;
                }
            }
            had_.push_back(std::move(e));
        }
    } catch (...) {
        folder_->remove();
        throw;
    }
}

FileJournal::~FileJournal() = default;

#endif  // _WIN32

// `key` must already have gone through journal_key, since paths are compared as they stand. The
// pointer leads into had_, where a later push_back may move the entries, so it is used at once or
// the entry is copied.
const FileJournal::Entry* FileJournal::find(const fs::path& key) const {
    for (const auto& e : had_)
        if (e.path == key) return &e;
    return nullptr;
}

FileJournal::Was FileJournal::was(const fs::path& path) const {
    const Entry* e = find(journal_key(path));
    // A path the journal was not given also answers missing, the same as one where nothing stood.
    return e ? e->was : Was::missing;
}

// Without `paths`, all entries are put back in the order in which they were saved. A named path
// that the journal does not know is handled as one where nothing stood, so a file or link found
// there is removed. The first failure throws and leaves the later entries as they are.
void FileJournal::restore(const std::optional<std::vector<fs::path>>& paths) const {
    std::vector<Entry> todo;
    if (paths) {
        for (const auto& p : *paths) {
            const Entry* e = find(journal_key(p));
            todo.push_back(e ? *e : Entry{journal_key(p)});
        }
    } else {
        todo = had_;
    }
    for (const auto& e : todo) {
        const fs::path& path = e.path;
#if defined(_WIN32)
        if (e.was != Was::file) {
            const EntryKind kind = platform::entry_kind(path);
            // A folder at the path is left standing, since the journal does not save folders.
            if (kind == EntryKind::link || kind == EntryKind::file) remove_entry(path);
            continue;
        }
        if (path.has_parent_path()) fs::create_directories(path.parent_path());
        // The link goes first, so that the saved content lands in a file under this name and not
        // in what the link leads to.
        if (platform::entry_kind(path) == EntryKind::link) remove_entry(path);
        if (platform::entry_kind(dir_) != EntryKind::folder) cannot("the rollback folder is gone:", dir_);
        copy_file(dir_ / platform::utf8_path(e.copy), path, false);
#else
        // Missing parent folders are made only when something has to be put back. For an entry
        // that was missing, an absent parent already is the wanted state, and the next check skips
        // it.
        const Place at = place_of(path, e.was != Was::missing);
        if (!at.dir) {
            if (e.was == Was::missing && gone(errno)) continue;
            posix::throw_errno(errno, "cannot open the folder of", path);
        }
        struct stat st {};
        const bool there = stat_at(at, st, path);
        const bool file_or_link = there && (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode));
        switch (e.was) {
            case Was::missing:
                if (file_or_link) unlink_at(at, path);
                break;
            case Was::link:
                // A link that still has its saved target is not touched. Otherwise the old entry
                // has to go first, because symlinkat does not replace an existing name; with a
                // folder in the way it fails and the error is thrown.
                if (there && S_ISLNK(st.st_mode) && link_text(at, path) == e.target) break;
                if (file_or_link) unlink_at(at, path);
                if (::symlinkat(e.target.c_str(), at.dir.get(), at.name.c_str()) != 0)
                    posix::throw_errno(errno, "cannot put back the link", path);
                break;
            case Was::file: {
                // The open below refuses links, so a link is removed first. A regular file stays
                // and is rewritten in place, which keeps its other hard links attached to it.
                if (there && S_ISLNK(st.st_mode)) unlink_at(at, path);
                if (!folder_->is_open()) posix::throw_errno(ENOENT, "the rollback folder is gone", dir_);
                struct stat saved {};
                Fd in = open_source(folder_->fd(), dir_ / e.copy, e.copy.c_str(), saved);
                // Content and times come from the copy, but the permission bits come from the
                // entry. The type bits are kept: 0100600 with a recorded mode of 0644 gives
                // 0100644.
                saved.st_mode = (saved.st_mode & ~static_cast<mode_t>(07777)) | static_cast<mode_t>(e.mode);
                // A file that has to be created starts with 0600, so other accounts cannot open it
                // before copy_onto has set its real mode and owner. O_NONBLOCK makes the open fail
                // at once on a FIFO without a reader instead of waiting.
                Fd out(::openat(at.dir.get(), at.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                                0600));
                copy_onto(std::move(in), saved, std::move(out), dir_ / e.copy, path,
                          posix::Owner{static_cast<uid_t>(e.uid), static_cast<gid_t>(e.gid)});
                break;
            }
        }
#endif
    }
}

// Changes nothing and tells whether `path` is in the state that restore would bring about. POSIX
// compares link targets, owner, group, permission bits and content, but not times. A folder where
// nothing stood before counts as unchanged, in line with restore leaving folders alone.
bool FileJournal::as_before(const fs::path& path) const {
    const fs::path key = journal_key(path);
    const Entry* found = find(key);
    const Entry e = found ? *found : Entry{key};
#if defined(_WIN32)
    const EntryKind kind = platform::entry_kind(key);
    if (e.was != Was::file) return kind != EntryKind::file && kind != EntryKind::link;
    if (kind != EntryKind::file) return false;
    const auto now = platform::read_file_no_follow(key);
    const auto saved = platform::read_file_no_follow(dir_ / platform::utf8_path(e.copy));
    return now && saved && *now == *saved;
#else
    const Place at = place_of(key, false);
    if (!at.dir) {
        if (!gone(errno)) posix::throw_errno(errno, "cannot open the folder of", key);
        // Without its parent folder nothing can stand at the path, which is right only for an
        // entry that was missing.
        return e.was == Was::missing;
    }
    struct stat st {};
    const bool there = stat_at(at, st, key);
    switch (e.was) {
        case Was::missing:
            return !there || !(S_ISLNK(st.st_mode) || S_ISREG(st.st_mode));
        case Was::link:
            return there && S_ISLNK(st.st_mode) && link_text(at, key) == e.target;
        case Was::file: {
            // The file's attributes are compared before any content is read: a mode that went from
            // 0640 to 0644 already settles the answer.
            if (!there || !S_ISREG(st.st_mode) || st.st_uid != e.uid || st.st_gid != e.gid ||
                (st.st_mode & 07777) != e.mode)
                return false;
            if (!folder_->is_open()) posix::throw_errno(ENOENT, "the rollback folder is gone", dir_);
            struct stat now_st {
            }, saved_st{};
            const Fd now = open_source(at.dir.get(), key, at.name.c_str(), now_st);
            const Fd saved = open_source(folder_->fd(), dir_ / e.copy, e.copy.c_str(), saved_st);
            return read_rest(now, key) == read_rest(saved, dir_ / e.copy);
        }
    }
    return false;
#endif
}

#if defined(_WIN32)
// Once the copies are gone, restore stops with an error at a saved file, while entries without a
// copy can still be handled.
void FileJournal::discard() { (void)platform::remove_tree(dir_); }
#else
void FileJournal::discard() { folder_->remove(); }
#endif

// No value means the folder could not be listed to the end, an empty set that it holds nothing.
// remove_new depends on the difference: without a set it removes the whole folder, with an empty
// one only the entries inside.
std::optional<std::set<std::string>> entries(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::set<std::string> names;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        names.insert(platform::utf8_text(it->path().filename()));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own check is reached and the error has to be caught here. Otherwise a partial list would
    // pass as complete.
    if (ec) return std::nullopt;
    return names;
}

// Goes by names alone: with a and b before and a, b and c now, only c is removed, and a stays even
// if its content changed. When the folder cannot be listed now, nothing is removed.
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
        // The type comes from lstat, so a link to a folder takes the other branch and is unlinked
        // itself.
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
    // The order matters: the tree in place is removed only when restore_aside reports false and no
    // program was there before. With `had_app` true it stays, because it may be the user's only
    // program.
    if (!restore_aside(app, deps) && !had_app) remove_copy(app, deps);
}

void remove_asides(const fs::path& app) {
    remove_tree_quietly(aside_dir(app));
    remove_tree_quietly(older_aside_dir(app));
}

// Must be called before the step moves or copies anything, because the state of the tree is judged
// here and now. The check added to the plan and the returned undo both work from these findings
// later.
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
    // An earlier version's tree without the core program is no program either, though nothing marks it.
    const bool no_program = cut_short || (!leftover_ran && never_ran(app));
    // Two whole unmarked trees: the one in place is put back and the other kept, and the note says so.
    const bool unknown = !leftover_ran && !no_program && ran_unknown(app);
    // The identity is taken where the program stands now, aside or in place, and the check later
    // expects that same tree at `app`.
    const auto program = no_program ? std::nullopt : folder_identity(leftover_ran ? aside_dir(app) : app);
    // Shared by the check and the undo. Until the undo has run the check stays silent, since a
    // tree that differs is what an install is meant to leave.
    auto undone = std::make_shared<bool>(false);
    plan.expect([app, program, no_program, unknown, undone]() -> std::optional<std::string> {
        // With no identity to compare and no tree known to be incomplete, there is nothing to
        // judge.
        if (!*undone || (!program && !no_program)) return std::nullopt;
        if (program && folder_identity(app) == program) {
            if (unknown && folder_identity(aside_dir(app)))
                return t("installer.rollback.app_unknown", {{"app", app.string()}, {"aside", aside_dir(app).string()}});
            return std::nullopt;
        }
        // Reached when `app` does not hold the tree noted at the start, or when that tree was no
        // complete program to begin with.
        return t("installer.rollback.app_incomplete", {{"app", app.string()}});
    });
    return [app, had_app, cut_short, undone, after] {
        // If this throws, `undone` stays false and `after` does not run. The check then says
        // nothing, and the failure is reported by rollback() alone.
        rollback::restore_app(app, had_app);
        // A cut-short tree put back stays known as one.
        if (cut_short && folder_identity(app)) mark_copying(app);
        *undone = true;
        if (after) after();
    };
}

// Goes backwards so that each undo meets the state its own step left behind. A failed undo does
// not stop the others: if the second of two steps cannot be undone, the first is still tried and
// the result holds the second one's title. Steps without an undo are passed over without a log
// line.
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
