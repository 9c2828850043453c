#include "orvane/install/leftovers/finding.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>

#include "orvane/file_read.hpp"
#include "orvane/posix/errors.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/tree.hpp"
#include "orvane/posix/unique_fd.hpp"

namespace orvane::install::leftovers {

namespace {

std::optional<std::vector<std::string>> names_of(const fs::path& folder) {
    try {
        return detail::list_names(folder);
    } catch (const std::system_error&) {
        return std::nullopt;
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

// The lines of a text file read with universal newlines, without their line ends.
std::vector<std::string_view> text_lines(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n' && s[i] != '\r') continue;
        out.push_back(s.substr(start, i - start));
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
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

std::uintmax_t size_below(int dirfd) {
    std::uintmax_t total = 0;
    std::vector<std::string> names;
    try {
        names = list_names_at(dirfd, {});
    } catch (const std::system_error&) {
        return 0;
    }
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            total += static_cast<std::uintmax_t>(st.st_size);
            continue;
        }
        posix::UniqueFd sub = posix::open_folder_at(dirfd, name.c_str());
        if (sub) total += size_below(sub.get());
    }
    return total;
}

}  // namespace detail

std::vector<Leftover> find(const Roots& roots) {
    std::vector<Leftover> out;
    for (const auto& [kind, folder] : roots.items()) {
        auto names = names_of(folder);
        if (!names) continue;
        std::sort(names->begin(), names->end());  // byte order of UTF-8 is code-point order
        for (const auto& name : *names) {
            const auto m = match(name);
            if (!m || m->kind != kind) continue;
            out.push_back(Leftover{folder / name, kind, m->pid});
        }
    }
    return out;
}

std::uintmax_t size_of(const fs::path& path) {
    posix::UniqueFd top = posix::open_folder(path);
    if (!top) return 0;
    return detail::size_below(top.get());
}

ProcessSnapshot linux_open_paths(const fs::path& proc) {
    ProcessSnapshot snap;
    const auto entries = names_of(proc);
    if (!entries) return snap;
    for (const auto& name : *entries) {
        if (!all_ascii_digits(name)) continue;
        snap.pids.insert(decimal_value(name).value_or(LLONG_MAX));
        const std::string base = (proc / name).string() + "/";
        for (const char* link : {"exe", "cwd", "root"}) {
            if (auto target = read_link(base + link)) snap.texts.push_back(std::move(*target));
        }
        if (auto fds = names_of(base + "fd")) {
            for (const auto& fd : *fds) {
                if (auto target = read_link(base + "fd/" + fd)) snap.texts.push_back(std::move(*target));
            }
        }
        if (auto maps = file_read::read_all(base + "maps")) {
            const std::string text = text_forms::decode_utf8_replace(*maps);
            for (std::string_view line : text_lines(text)) {
                const auto slash = line.find('/');
                if (slash != std::string_view::npos) snap.texts.emplace_back(line.substr(slash));
            }
        }
    }
    return snap;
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

}  // namespace detail

}  // namespace orvane::install::leftovers
