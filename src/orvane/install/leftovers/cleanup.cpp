#include "orvane/install/leftovers/cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "orvane/install/elevate.hpp"
#include "orvane/install/onefile.hpp"
#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/win_acl/win_acl.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/execute.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/posix/errors.hpp"
#include "orvane/posix/folder_stack.hpp"
#include "orvane/posix/mount.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/rename.hpp"
#include "orvane/posix/stat_time.hpp"
#include "orvane/posix/tree.hpp"
#include "orvane/posix/unique_fd.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::leftovers {

namespace {

FolderStatus from_stat(const struct stat& st) {
    FolderStatus s;
    s.dev = static_cast<std::uint64_t>(st.st_dev);
    s.ino = static_cast<std::uint64_t>(st.st_ino);
    s.uid = static_cast<std::uint64_t>(st.st_uid);
    s.mode = static_cast<std::uint32_t>(st.st_mode);
    s.mtime = posix::seconds(posix::modified(st));
    return s;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Whether anything, a dangling link included, sits at `p`; other failures are raised.
bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    posix::throw_errno(errno, p);
}

// The folder at `target` opened without following a link, when it is still the one `seen` describes.
posix::UniqueFd open_same(const fs::path& target, const FolderStatus& seen, std::string& why) {
    posix::UniqueFd fd = posix::open_folder(target);
    if (!fd) {
        why = std::system_error(errno, std::generic_category(), target.string()).what();
        return posix::UniqueFd();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        why = std::system_error(errno, std::generic_category(), target.string()).what();
        return posix::UniqueFd();
    }
    const FolderStatus now = from_stat(st);
    if (now.dev != seen.dev || now.ino != seen.ino || now.uid != seen.uid || now.mode != seen.mode) {
        why = "it is not the folder that was checked";
        return posix::UniqueFd();
    }
    return fd;
}

std::string text_of(const std::exception& e) { return e.what(); }

std::string errno_text(int err, const fs::path& path) {
    return std::system_error(err, std::generic_category(), path.string()).what();
}

// The first reason found to leave the folder `path` for the mounts it is or holds; removal never enters
// another mount, so such a folder could only be half removed.
std::string mount_reason(const fs::path& path, const detail::Judgement& j, std::uintmax_t* bytes) {
    posix::UniqueFd fd = posix::open_folder(path);
    if (!fd) return "cannot inspect it (" + errno_text(errno, path) + ")";
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    posix::UniqueFd pfd = posix::open_folder_following(parent);
    const auto own = posix::mount_of(fd.get());
    const auto above = pfd ? posix::mount_of(pfd.get()) : std::nullopt;
    if (!own || !above) return "cannot tell whether it is a mount point";
    if (*own != *above) return "it is a mount point";
    const auto below = posix::mount_below(fd.get(), path, j.max_depth, j.max_open, bytes);
    if (!below) return "";
    if (below->too_deep) return "too deep";
    return below->unknown ? "cannot tell whether it holds a mount point (" + below->path.string() + ")"
                          : "it holds a mount point (" + below->path.string() + ")";
}

// Whether `lo` carries an old name of its kind, from before such names carried the run's process id.
bool old_name(const Leftover& lo) {
    if (lo.pid) return false;
    for (const auto& [kind, pattern] : NAMES_WITHOUT_PID)
        if (lo.kind == kind) return true;
    return false;
}

// Whether every one of `names` in `folder` is a symbolic link; none is followed.
bool all_links(const fs::path& folder, const std::vector<std::string>& names) {
    for (const auto& n : names) {
        struct stat st {};
        if (::lstat((folder / n).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    }
    return true;
}

// Whether `path` is still, as far as its status tells, the folder `seen` describes.
bool still_same(const fs::path& path, const FolderStatus& seen, const detail::Judgement& j) {
    try {
        const FolderStatus now = j.lstat ? j.lstat(path) : folder_status(path);
        return now.dev == seen.dev && now.ino == seen.ino && now.mode == seen.mode;
    } catch (const std::system_error&) {
        return false;
    }
}

// A leftover that passed the checks of its own status, with the status they saw.
struct Candidate {
    Leftover lo;
    FolderStatus status;
};

// The folders the process listing looks for: each leftover as found and, where it differs, as the
// kernel names it (through a linked temporary folder).
std::vector<std::string> wanted(const std::vector<Candidate>& found) {
    std::vector<std::string> out;
    for (const auto& [lo, status] : found) {
        out.push_back(lo.path.string());
        try {
            std::string real = detail::normal_real(lo.path, false);
            if (real != out.back()) out.push_back(std::move(real));
        } catch (const std::system_error&) {
            // judged as "cannot inspect it" later
        }
    }
    return out;
}

// What the count line of a kind of reason says of the folders it counts, by how the reason starts.
struct ReasonKind {
    std::string_view start;
    std::string_view more;
};
constexpr ReasonKind REASON_KINDS[] = {
    {"cannot inspect it", "names that cannot be inspected"},
    {"not a plain folder", "names that are not plain folders"},
    {"its mode is ", "folders whose mode is not 0700"},
    {"it is not owned by", "folders not owned by the installer's account"},
    {"it is not older than", "folders not older than this setup run"},
    {"a running program uses it", "folders that a running program uses"},
    {"it holds files", "folders that hold files the installer did not put there"},
};

// The lines of the folders left: of each kind of reason LINES_PER_REASON at most, and then one line that
// counts the rest, so that neither the log nor what is kept for it grows with the names a user plants.
class LeftLines {
public:
    explicit LeftLines(routine::Log& log) : log_(log) {}

    // Writes the line of `path`, left for `why`, unless enough of its kind were written.
    void write(const fs::path& path, const std::string& why) {
        Kind& k = kind_of(why);
        if (k.shown < LINES_PER_REASON) {
            ++k.shown;
            log_.info(line(path, why));
        } else {
            ++k.more;
        }
    }

    // Keeps the line for `flush`: of each kind those of the first paths in byte order, so that what is
    // written does not turn on the order in which a folder lists its names.
    void hold(const fs::path& path, const std::string& why) {
        Kind& k = kind_of(why);
        const auto later = [](const Held& a, const Held& b) { return a.path < b.path; };
        if (k.held.size() < LINES_PER_REASON) {
            k.held.push_back({path.string(), line(path, why)});
            std::push_heap(k.held.begin(), k.held.end(), later);
            return;
        }
        ++k.more;
        if (!(path.string() < k.held.front().path)) return;
        std::pop_heap(k.held.begin(), k.held.end(), later);
        k.held.back() = {path.string(), line(path, why)};
        std::push_heap(k.held.begin(), k.held.end(), later);
    }

    // Writes the lines held, by path, then for each kind (in the order of REASON_KINDS, the others as
    // they came) the line that counts what was not written.
    void flush() {
        std::vector<Held> all;
        for (auto& k : kinds_) std::move(k.held.begin(), k.held.end(), std::back_inserter(all));
        std::sort(all.begin(), all.end(), [](const Held& a, const Held& b) { return a.path < b.path; });
        for (const auto& h : all) log_.info(h.line);
        std::stable_sort(kinds_.begin(), kinds_.end(), [](const Kind& a, const Kind& b) { return a.rank < b.rank; });
        for (const auto& k : kinds_)
            if (k.more > 0) log_.info("Left " + detail::grouped(k.more) + " more " + k.more_text + ".");
        kinds_.clear();
    }

private:
    struct Held {
        std::string path;
        std::string line;
    };
    struct Kind {
        std::string key;
        std::string more_text;
        std::size_t rank = 0;  // its place in REASON_KINDS, after them for the others
        std::size_t shown = 0;
        std::size_t more = 0;
        std::vector<Held> held;  // a heap, the last path in byte order on top
    };

    static std::string line(const fs::path& path, const std::string& why) {
        return "Left " + path.string() + ": " + why + ".";
    }

    Kind& kind_of(const std::string& why) {
        std::string key;
        std::string more;
        std::size_t rank = 0;
        for (const auto& rk : REASON_KINDS) {
            if (why.rfind(rk.start, 0) == 0) {
                key = rk.start;
                more = rk.more;
                break;
            }
            ++rank;
        }
        if (key.empty()) {
            key = why.substr(0, why.find(" ("));
            more = "folders: " + key;
        }
        for (auto& k : kinds_)
            if (k.key == key) return k;
        kinds_.push_back(Kind{std::move(key), std::move(more), rank, 0, 0, {}});
        return kinds_.back();
    }

    routine::Log& log_;
    std::vector<Kind> kinds_;  // in the order they first came
};

// The folders judged in one run, of those that pass the checks of their own status: in turn one of each
// owner's, the owners by id and each owner's oldest first (then by path), so that the folders of one
// account, however many, never keep another's from being judged. Of each owner only as many as may be
// judged are kept.
class Choice {
public:
    explicit Choice(std::size_t most) : most_(most) {}

    void offer(Leftover&& lo, const FolderStatus& status) {
        ++offered_;
        if (most_ == 0) return;
        auto& kept = owners_[status.uid];
        kept.push_back(Candidate{std::move(lo), status});
        std::push_heap(kept.begin(), kept.end(), older);
        if (kept.size() > most_) {
            std::pop_heap(kept.begin(), kept.end(), older);  // the youngest
            kept.pop_back();
        }
    }

    std::vector<Candidate> take() {
        std::vector<std::vector<Candidate>*> lists;
        for (auto& [uid, kept] : owners_) {
            std::sort_heap(kept.begin(), kept.end(), older);
            lists.push_back(&kept);
        }
        std::vector<Candidate> out;
        for (std::size_t i = 0; out.size() < most_; ++i) {
            bool more = false;
            for (auto* kept : lists) {
                if (i >= kept->size() || out.size() >= most_) continue;
                out.push_back(std::move((*kept)[i]));
                more = true;
            }
            if (!more) break;
        }
        owners_.clear();
        taken_ = out.size();
        return out;
    }

    // Those offered that are not judged in this run.
    std::size_t waiting() const noexcept { return offered_ - taken_; }

private:
    static bool older(const Candidate& a, const Candidate& b) {
        if (a.status.mtime != b.status.mtime) return a.status.mtime < b.status.mtime;
        return a.lo.path.native() < b.lo.path.native();
    }

    std::size_t most_;
    std::size_t offered_ = 0;
    std::size_t taken_ = 0;
    std::map<std::uint64_t, std::vector<Candidate>> owners_;  // each a heap, the youngest on top
};

}  // namespace

FolderStatus folder_status(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) posix::throw_errno(errno, path);
    return from_stat(st);
}

void remove_tree_at(const fs::path& target, int dirfd, std::size_t max_depth, std::size_t max_open) {
    posix::remove_below(dirfd, target, {.raise = true, .max_depth = max_depth, .max_open = max_open});
    const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    posix::UniqueFd pfd = posix::open_folder_following(parent);
    if (!pfd) posix::throw_errno(errno, parent);
    if (::unlinkat(pfd.get(), target.filename().c_str(), AT_REMOVEDIR) != 0) posix::throw_errno(errno, target);
}

namespace detail {

std::string normal_real(const fs::path& p, bool windows) {
    std::string s = paths::resolve_path(p).lexically_normal().string();
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    if (!windows) return s;
    s = text_forms::lower(s);
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

std::string status_reason(const Leftover& lo, const Judgement& j, FolderStatus* seen, const FolderStatus* known) {
    FolderStatus st;
    if (known) {
        st = *known;
    } else {
        try {
            st = j.lstat ? j.lstat(lo.path) : folder_status(lo.path);
        } catch (const std::system_error& e) {
            return "cannot inspect it (" + text_of(e) + ")";
        }
    }
    if (seen) *seen = st;
    if (S_ISLNK(st.mode) || !S_ISDIR(st.mode) || (st.attributes & REPARSE) != 0) return "not a plain folder";
    const std::uint32_t perms = st.mode & 07777;
    if (!j.windows && (perms & 077) != 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0o%o", perms);
        return std::string("its mode is ") + buf + ", not 0700";
    }
    if (!j.owner_ok(lo, st)) return "it is not owned by the installer's account";
    if (st.mtime >= j.started) return "it is not older than this setup run";
    return "";
}

std::string why_not(const Leftover& lo, const Judgement& j, FolderStatus* seen, const FolderStatus* known,
                    std::uintmax_t* size) {
    FolderStatus st;
    if (std::string why = status_reason(lo, j, &st, known); !why.empty()) return why;
    if (seen) *seen = st;
    // The folder may change while it is judged: one that vanished or became a link now is not resolved.
    std::string real;
    try {
        real = normal_real(lo.path, j.windows);
    } catch (const std::system_error& e) {
        return "cannot inspect it (" + text_of(e) + ")";
    }
    const std::string inside = real + (j.windows ? "\\" : "/");
    for (const auto& k : j.keep) {
        if (k == real || k.rfind(inside, 0) == 0) return "this setup run uses it";
    }
    if (lo.pid && j.snapshot->pids.count(*lo.pid))
        return "the setup program that made it (process " + std::to_string(*lo.pid) + ") is still running";
    // A folder named before names carried the run's process id may belong to a run still going, unless
    // the system has started since it was made.
    if (old_name(lo) && !(j.booted && st.mtime < *j.booted))
        return "its name carries no process id, and it was made since the system started";
    // A folder reached through a linked temporary folder is named by its real path in the kernel's lists.
    const bool in_use = j.used ? (j.used->count(lo.path.string()) != 0 || j.used->count(real) != 0)
                               : (mentions(j.snapshot->texts, lo.path, j.windows) ||
                                  (real != lo.path.string() && mentions(j.snapshot->texts, real, j.windows)));
    if (in_use) return "a running program uses it";
    // The names are judged as they are read, a piece at a time: a folder of any size costs little memory.
    std::optional<std::vector<std::string>> ref;
    if (j.ref) ref = std::vector<std::string>(j.ref->begin(), j.ref->end());
    ContentsTally tally(lo.kind, ref);
    bool links = true;
    try {
        posix::UniqueFd fd(::open(lo.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) posix::throw_errno(errno, lo.path);
        posix::FolderStack listing(fd.get());
        while (const std::string* name = listing.next()) {
            tally.add(*name);
            if (lo.kind == CONSENT) links = links && all_links(lo.path, {*name});
            if (tally.failed()) break;
        }
    } catch (const std::system_error& e) {
        return (still_same(lo.path, st, j) ? "cannot list it (" : "cannot inspect it (") + text_of(e) + ")";
    }
    if (tally.failed() || !tally.ok() || !links) return "it holds files the installer did not put there";
    std::uintmax_t bytes = 0;
    std::string why = mount_reason(lo.path, j, &bytes);
    if (size) *size = bytes;
    return why;
}

}  // namespace detail

namespace {

// Judges one leftover and removes it when it passes; true when it is gone.
bool clean_one(routine::Log& log, LeftLines& left, const Leftover& lo, const FolderStatus& status,
               const detail::Judgement& j, const std::function<void(const fs::path&, const fs::path&)>& rename,
               const RemoveFn& remove) {
    FolderStatus seen;
    std::uintmax_t size = 0;  // measured by the walk that looks for mounts
    const std::string why = detail::why_not(lo, j, &seen, &status, &size);
    if (!why.empty()) {
        left.write(lo.path, why);
        return false;
    }
    const std::string name = lo.path.filename().string();
    const fs::path target =
        ends_with(name, REMOVING) ? lo.path : lo.path.parent_path() / (name + std::string(REMOVING));
    if (target != lo.path) {
        try {
            if (exists_no_follow(target)) {
                left.write(lo.path, target.filename().string() + " is in the way");
                return false;
            }
            rename(lo.path, target);
        } catch (const std::system_error& e) {
            left.write(lo.path, "it is in use (" + text_of(e) + ")");
            return false;
        }
    }
    // Whatever sits at the new name now must be the folder that was judged; removal goes through it.
    std::string changed;
    posix::UniqueFd fd = open_same(target, seen, changed);
    if (!fd) {
        log.warn("left " + target.string() + " in place: " + changed);
        return false;
    }
    try {
        remove(target, fd.get());
    } catch (const std::exception& e) {
        log.warn("could not remove all of " + target.string() + " (" + text_of(e) +
                 "); the next setup run tries again");
        return false;
    }
    log.info("Removed " + lo.path.string() + " (" + detail::mb(size) +
             "), left by an earlier setup run that did not finish.");
    return true;
}

}  // namespace

std::optional<double> system_started() {
#if defined(CLOCK_BOOTTIME)
    struct timespec now {};
    struct timespec up {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &up) != 0) return std::nullopt;
    return posix::seconds(now) - posix::seconds(up);
#else
    return std::nullopt;
#endif
}

std::vector<fs::path> clean(routine::Log& log, const Roots& roots, const CleanOptions& options) {
    std::vector<fs::path> removed;
    detail::Judgement j;
    j.windows = options.windows;
    j.owner_ok = options.owner_ok ? options.owner_ok : posix_owner_ok(invoking_uid());
    if (options.reference) j.ref = std::set<std::string>(options.reference->begin(), options.reference->end());
    j.started = options.started;
    j.booted = options.booted ? options.booted() : system_started();
    j.lstat = options.lstat;
    j.max_depth = options.max_depth;

    // This run's own folders are resolved first; without them no folder is safe to remove.
    std::string unresolved;
    for (const auto& p : options.protect) {
        try {
            j.keep.push_back(detail::normal_real(p, options.windows));
        } catch (const std::system_error& e) {
            unresolved = "cannot resolve " + p.string() + " (" + text_of(e) + ")";
            break;
        }
    }

    // Each name is judged on its own status as the listing gives it, before any process is listed for
    // it: a user who plants names costs root a status read each, and neither memory nor the log grows
    // with them. Of those that pass, no more are kept than are judged.
    LeftLines left(log);
    Choice choice(options.max_candidates);
    bool found = false;
    detail::find_each(roots, [&](Leftover&& lo) {
        found = true;
        if (!unresolved.empty()) return false;
        FolderStatus st;
        std::string why;
        try {
            why = detail::status_reason(lo, j, &st);
        } catch (const std::exception& e) {
            why = "cannot inspect it (" + text_of(e) + ")";
        }
        if (why.empty())
            choice.offer(std::move(lo), st);
        else
            left.hold(lo.path, why);
        return true;
    });
    if (!found) return removed;
    if (!unresolved.empty()) {
        log.warn("left the files of earlier setup runs: " + unresolved);
        return removed;
    }
    const std::vector<Candidate> candidates = choice.take();

    ProcessSnapshot snapshot;
    std::unordered_set<std::string> used;
    if (!candidates.empty()) {
        const std::vector<std::string> looked_for = wanted(candidates);
        try {
            snapshot =
                options.processes ? options.processes() : linux_open_paths(options.proc, looked_for, options.limits);
        } catch (const std::exception& e) {
            log.warn("left the files of earlier setup runs: cannot list the running programs (" + text_of(e) + ")");
            return removed;
        }
        // Each text is looked up by its folder prefixes, once: the cost grows with the texts, not with
        // texts times folders.
        if (!options.windows) {
            const FolderSet set(looked_for);
            for (const auto& t : snapshot.texts)
                for (const auto f : set.containing(t)) used.emplace(f);
            j.used = &used;
        }
    }
    left.flush();
    // A listing cut short names every folder looked for: the safe outcome, told once rather than left
    // to the reader to guess from each folder's line.
    if (!snapshot.cut.empty())
        log.info(
            "The folders judged count as used by a running program: the running programs were read only "
            "in part (" +
            snapshot.cut + ").");
    j.snapshot = &snapshot;
    // Every level walked keeps its descriptor where the open-file limit allows, so that no folder is
    // opened again through "..", which costs in proportion to the depth on a bind mount.
    const posix::DescriptorRoom room(options.max_depth);
    j.max_open = room.levels();

    const auto rename = options.rename ? options.rename : posix::rename_no_replace;
    const RemoveFn remove = options.remove ? options.remove : RemoveFn([&j](const fs::path& target, int dirfd) {
        remove_tree_at(target, dirfd, j.max_depth, j.max_open);
    });
    for (const auto& [lo, status] : candidates) {
        // No fault of one leftover keeps the others from being judged, nor ends the installer's run.
        try {
            if (clean_one(log, left, lo, status, j, rename, remove)) removed.push_back(lo.path);
        } catch (const std::exception& e) {
            left.write(lo.path, "cannot inspect it (" + text_of(e) + ")");
        }
    }
    left.flush();
    if (choice.waiting() > 0)
        log.info("Left " + detail::grouped(choice.waiting()) +
                 " more folders of earlier setup runs for the next setup run (" +
                 detail::grouped(options.max_candidates) + " are judged in one run).");
    return removed;
}

std::vector<fs::path> clean_system(routine::Log& log, routine::Backend& backend, const std::vector<fs::path>& protect,
                                   const std::optional<std::vector<std::string>>& reference,
                                   const SystemOptions& options) {
    if (backend.macos()) return {};
    const bool windows = backend.windows();
    CleanOptions o;
    o.windows = windows;
    o.protect = protect;
    o.reference = reference;
    o.started = options.started;
    o.rename = options.rename;
    o.remove = options.remove;

    const platform::WinApiPtr win = windows ? platform::or_system(options.winapi) : nullptr;
    std::optional<std::string> system_dir;
    if (windows) system_dir = detail::win_system_dir(*win);

    Roots roots = options.roots ? *options.roots
                  : windows     ? default_roots("win32", system_dir, detail::win_program_data(*win))
                                : default_roots("linux", std::nullopt, std::nullopt, onefile::program());
    // The backend may stage its payload somewhere of its own; what a killed run left there is found too.
    if (auto parent = backend.staging().parent) roots.payload.push_back(*parent);

    if (options.processes) {
        o.processes = options.processes;
    } else if (windows) {
        o.processes = [execute = platform::or_system(backend.cmd.execute), system_dir] {
            return parse_windows_processes(detail::win_process_listing(*execute, system_dir));
        };
    } else {
    }  // else clean lists the processes for the folders it found

    if (options.owner_ok) {
        o.owner_ok = options.owner_ok;
    } else if (windows) {
        o.owner_ok = windows_owner_ok([win](const fs::path& p) { return win_acl::_win_owner_sid(*win, p.string()); });
    } else {
        o.owner_ok = posix_owner_ok(invoking_uid());
    }
    return clean(log, roots, o);
}

namespace detail {

std::optional<std::string> win_system_dir(platform::WinApi& win) {
    try {
        return win_acl::_win_system_dir(win);
    } catch (const platform::Unavailable&) {
    } catch (const std::system_error&) {}
    return std::nullopt;
}

std::string win_program_data(platform::WinApi& win) {
    return win_acl::program_data_dir([&win] { return win_acl::_win_program_data(win); });
}

platform::Argv win_process_command(const std::optional<std::string>& system_dir) {
    // The system's own PowerShell, never one that the search path happens to find first.
    const std::string program = system_dir
                                    ? (platform::WinPath(*system_dir) / "WindowsPowerShell\\v1.0\\powershell.exe").str()
                                    : std::string("powershell.exe");
    return {program,
            "-NoProfile",
            "-NonInteractive",
            "-ExecutionPolicy",
            "Bypass",
            "-Command",
            "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; " + std::string(WIN_PROCESS_SCRIPT)};
}

std::string win_process_listing(platform::Execute& execute, const std::optional<std::string>& system_dir) {
    const platform::CommandResult r = execute.run(win_process_command(system_dir));
    if (r.code != 0) {
        std::string err = text_forms::strip(r.err);
        throw std::runtime_error("PowerShell ended with exit code " + std::to_string(r.code) +
                                 (err.empty() ? std::string() : ": " + err.substr(0, 300)));
    }
    return r.out;
}

}  // namespace detail

OwnerCheck posix_owner_ok(std::optional<long long> invoking_uid) {
    return [invoking_uid](const Leftover& lo, const FolderStatus& st) {
        if (st.uid == 0) return true;
        return lo.kind == ONEFILE && invoking_uid && *invoking_uid >= 0 &&
               st.uid == static_cast<std::uint64_t>(*invoking_uid);
    };
}

OwnerCheck windows_owner_ok(std::function<std::string(const fs::path&)> owner_of) {
    return [owner_of = std::move(owner_of)](const Leftover& lo, const FolderStatus&) {
        std::string sid;
        try {
            sid = owner_of(lo.path);
        } catch (const std::exception&) {
            return false;  // an owner that cannot be read is not a trusted one
        }
        return win_acl::is_trusted_owner(sid);
    };
}

std::optional<long long> invoking_uid(const std::optional<std::map<std::string, std::string>>& environ) {
    auto get = [&](const char* name) -> std::string {
        if (environ) {
            auto it = environ->find(name);
            return it == environ->end() ? std::string() : it->second;
        }
        const char* v = std::getenv(name);
        return v ? v : "";
    };
    for (const char* name : {elevate::INVOKER_UID_ENV, "SUDO_UID"}) {
        const std::string v = get(name);
        if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        long long n = 0;
        bool too_big = false;
        for (char c : v) {
            if (n > (LLONG_MAX - (c - '0')) / 10) {
                too_big = true;
                break;
            }
            n = n * 10 + (c - '0');
        }
        if (too_big || n == 0) continue;
        return n;
    }
    return std::nullopt;
}

}  // namespace orvane::install::leftovers
