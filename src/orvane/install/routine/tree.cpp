#include "orvane/install/routine/tree.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/text/text.hpp"

#if defined(_WIN32)
#include "orvane/platform/files.hpp"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane/posix/errors.hpp"
#include "orvane/posix/io.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/tree.hpp"
#include "orvane/posix/unique_fd.hpp"
#endif

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

struct Failure {
    fs::path src, dest;
    std::string reason;
    int err = EIO;
};

#if !defined(_WIN32)
void copy_file_at(int sfd_dir, int dfd_dir, const std::string& name, const struct stat& st) {
    posix::UniqueFd in(::openat(sfd_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) posix::throw_errno(errno, name);
    posix::UniqueFd out = posix::create_new_at(dfd_dir, name.c_str(), 0600);
    if (!out) posix::throw_errno(errno, name);
    posix::copy_regular(in.get(), out.get(), name, name, st.st_mode & 07777, st);
}

void copy_folder(int sfd, int dfd, const fs::path& src, const fs::path& dest, std::vector<Failure>& failures) {
    std::vector<std::string> names;
    try {
        names = posix::list_names(sfd, "folder");
    } catch (const std::system_error& e) {
        failures.push_back({src, dest, e.code().message(), e.code().value()});
        return;
    }
    for (const auto& name : names) {
        fs::path s = src / name, d = dest / name;
        try {
            struct stat st {};
            if (::fstatat(sfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) posix::throw_errno(errno, s);
            if (S_ISLNK(st.st_mode)) {
                std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
                ssize_t n = ::readlinkat(sfd, name.c_str(), target.data(), target.size());
                if (n < 0) posix::throw_errno(errno, s);
                std::string text(target.data(), static_cast<size_t>(n));
                if (::symlinkat(text.c_str(), dfd, name.c_str()) != 0) posix::throw_errno(errno, d);
            } else if (S_ISDIR(st.st_mode)) {
                if (::mkdirat(dfd, name.c_str(), 0700) != 0) posix::throw_errno(errno, d);
                posix::UniqueFd sub_s = posix::open_folder_at(sfd, name.c_str());
                if (!sub_s) posix::throw_errno(errno, s);
                posix::UniqueFd sub_d = posix::open_folder_at(dfd, name.c_str());
                if (!sub_d) posix::throw_errno(errno, d);
                copy_folder(sub_s.get(), sub_d.get(), s, d, failures);
                // A folder gets its bits and times after its contents are in place.
                if (::fchmod(sub_d.get(), st.st_mode & 07777) != 0) posix::throw_errno(errno, d);
                struct timespec times[2] = {st.st_atim, st.st_mtim};
                if (::futimens(sub_d.get(), times) != 0) posix::throw_errno(errno, d);
            } else if (S_ISREG(st.st_mode)) {
                copy_file_at(sfd, dfd, name, st);
            } else if (S_ISFIFO(st.st_mode)) {
                if (::mkfifoat(dfd, name.c_str(), st.st_mode & 0777) != 0) posix::throw_errno(errno, d);
            } else {
                throw std::runtime_error("not a file, folder, link or pipe");
            }
        } catch (const std::system_error& e) {
            failures.push_back({s, d, e.code().message(), e.code().value()});
        } catch (const std::exception& e) {
            failures.push_back({s, d, e.what()});
        }
    }
}

#endif  // !_WIN32

// A disk that runs out of space or inodes fails every remaining entry: the message names the causes,
// most frequent first, and a few entries; the error carries the whole list.
CopyError copy_error(const std::vector<Failure>& failures) {
    constexpr std::size_t SHOWN = 3;
    std::vector<std::pair<std::string, std::size_t>> causes;  // in order of first appearance
    std::vector<std::string> all;
    for (const auto& f : failures) {
        auto it = std::find_if(causes.begin(), causes.end(), [&](const auto& c) { return c.first == f.reason; });
        if (it == causes.end())
            causes.emplace_back(f.reason, 1);
        else
            ++it->second;
        all.push_back(f.src.string() + " -> " + f.dest.string() + " (" + f.reason + ")");
    }
    std::stable_sort(causes.begin(), causes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const std::size_t n = failures.size();
    std::string msg = "could not copy " + std::to_string(n) + " entr" + (n == 1 ? "y" : "ies") + ": ";
    for (std::size_t i = 0; i < causes.size() && i < SHOWN; ++i) {
        if (i) msg += "; ";
        msg += causes[i].first;
        if (causes.size() > 1) msg += " (" + std::to_string(causes[i].second) + ")";
    }
    if (causes.size() > SHOWN) msg += "; " + std::to_string(causes.size() - SHOWN) + " other causes";
    msg += " - ";
    for (std::size_t i = 0; i < n && i < SHOWN; ++i) msg += (i ? ", " : "") + failures[i].src.string();
    if (n > SHOWN) msg += " and " + std::to_string(n - SHOWN) + " more (the installer log lists them all)";
    const auto& top = causes.front().first;
    const auto first =
        std::find_if(failures.begin(), failures.end(), [&](const Failure& f) { return f.reason == top; });
    return CopyError(first->err, msg, std::move(all));
}

std::vector<std::string> parts_of(const std::string& p) {
    std::vector<std::string> parts;
    for (const auto& c : platform::utf8_path(p)) {
        std::string s = platform::utf8_text(c);
        if (!s.empty()) parts.push_back(s);
    }
    return parts;
}

}  // namespace

fs::path payload_exe(const fs::path& payload, platform::Platform platform) {
    return payload / platform::utf8_path(std::string(APP_EXE) + (platform.is_windows() ? ".exe" : ""));
}

bool detail::_inside(const std::string& base, const std::string& target) {
    auto b = parts_of(base), t = parts_of(target);
    if (b.size() > t.size()) return false;
    return std::equal(b.begin(), b.end(), t.begin());
}

#if defined(_WIN32)

namespace {

using platform::EntryKind;

[[noreturn]] void fail_at(std::errc err, const fs::path& p) {
    throw std::system_error(std::make_error_code(err), p.string());
}

void remove_entry(const fs::path& p) {
    if (!platform::remove_tree(p)) fail_at(std::errc::io_error, p);
}

// The modification time, where it can be read and set.
void copy_time(const fs::path& src, const fs::path& dest) {
    std::error_code ec;
    const auto when = fs::last_write_time(src, ec);
    if (!ec) fs::last_write_time(dest, when, ec);
}

void copy_folder(const fs::path& src, const fs::path& dest, std::vector<Failure>& failures) {
    std::vector<std::string> names;
    {
        std::error_code ec;
        fs::directory_iterator it(src, ec);
        for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
            names.push_back(platform::utf8_text(it->path().filename()));
        if (ec) {
            failures.push_back({src, dest, ec.message(), ec.value()});
            return;
        }
    }
    for (const auto& name : names) {
        fs::path s = src / platform::utf8_path(name), d = dest / platform::utf8_path(name);
        try {
            const EntryKind kind = platform::entry_kind(s);
            if (kind == EntryKind::link) {
                // A link or junction would have to be made anew with the rights to make links; the
                // program tree has none, so one there is reported rather than followed or dropped.
                throw std::runtime_error("a link or junction, which is not copied on Windows");
            } else if (kind == EntryKind::folder) {
                fs::create_directory(d);
                copy_folder(s, d, failures);
                copy_time(s, d);
            } else if (kind == EntryKind::file) {
                fs::copy_file(s, d, fs::copy_options::none);
                copy_time(s, d);
            } else {
                throw std::runtime_error("not a file, folder, link or pipe");
            }
        } catch (const std::system_error& e) {
            failures.push_back({s, d, e.code().message(), e.code().value()});
        } catch (const std::exception& e) {
            failures.push_back({s, d, e.what()});
        }
    }
}

void secure_walk(const fs::path& folder, const std::string& base, const std::function<void(const std::string&)>& warn) {
    std::vector<std::string> dirs, others;
    {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return;  // an unlistable folder is passed over with its subtree
        for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code dir_ec;
            (fs::is_directory(it->path(), dir_ec) ? dirs : others)
                .push_back(platform::utf8_text(it->path().filename()));
        }
    }
    std::vector<fs::path> enter;
    for (const auto* group : {&dirs, &others}) {
        for (const auto& n : *group) {
            fs::path p = folder / platform::utf8_path(n);
            const EntryKind kind = platform::entry_kind(p);
            if (kind == EntryKind::link) {
                fs::path target = resolve_tolerant(p);
                if (!detail::_inside(base, platform::utf8_text(target))) {
                    remove_entry(p);
                    warn(t("installer.routine.dropped_link", {{"path", p.string()}, {"target", target.string()}}));
                }
                continue;
            }
            if (kind != EntryKind::file && kind != EntryKind::folder) {
                if (kind != EntryKind::missing) {
                    remove_entry(p);
                    warn(t("installer.routine.dropped_not_file", {{"path", p.string()}}));
                }
                continue;
            }
            if (kind == EntryKind::folder) enter.push_back(p);
        }
    }
    for (const auto& d : enter) secure_walk(d, base, warn);
}

}  // namespace

void copy_tree(const fs::path& src, const fs::path& dest) {
    if (platform::entry_kind(dest) != EntryKind::missing) fail_at(std::errc::file_exists, dest);
    // The source is the caller's choice, so a link at its own name is followed.
    std::error_code ec;
    if (!fs::is_directory(src, ec)) fail_at(std::errc::not_a_directory, src);
    fs::create_directories(dest.parent_path().empty() ? fs::path(".") : dest.parent_path());
    if (!fs::create_directory(dest)) fail_at(std::errc::file_exists, dest);
    std::vector<Failure> failures;
    copy_folder(src, dest, failures);
    copy_time(src, dest);
    if (!failures.empty()) throw copy_error(failures);
}

// Windows takes ".." before any link, as GetFullPathNameW does; the rest is the system's own resolution.
fs::path resolve_tolerant(const fs::path& path) { return platform::resolve_missing_tail(path); }

void secure_tree(const fs::path& root, const std::function<void(const std::string&)>& warn, bool) {
    // No set-id or group bits to clear here: the folder's access list is set by the caller.
    secure_walk(root, platform::utf8_text(resolve_tolerant(root)), warn);
}

bool tree_complete(const fs::path& dir) {
    try {
        return platform::entry_kind(dir / std::string(COMPLETE_MARKER)) == EntryKind::file;
    } catch (const std::system_error&) {
        return false;
    }
}

void mark_complete(const fs::path& dir) {
    platform::NewFile f = platform::create_new_file(dir / std::string(COMPLETE_MARKER));
    f.close();
}

namespace {

bool is_folder(const fs::path& p) { return platform::entry_kind(p) == EntryKind::folder; }
bool present(const fs::path& p) { return platform::entry_kind(p) != EntryKind::missing; }

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_identity(const fs::path& path) {
    // Renames keep no identity the platform layer can read here; a folder standing there is what counts.
    if (!is_folder(path)) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{0, 0};
}

#else  // POSIX

void copy_tree(const fs::path& src, const fs::path& dest) {
    std::error_code ec;
    if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) posix::throw_errno(EEXIST, dest);
    posix::UniqueFd sfd = posix::open_folder_following(src);
    if (!sfd) posix::throw_errno(errno, src);
    struct stat st {};
    ::fstat(sfd.get(), &st);
    fs::create_directories(dest.parent_path().empty() ? fs::path(".") : dest.parent_path());
    if (::mkdir(dest.c_str(), 0700) != 0) posix::throw_errno(errno, dest);
    posix::UniqueFd dfd = posix::open_folder(dest);
    if (!dfd) posix::throw_errno(errno, dest);
    std::vector<Failure> failures;
    copy_folder(sfd.get(), dfd.get(), src, dest, failures);
    if (::fchmod(dfd.get(), st.st_mode & 07777) != 0) failures.push_back({src, dest, std::strerror(errno), errno});
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(dfd.get(), times);
    sfd.reset();
    dfd.reset();
    if (!failures.empty()) throw copy_error(failures);
}

fs::path resolve_tolerant(const fs::path& path) {
    std::error_code ec;
    fs::path abs = path.is_absolute() ? path : fs::current_path(ec) / path;
    std::vector<fs::path> todo;
    for (const auto& c : abs.relative_path()) todo.push_back(c);
    std::reverse(todo.begin(), todo.end());
    // The root of the path itself: "/" here, the drive or share on Windows.
    fs::path done = abs.root_path();
    int links = 0;
    bool missing = false;
    while (!todo.empty()) {
        const fs::path c = todo.back();
        todo.pop_back();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            done = done.parent_path();
            continue;
        }
        fs::path next = done / c;
        const fs::file_status st = missing ? fs::file_status() : fs::symlink_status(next, ec);
        if (missing || ec || st.type() == fs::file_type::not_found) {
            missing = true;
            done = next;
            continue;
        }
        if (st.type() == fs::file_type::symlink && links < 40) {
            ++links;
            fs::path target = fs::read_symlink(next, ec);
            if (ec) {
                done = next;
                continue;
            }
            std::vector<fs::path> more;
            for (const auto& t : target.relative_path()) more.push_back(t);
            if (target.is_absolute()) done = target.root_path();
            for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
            continue;
        }
        done = next;
    }
    return done.lexically_normal();
}

namespace {

void secure_walk(const fs::path& folder, const std::string& base, const std::function<void(const std::string&)>& warn,
                 bool chmod) {
    std::vector<std::string> names;
    {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) return;  // an unlistable folder is passed over with its subtree
        while (struct dirent* ent = ::readdir(dir)) {
            std::string n = ent->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(dir);
    }
    // Folders and links to folders first, then the rest, each in listing order.
    std::vector<std::string> dirs, others;
    for (const auto& n : names) {
        std::error_code ec;
        (fs::is_directory(folder / n, ec) ? dirs : others).push_back(n);
    }
    std::vector<fs::path> enter;
    for (const auto* group : {&dirs, &others}) {
        for (const auto& n : *group) {
            fs::path p = folder / n;
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) posix::throw_errno(errno, p);
            if (S_ISLNK(st.st_mode)) {
                fs::path target = resolve_tolerant(p);
                if (!detail::_inside(base, platform::utf8_text(target))) {
                    if (::unlink(p.c_str()) != 0) posix::throw_errno(errno, p);
                    warn(t("installer.routine.dropped_link", {{"path", p.string()}, {"target", target.string()}}));
                }
                continue;
            }
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
                if (::unlink(p.c_str()) != 0) posix::throw_errno(errno, p);
                warn(t("installer.routine.dropped_not_file", {{"path", p.string()}}));
                continue;
            }
            if (chmod && (st.st_mode & STRIP_BITS)) {
                if (::fchmodat(AT_FDCWD, p.c_str(), (st.st_mode & 07777) & ~STRIP_BITS, AT_SYMLINK_NOFOLLOW) != 0)
                    posix::throw_errno(errno, p);
            }
            if (S_ISDIR(st.st_mode)) enter.push_back(p);
        }
    }
    for (const auto& d : enter) secure_walk(d, base, warn, chmod);
}

}  // namespace

void secure_tree(const fs::path& root, const std::function<void(const std::string&)>& warn, bool chmod) {
    std::string base = platform::utf8_text(resolve_tolerant(root));
    if (chmod) {
        struct stat st {};
        if (::lstat(root.c_str(), &st) != 0) posix::throw_errno(errno, root);
        if (::fchmodat(AT_FDCWD, root.c_str(), (st.st_mode & 07777) & ~STRIP_BITS, 0) != 0)
            posix::throw_errno(errno, root);
    }
    secure_walk(root, base, warn, chmod);
}

bool tree_complete(const fs::path& dir) {
    struct stat st {};
    return ::lstat((dir / std::string(COMPLETE_MARKER)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void mark_complete(const fs::path& dir) {
    const fs::path marker = dir / std::string(COMPLETE_MARKER);
    posix::UniqueFd fd = posix::create_new(marker, 0644);
    if (!fd) posix::throw_errno(errno, marker);
    if (::fsync(fd.get()) != 0) posix::throw_errno(errno, marker);
}

namespace {

bool is_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool present(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}
}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_identity(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(st.st_dev),
                                                   static_cast<std::uint64_t>(st.st_ino)};
}

#endif  // _WIN32

std::string aside_name(std::string_view name) { return std::string(name) + ".old"; }

fs::path aside_dir(const fs::path& dest) {
    return dest.parent_path() / platform::utf8_path(aside_name(platform::utf8_text(dest.filename())));
}

fs::path older_aside_dir(const fs::path& dest) { return aside_dir(aside_dir(dest)); }

std::string copying_name(std::string_view name) { return std::string(name) + ".copying"; }

fs::path copying_marker(const fs::path& dest) {
    return dest.parent_path() / platform::utf8_path(copying_name(platform::utf8_text(dest.filename())));
}

namespace {

fs::path moved_record(const fs::path& aside) { return aside / std::string(MOVED_ASIDE_MARKER); }

bool is_file(const fs::path& p) {
#if defined(_WIN32)
    return platform::entry_kind(p) == EntryKind::file;
#else
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
#endif
}

bool has_record(const fs::path& tree) { return is_file(moved_record(tree)); }

bool unmarked(const fs::path& tree) { return !tree_complete(tree) && !has_record(tree); }

std::string name_of(const fs::path& p) { return platform::utf8_text(p.filename()); }

// Every change a swap or a restore makes on disk goes through here, in the order a kill could cut it
// short; the seams let a test see each state such a kill leaves.
class Changes {
public:
    explicit Changes(const TreeDeps& deps) : deps_(deps) {}

    // A whole tree goes; a failure to remove all of it is an error.
    void remove(const fs::path& p) const {
        if (!present(p)) return;
        if (!remove_tree(p)) throw OSError(ENOTEMPTY, "could not remove " + p.string());
        note("removed " + name_of(p));
    }
    void remove_quietly(const fs::path& p) const noexcept {
        try {
            if (!present(p)) return;
            (void)remove_tree(p);
            note("removed " + name_of(p));
        } catch (...) {}
    }
    // Whatever stands at `p` goes: a folder as a tree, a file or link as itself.
    void clear(const fs::path& p) const {
        if (!present(p)) return;
        if (is_folder(p)) {
            remove(p);
            return;
        }
        std::error_code ec;
        if (!fs::remove(p, ec) && ec) throw fs::filesystem_error("could not remove", p, ec);
        note("removed " + name_of(p));
    }
    void move(const fs::path& from, const fs::path& to) const {
#if defined(_WIN32)
        fs::rename(from, to);
#else
        if (::rename(from.c_str(), to.c_str()) != 0) posix::throw_errno(errno, from);
#endif
        note("moved " + name_of(from) + " to " + name_of(to));
    }
    // An empty marker file, written through to the disk; one that stands already is kept.
    void leave(const fs::path& file) const {
        if (is_file(file)) return;
#if defined(_WIN32)
        platform::NewFile f = platform::create_new_file(file);
        f.close();
#else
        posix::UniqueFd fd = posix::create_new(file, 0644);
        if (!fd) posix::throw_errno(errno, file);
        if (::fsync(fd.get()) != 0) posix::throw_errno(errno, file);
#endif
        note("wrote " + name_of(file.parent_path()) + "/" + name_of(file));
    }
    void drop(const fs::path& file) const {
        if (!is_file(file)) return;
#if defined(_WIN32)
        remove_entry(file);
#else
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) posix::throw_errno(errno, file);
#endif
        note("removed " + name_of(file.parent_path()) + "/" + name_of(file));
    }
    void drop_quietly(const fs::path& file) const noexcept {
        try {
            drop(file);
        } catch (...) {}
    }
    void finished(const fs::path& dest) const {
        mark_complete(dest);
        note("marked " + name_of(dest) + " finished");
    }

private:
    bool remove_tree(const fs::path& p) const {
        if (deps_.remove_tree) return deps_.remove_tree(p);
#if defined(_WIN32)
        return platform::remove_tree(p);
#else
        return posix::remove_tree(p, {.unlock = true});
#endif
    }
    void note(const std::string& change) const {
        if (deps_.changed) deps_.changed(change);
    }

    const TreeDeps& deps_;
};

}  // namespace

bool tree_cut_short(const fs::path& dest) {
    if (!present(dest) || tree_complete(dest) || !present(copying_marker(dest))) return false;
    // A swap leaves the marker only once the tree that stood in dest waits aside with its record. So the
    // marker tells nothing of a tree that carries the record itself (it was about to move aside, or came
    // back), nor beside an aside no swap recorded: a run stopped before the move left it.
    const fs::path aside = aside_dir(dest);
    if (has_record(dest)) return false;
    return !is_folder(aside) || has_record(aside) || tree_complete(aside);
}

void mark_copying(const fs::path& dest) { Changes({}).leave(copying_marker(dest)); }

Leftover judge_leftover(const fs::path& dest) {
    const fs::path aside = aside_dir(dest);
    if (!present(aside)) return Leftover::none;
    if (tree_complete(dest)) return Leftover::stale;
    // A tree this version moved aside carries the record; one of the version before is marked complete.
    // With nothing in dest, the aside is all that is left of the program.
    if (!present(dest) || has_record(aside) || tree_complete(aside)) return Leftover::program;
    // A tree without the core program never ran: an earlier version's copy cut short beside the whole
    // tree it was replacing.
    if (!has_launcher(dest) && has_launcher(aside)) return Leftover::program;
    // An aside no swap recorded was never moved there by this version, which records every tree it sets
    // aside before it leaves the copying marker: dest counts as what ran, and the two unmarked trees of an
    // earlier version cannot be told apart.
    return Leftover::unjudged;
}

bool has_launcher(const fs::path& tree) { return is_file(payload_exe(tree)); }

bool never_ran(const fs::path& dest) { return is_folder(dest) && !tree_complete(dest) && !has_launcher(dest); }

bool ran_unknown(const fs::path& dest) {
    // The copying marker of a run stopped before its move says dest ran.
    return judge_leftover(dest) == Leftover::unjudged && !present(copying_marker(dest)) && has_launcher(dest) &&
           unmarked(dest) && has_launcher(aside_dir(dest)) && unmarked(aside_dir(dest));
}

bool restore_aside(const fs::path& dest, const TreeDeps& deps) {
    const Changes change(deps);
    const fs::path aside = aside_dir(dest), older = older_aside_dir(dest);
    if (!is_folder(aside) || !has_record(aside)) return false;
    // The finished marker of the tree in dest goes first, so a removal cut short never leaves a tree that
    // passes for a finished one beside the tree that ran.
    if (is_folder(dest)) change.drop(dest / std::string(COMPLETE_MARKER));
    change.clear(dest);
    change.move(aside, dest);
    // The record leaves the tree only in dest, so the tree never waits aside without it.
    change.drop(moved_record(dest));
    if (is_folder(older) && !present(aside)) change.move(older, aside);
    return true;
}

void remove_copy(const fs::path& dest, const TreeDeps& deps) {
    const Changes change(deps);
    if (!is_folder(dest)) return;
    // Known as a copy cut short before anything of it goes, so a removal cut short leaves no tree that
    // passes for a program.
    change.leave(copying_marker(dest));
    change.drop(dest / std::string(COMPLETE_MARKER));
    change.remove_quietly(dest);
    if (!present(dest)) change.drop_quietly(copying_marker(dest));
}

void swap_dir(const fs::path& src, const fs::path& dest, const CopyFn& copy, bool keep_old, const TreeDeps& deps) {
    const Changes change(deps);
    const fs::path aside = aside_dir(dest), older = older_aside_dir(dest), copying = copying_marker(dest);
    // Only a folder can be removed as a tree; a file or link there fails the swap.
    if (present(aside) && !is_folder(aside))
        throw std::system_error(std::make_error_code(std::errc::not_a_directory), aside.string());
    const Leftover leftover = judge_leftover(dest);
    const bool was_cut_short = tree_cut_short(dest);
    fs::create_directories(dest.parent_path());
    // A marker beside a tree that is no copy cut short (a run stopped before it moved that tree aside)
    // goes before anything moves, so that from here on it stands only while a copy is unfinished.
    if (!was_cut_short) change.drop(copying);
    bool existed = false;
    switch (leftover) {
        case Leftover::stale:
            // dest holds a finished copy: what waits beside it is older.
            change.remove(aside);
            change.remove(older);
            break;
        case Leftover::program:
            // The record goes in before the cut-short tree in dest goes, so the aside stays judged the program.
            change.leave(moved_record(aside));
            change.clear(dest);
            existed = true;
            break;
        case Leftover::unjudged:
            // The tree in dest is what ran, as far as anyone can tell; the leftover waits behind it.
            change.remove(older);
            change.move(aside, older);
            break;
        case Leftover::none:
            break;
    }
    if (!existed && present(dest)) {
        // The record goes in before the move, so a tree never waits aside without it.
        if (is_folder(dest)) change.leave(moved_record(dest));
        change.move(dest, aside);
        existed = true;
    }
    // From here until the copy is marked finished, whatever stands at dest is a copy begun.
    change.leave(copying);
    try {
        (copy ? copy : CopyFn(copy_tree))(src, dest);
        change.finished(dest);
    } catch (...) {
        change.remove_quietly(dest);
        // The marker stays only with the cut-short tree it stood with before, and goes before another
        // tree is back in dest.
        if (!(was_cut_short && leftover != Leftover::program)) change.drop_quietly(copying);
        if (existed && !restore_aside(dest, deps)) change.move(aside, dest);
        throw;
    }
    change.drop(copying);
    if (!keep_old) {
        change.remove_quietly(aside);
        change.remove_quietly(older);
    }
}

}  // namespace orvane::install::routine
