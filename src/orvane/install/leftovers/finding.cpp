#include "orvane/install/leftovers/finding.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <limits>
#include <optional>

#include "orvane/posix/errors.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/posix/folder_stack.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/tree.hpp"
#include "orvane/posix/unique_fd.hpp"

namespace orvane::install::leftovers {

namespace {

// Calls `each` with every name in `folder` (a link to one is followed) that `match` knows, and what it
// says, as the listing gives them a piece at a time; `each` returns false to stop. A folder that cannot
// be opened gives nothing; one that fails to read on ends there.
template <class F>
void each_match(const fs::path& folder, F&& each) {
    posix::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return;
    posix::FolderStack listing(fd.get());
    try {
        while (const std::string* name = listing.next()) {
            auto m = match(*name);
            if (m && !each(*name, std::move(*m))) return;
        }
    } catch (const std::system_error&) {
        // what was read stands; the rest waits for the next run
    }
}

std::optional<std::string> read_link(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() >= (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

bool all_ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits of any script; a value beyond the integer range stays at the largest one. None when a
// character is not a decimal digit or there is none.
std::optional<long long> decimal_value(std::string_view s) {
    const std::u32string cps = text_forms::to_u32(s);
    if (cps.empty()) return std::nullopt;
    long long v = 0;
    for (char32_t c : cps) {
        const int d = text_forms::digit_value(c);
        if (d < 0) return std::nullopt;
        v = v > (LLONG_MAX - d) / 10 ? LLONG_MAX : v * 10 + d;
    }
    return v;
}

}  // namespace

namespace detail {

std::vector<std::string> list_names(const fs::path& folder, bool no_follow) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    posix::UniqueFd fd(::open(folder.c_str(), flags));
    if (!fd) posix::throw_errno(errno, folder.string());
    return list_names_at(fd.get(), folder);
}

std::vector<std::string> list_names_at(int dirfd, const fs::path& where) { return posix::list_names(dirfd, where); }

std::uintmax_t size_below(int dirfd, std::size_t max_depth, std::size_t max_open) {
    std::uintmax_t total = 0;
    // Depth first without recursion, a piece of each folder at a time and few descriptors open.
    posix::FolderStack stack(dirfd, max_open);
    for (;;) {
        const std::string* next = nullptr;
        try {
            next = stack.next();
        } catch (const std::system_error&) {
            next = nullptr;  // what cannot be read counts nothing
        }
        if (!next) {
            if (stack.depth() == 0 || !stack.pop()) return total;  // a folder moved away: a lower bound
            continue;
        }
        const std::string name = *next;
        struct stat st {};
        if (::fstatat(stack.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            total += static_cast<std::uintmax_t>(st.st_size);
            continue;
        }
        if (stack.depth() >= max_depth) continue;
        posix::UniqueFd sub = posix::open_folder_at(stack.fd(), name.c_str());
        if (!sub) continue;
        stack.push(std::move(sub), name);
    }
}

}  // namespace detail

FolderSet::FolderSet(const std::vector<std::string>& folders) {
    for (const auto& f : folders) {
        if (f.empty()) continue;
        if (f.size() >= lengths_.size()) lengths_.resize(f.size() + 1, false);
        lengths_[f.size()] = true;
        folders_.insert(f);
    }
}

// Calls `found` with each folder that `text` is or lies inside: a prefix of `text` that ends where it
// ends or before a "/", of a length some folder has, and that is one of the folders.
template <class F>
void FolderSet::each(std::string_view text, F&& found) const {
    if (lengths_.empty()) return;
    const std::size_t longest = lengths_.size() - 1;
    for (std::size_t n = text.find('/', 1);; n = text.find('/', n + 1)) {
        if (n == std::string_view::npos) n = text.size();
        if (n > longest) return;
        if (lengths_[n]) {
            const auto it = folders_.find(std::string(text.substr(0, n)));
            if (it != folders_.end() && !found(std::string_view(*it))) return;
        }
        if (n == text.size()) return;
    }
}

std::vector<std::string_view> FolderSet::containing(std::string_view text) const {
    std::vector<std::string_view> out;
    each(text, [&](std::string_view f) {
        out.push_back(f);
        return true;
    });
    return out;
}

bool FolderSet::any(std::string_view text) const {
    bool hit = false;
    each(text, [&](std::string_view) {
        hit = true;
        return false;
    });
    return hit;
}

namespace detail {

void find_each(const Roots& roots, const std::function<bool(Leftover&&)>& found) {
    // Each folder text once, with the kinds it is scanned for, in the order the folders first appear.
    std::vector<std::pair<fs::path, std::vector<std::string>>> folders;
    for (auto& [kind, folder] : roots.items()) {
        const auto same = [&folder = folder](const auto& f) { return f.first.string() == folder.string(); };
        auto it = std::find_if(folders.begin(), folders.end(), same);
        if (it == folders.end()) it = folders.insert(folders.end(), {folder, {}});
        it->second.push_back(kind);
    }
    for (const auto& entry : folders) {
        const fs::path& folder = entry.first;
        const std::vector<std::string>& kinds = entry.second;
        bool go = true;
        each_match(folder, [&](const std::string& name, NameMatch&& m) {
            if (std::find(kinds.begin(), kinds.end(), m.kind) == kinds.end()) return true;
            go = found(Leftover{folder / name, std::move(m.kind), m.pid});
            return go;
        });
        if (!go) return;
    }
}

}  // namespace detail

std::vector<Leftover> find(const Roots& roots) {
    std::vector<Leftover> out;
    for (const auto& [kind, folder] : roots.items()) {
        std::vector<std::pair<std::string, std::optional<long long>>> names;
        each_match(folder, [&kind = kind, &names](const std::string& name, NameMatch&& m) {
            if (m.kind == kind) names.emplace_back(name, m.pid);
            return true;
        });
        std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
        for (auto& [name, pid] : names) out.push_back(Leftover{folder / name, kind, pid});
    }
    return out;
}

std::uintmax_t size_of(const fs::path& path) {
    posix::UniqueFd top = posix::open_folder(path);
    if (!top) return 0;
    return detail::size_below(top.get());
}

namespace {

// One reading of the process file system: what it keeps, and how much it has read.
class ProcListing {
public:
    ProcListing(const std::vector<std::string>* folders, const OpenPathsLimits& limits)
        : folders_(folders), limits_(limits) {
        if (folders_) set_ = FolderSet(*folders_);
    }

    ProcessSnapshot run(const fs::path& proc) {
        posix::UniqueFd dir = posix::open_folder_following(proc);
        if (!dir) return std::move(snap_);
        DIR* d = ::fdopendir(dir.get());
        if (!d) return std::move(snap_);
        (void)dir.release();  // the stream owns it now
        // The entries are taken as they are read, so that no list of them is held.
        while (const struct dirent* ent = ::readdir(d)) {
            const std::string_view name = ent->d_name;
            if (!all_ascii_digits(name)) continue;
            snap_.pids.insert(decimal_value(name).value_or(LLONG_MAX));
            if (cut_) continue;  // every folder counts as used already
            if (!process((proc / std::string(name)).string() + "/")) cut(name);
        }
        ::closedir(d);
        return std::move(snap_);
    }

private:
    // False when the process's listing was cut.
    bool process(const std::string& base) {
        process_texts_ = 0;
        process_map_bytes_ = 0;
        for (const char* link : {"exe", "cwd", "root"}) {
            if (auto target = read_link(base + link))
                if (!keep(std::move(*target))) return false;
        }
        if (!descriptors(base + "fd")) return false;
        return maps(base + "maps");
    }

    bool descriptors(const std::string& folder) {
        posix::UniqueFd fd = posix::open_folder_following(folder);
        if (!fd) return true;
        DIR* d = ::fdopendir(fd.get());
        if (!d) return true;
        (void)fd.release();
        bool whole = true;
        std::size_t read = 0;
        while (const struct dirent* ent = ::readdir(d)) {
            const std::string_view n = ent->d_name;
            if (n == "." || n == "..") continue;
            if (++read > limits_.process_descriptors || ++total_descriptors_ > limits_.total_descriptors) {
                why_ = read > limits_.process_descriptors
                           ? "it has more than " + detail::grouped(limits_.process_descriptors) + " open files"
                           : "the processes up to it have more than " + detail::grouped(limits_.total_descriptors) +
                                 " open files";
                whole = false;
                break;
            }
            if (auto target = read_link(folder + "/" + std::string(n))) {
                if (!keep(std::move(*target))) {
                    whole = false;
                    break;
                }
            }
        }
        ::closedir(d);
        return whole;
    }

    // The maps file a piece at a time: only the current line is held, and only lines with a path inside
    // one of the folders are kept.
    bool maps(const std::string& file) {
        posix::UniqueFd fd = posix::open_read_no_follow(file);
        if (!fd) return true;
        std::string line;
        char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return true;  // a read error ends this process's maps; what was kept stays
            if (n == 0) break;
            process_map_bytes_ += static_cast<std::uintmax_t>(n);
            total_map_bytes_ += static_cast<std::uintmax_t>(n);
            if (process_map_bytes_ > limits_.process_map_bytes || total_map_bytes_ > limits_.total_map_bytes) {
                why_ = process_map_bytes_ > limits_.process_map_bytes
                           ? "its memory map is longer than " + detail::grouped(limits_.process_map_bytes) + " bytes"
                           : "the memory maps of the processes up to it are longer than " +
                                 detail::grouped(limits_.total_map_bytes) + " bytes";
                return false;
            }
            for (std::string_view rest(buf, static_cast<std::size_t>(n)); !rest.empty();) {
                const std::size_t end = rest.find_first_of("\n\r");
                line.append(rest.substr(0, end));
                if (line.size() > limits_.line_bytes) {
                    why_ = "a line of its memory map is longer than " + detail::grouped(limits_.line_bytes) + " bytes";
                    return false;
                }
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end + 1);
                // An empty line (the LF of a CR LF) has no path and is skipped like any line without one.
                if (!map_line(line)) return false;
                line.clear();
            }
        }
        return map_line(line);
    }

    bool map_line(std::string_view line) {
        const auto slash = line.find('/');
        if (slash == std::string_view::npos) return true;
        return keep(text_forms::decode_utf8_replace(line.substr(slash)));
    }

    // False when keeping `text` would pass a limit.
    bool keep(std::string text) {
        if (!folders_) {
            snap_.texts.push_back(std::move(text));
            return true;
        }
        if (!set_.any(text)) return true;
        if (++process_texts_ > limits_.process_texts || snap_.texts.size() >= limits_.total_texts) {
            why_ =
                process_texts_ > limits_.process_texts
                    ? "it uses more than " + detail::grouped(limits_.process_texts) + " paths in the folders looked at"
                    : "the processes up to it use more than " + detail::grouped(limits_.total_texts) +
                          " paths in the folders looked at";
            return false;
        }
        snap_.texts.push_back(std::move(text));
        return true;
    }

    // A listing cut short could hide a user of any folder: each counts as used.
    void cut(std::string_view pid) {
        cut_ = true;
        snap_.cut = "process " + std::string(pid) + ": " + why_;
        if (folders_) snap_.texts.insert(snap_.texts.end(), folders_->begin(), folders_->end());
    }

    const std::vector<std::string>* folders_;
    FolderSet set_;
    OpenPathsLimits limits_;
    ProcessSnapshot snap_;
    bool cut_ = false;
    std::string why_;  // the limit that cut the listing
    std::size_t process_texts_ = 0;
    std::uintmax_t process_map_bytes_ = 0;
    std::uintmax_t total_map_bytes_ = 0;
    std::size_t total_descriptors_ = 0;
};

}  // namespace

ProcessSnapshot linux_open_paths(const fs::path& proc) {
    constexpr auto all = std::numeric_limits<std::size_t>::max();
    constexpr auto all_bytes = std::numeric_limits<std::uintmax_t>::max();
    return ProcListing(nullptr, OpenPathsLimits{all, all_bytes, all_bytes, all, all, all, all}).run(proc);
}

ProcessSnapshot linux_open_paths(const fs::path& proc, const std::vector<std::string>& folders,
                                 const OpenPathsLimits& limits) {
    return ProcListing(&folders, limits).run(proc);
}

ProcessSnapshot parse_windows_processes(std::string_view out) {
    ProcessSnapshot snap;
    for (const auto& line : text_forms::splitlines(out)) {
        const std::string_view l = line;
        const auto tab = l.find('\t');
        const std::string_view id_field = l.substr(0, tab);
        const std::string_view rest = tab == std::string_view::npos ? std::string_view() : l.substr(tab + 1);
        const auto id = decimal_value(text_forms::strip_view(id_field));
        if (!id) continue;
        snap.pids.insert(*id);
        std::size_t start = 0;
        for (;;) {
            const auto next = rest.find('\t', start);
            const std::string_view piece = rest.substr(start, next == std::string_view::npos ? next : next - start);
            if (!piece.empty() && !text_forms::is_blank(piece)) snap.texts.emplace_back(piece);
            if (next == std::string_view::npos) break;
            start = next + 1;
        }
    }
    return snap;
}

bool mentions(const std::vector<std::string>& texts, const fs::path& folder, bool windows) {
    if (!windows) {
        const std::string f = folder.string();
        const std::string inside = f + "/";
        for (const auto& t : texts) {
            if (t == f || t.rfind(inside, 0) == 0) return true;
        }
        return false;
    }
    std::string f = text_forms::lower(folder.string());
    while (!f.empty() && f.back() == '\\') f.pop_back();
    for (const auto& raw : texts) {
        std::string t = text_forms::lower(raw);
        std::replace(t.begin(), t.end(), '/', '\\');
        for (std::size_t at = t.find(f); at != std::string::npos; at = t.find(f, at + 1)) {
            const std::size_t end = at + f.size();
            if (end == t.size()) return true;
            if (t[end] == '\\' || t[end] == '"') return true;
            const std::u32string next = text_forms::to_u32(std::string_view(t).substr(end, 4));
            if (!next.empty() && text_forms::is_space(next.front())) return true;
        }
    }
    return false;
}

namespace detail {

std::string mb(std::uintmax_t n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(n) / 1'000'000.0);
    return std::string(buf) + " MB";
}

std::string grouped(std::uintmax_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

}  // namespace detail

}  // namespace orvane::install::leftovers
