/*
 * Checks before an install that each file system has room for what goes onto it, and works out the
 * unpacked size of an archive without unpacking it. problem() takes each target up to an existing
 * path, groups the needs by device and compares each group with the free space there. tree_size()
 * and unpacked_size() yield byte counts of the kind a Need carries; for .xz and .gz archives they
 * come from the end of the file, read by position through ReadFile.
 */
#include "orvane/install/space.hpp"

#if defined(_WIN32)
#include <fstream>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/platform/files.hpp"
#include "orvane/posix/errors.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::space {
namespace fs = std::filesystem;

namespace {

std::uint64_t default_device(const fs::path& folder) { return platform::volume_id(folder); }

bool is_os_error(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string error_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

#if defined(_WIN32)

// A file opened for positioned reads; closed on every path.
class ReadFile {
public:
    explicit ReadFile(const fs::path& path) : path_(path), in_(path, std::ios::binary) {
        if (!in_) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), path.string());
    }

    __int128 size() const { return static_cast<__int128>(fs::file_size(path_)); }

    // Reads up to `n` bytes at `pos`; a negative position is refused as the system refuses it.
    std::vector<unsigned char> read_at(__int128 pos, __int128 n) {
        if (pos < 0 || pos > static_cast<__int128>(INT64_MAX)) posix::throw_errno(EINVAL, path_.string());
        std::vector<unsigned char> buf(static_cast<std::size_t>(std::max<__int128>(n, 0)));
        // A read that met the end leaves failbit set, and a seek on a failed stream does nothing,
        // so the state is cleared first.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(pos));
        in_.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        if (in_.bad()) throw std::system_error(std::make_error_code(std::errc::io_error), path_.string());
        buf.resize(static_cast<std::size_t>(std::max<std::streamsize>(in_.gcount(), 0)));
        return buf;
    }

private:
    fs::path path_;
    std::ifstream in_;
};

#else

// A file opened for positioned reads; closed on every path.
class ReadFile {
public:
    explicit ReadFile(const fs::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) posix::throw_errno(errno, path.string());
    }
    ~ReadFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;

    __int128 size() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) posix::throw_errno(errno, path_.string());
        return st.st_size;
    }

    // Reads up to `n` bytes at `pos`; a negative position is refused as the system refuses it.
    std::vector<unsigned char> read_at(__int128 pos, __int128 n) const {
        // Tested at 128 bits, before narrowing to off_t. Callers may subtract unchecked: the last
        // 4 bytes of a 3-byte .gz are asked for at -1 and end here.
        if (pos < 0 || pos > static_cast<__int128>(INT64_MAX)) posix::throw_errno(EINVAL, path_.string());
        std::vector<unsigned char> buf(static_cast<std::size_t>(std::max<__int128>(n, 0)));
        std::size_t got = 0;
        // pread may give less than asked, so reading goes on until the buffer is full or the file
        // ends; a result shorter than `n` thus means end of file.
        while (got < buf.size()) {
            ssize_t r = ::pread(fd_, buf.data() + got, buf.size() - got, static_cast<off_t>(pos + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                posix::throw_errno(errno, path_.string());
            }
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        buf.resize(got);
        return buf;
    }

private:
    fs::path path_;
    int fd_ = -1;
};

#endif  // _WIN32

// Independent of the host's byte order: 02 01 00 00 gives 2 + 256 = 258. Each byte is widened
// before its shift, since a top byte of 0x80 or more would reach an int's sign bit.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

#if defined(_WIN32)

Bytes followed_size(const fs::path& path) { return static_cast<Bytes>(fs::file_size(path)); }

#else

Bytes followed_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) posix::throw_errno(errno, path.string());
    return static_cast<Bytes>(st.st_size);
}

#endif  // _WIN32

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

#if defined(_WIN32)

void walk(const fs::path& folder, Bytes& total) {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return;  // a listing that broke off counts nothing
    std::vector<fs::path> subfolders;
    for (const auto& entry : entries) {
        platform::EntryKind kind;
        try {
            kind = platform::entry_kind(entry);
        } catch (const std::system_error&) {
            continue;
        }
        // A link or junction counts nothing and is never entered.
        if (kind == platform::EntryKind::folder) subfolders.push_back(entry);
        if (kind != platform::EntryKind::file) continue;
        const auto n = fs::file_size(entry, ec);
        if (!ec) total += static_cast<Bytes>(n);
    }
    for (const auto& sub : subfolders) walk(sub, total);
}

#else

// Names are gathered and the directory closed before any recursion, so a deep tree holds one
// directory open at a time. A folder that cannot be opened adds nothing, without an error.
void walk(const fs::path& folder, Bytes& total) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    bool failed = false;
    for (;;) {
        // readdir gives null both at the end and on failure; only errno, zeroed beforehand, tells
        // them apart.
        errno = 0;
        struct dirent* ent = ::readdir(dir);
        if (!ent) {
            failed = errno != 0;
            break;
        }
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    if (failed) return;  // a listing that broke off counts nothing
    std::vector<fs::path> subfolders;
    for (const auto& name : names) {
        fs::path entry = folder / name;
        struct stat followed {};
        // stat tells whether the entry leads to a folder, lstat below whether it is itself a link.
        // A link to a file, or one with no target, goes on to the sum with the link's own size.
        bool is_folder = ::stat(entry.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode);
        struct stat own {};
        if (::lstat(entry.c_str(), &own) != 0) continue;
        if (is_folder) {
            if (!S_ISLNK(own.st_mode)) subfolders.push_back(entry);
            continue;  // a link to a folder counts nothing and is not entered
        }
        total += static_cast<Bytes>(own.st_size);
    }
    for (const auto& sub : subfolders) walk(sub, total);
}

#endif  // _WIN32

}  // namespace

// std::to_string has no overload for this 128-bit type, so digits are taken from the low end and
// reversed: 120 is gathered as 021. Zero would yield no digit in the loop.
std::string bytes_text(Bytes n) {
    if (n == 0) return "0";
    std::string out;
    while (n > 0) {
        out.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

#if defined(_WIN32)

// GetDiskFreeSpaceExW through the standard library: `free` is what this account may still use.
DiskUsage system_usage(const std::string& folder) {
    const fs::space_info sp = fs::space(fs::path(std::u8string(folder.begin(), folder.end())));
    DiskUsage u;
    u.total = static_cast<Bytes>(sp.capacity);
    u.free = static_cast<Bytes>(sp.available);
    u.used = static_cast<Bytes>(sp.capacity - sp.free);
    return u;
}

#else

// `free` counts the blocks open to ordinary users, `used` the blocks that are not free, so root's
// reserve is in neither: with 100 blocks, 30 free and 25 available, 70 are used and 25 free.
DiskUsage system_usage(const std::string& folder) {
    struct statvfs sv {};
    if (::statvfs(folder.c_str(), &sv) != 0) posix::throw_errno(errno, folder);
    DiskUsage u;
    u.total = static_cast<Bytes>(sv.f_blocks) * sv.f_frsize;
    u.free = static_cast<Bytes>(sv.f_bavail) * sv.f_frsize;
    u.used = static_cast<Bytes>(sv.f_blocks - sv.f_bfree) * sv.f_frsize;
    return u;
}

#endif  // _WIN32

// Climbs one parent at a time: with only /opt present, /opt/app/new becomes /opt/app, then /opt. A
// relative path ends at "." and an absolute one at the root, where parent_of() returns the same
// path and so stops the loop.
fs::path existing(const fs::path& path) {
    fs::path p = path;
    auto parent_of = [](const fs::path& q) {
        fs::path up = q.parent_path();
        if (up.empty()) return fs::path(".");
        if (up == q) return q;
        return up;
    };
    for (;;) {
#if defined(_WIN32)
        std::error_code ec;
        const fs::file_status st = fs::status(p.empty() ? fs::path(".") : p, ec);
        if (fs::exists(st)) return p;
        if (st.type() != fs::file_type::not_found) throw fs::filesystem_error("cannot examine path", p, ec);
#else
        struct stat st {};
        if (::stat(p.empty() ? "." : p.c_str(), &st) == 0) return p;
        int err = errno;
        // These errors mean nothing usable is at this path, so the parent is tried. Others, such
        // as EACCES, leave that open and are thrown.
        if (err != ENOENT && err != ENOTDIR && err != EBADF && err != ELOOP) posix::throw_errno(err, p.string());
#endif
        fs::path up = parent_of(p);
        if (up == p) return p;
        p = up;
    }
}

// The unit is chosen before rounding: 999999999 stays in megabytes and shows 1000, while
// 1000000000 shows 1.0 gigabytes.
std::string size_text(Bytes n) {
    double x = static_cast<double>(n);
    if (n >= 1000000000) {
        std::array<char, 64> buf{};
        auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x / 1e9, std::chars_format::fixed, 1);
        return t("installer.space.gb", {{"size", std::string(buf.data(), res.ptr)}});
    }
    double mb = std::nearbyint(x / 1e6);  // the default rounding mode sends ties to the even integer
    // At least 1, so that no item is shown as 0: both 0 and 400000 bytes give 1, while 2500000
    // gives 2.
    long long size = std::max<long long>(1, static_cast<long long>(mb));
    return t("installer.space.mb", {{"size", size}});
}

// The first loop sorts the needs into groups by device, the second weighs each group. Needs of
// 100000000 and 200000000 bytes on one device ask for 300000000 + 67108864 = 367108864 together;
// singly, each might pass where both do not fit.
std::optional<std::string> problem(const std::vector<Need>& needs, const Usage& usage, const Device& device,
                                   const Warn& warn) {
    struct Item {
        fs::path where;
        Bytes bytes;
        std::string what;
    };
    // A vector searched in order, not a map: groups keep the order of the needs, so the caller's
    // order decides which shortage is reported.
    std::vector<std::pair<std::uint64_t, std::vector<Item>>> groups;
    for (const auto& need : needs) {
        fs::path where = existing(need.folder);
        std::uint64_t dev = 0;
        try {
            dev = device ? device(where) : default_device(where);
        } catch (...) {
            if (!is_os_error(std::current_exception())) throw;
            if (warn)
                warn("cannot tell which file system holds " + where.string() + " (" +
                     error_text(std::current_exception()) + "); not checking its free space");
            continue;
        }
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == dev; });
        if (it == groups.end()) {
            groups.push_back({dev, {}});
            it = std::prev(groups.end());
        }
        it->second.push_back({where, need.bytes, need.what});
    }
    for (const auto& [dev, items] : groups) {
        Bytes need = MARGIN;
        for (const auto& item : items) need += item.bytes;
        std::string place = items.front().where.string();
        Bytes free = 0;
        try {
            free = (usage ? usage(place) : system_usage(place)).free;
        } catch (...) {
            if (!is_os_error(std::current_exception())) throw;
            if (warn)
                warn("cannot tell the free space in " + place + " (" + error_text(std::current_exception()) +
                     "); not checking it");
            continue;
        }
        // Equal room is enough. Past here free is smaller, so the unsigned need - free cannot
        // wrap.
        if (free >= need) continue;
        std::string parts;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) parts += t("installer.space.and");
            parts += t("installer.space.item", {{"what", items[i].what}, {"size", size_text(items[i].bytes)}});
        }
        return t("installer.space.not_enough", {{"place", place},
                                                {"need", size_text(need)},
                                                {"parts", parts},
                                                {"free", size_text(free)},
                                                {"short", size_text(need - free)}});
    }
    return std::nullopt;
}

// A root that is a link to a folder is followed, unlike such links below it. A missing root, or
// one that is no folder, gives 0 rather than an error.
Bytes tree_size(const fs::path& root) {
#if defined(_WIN32)
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return 0;
#else
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
#endif
    Bytes total = 0;
    walk(root, total);
    return total;
}

// Each byte gives seven bits, lowest first, and a set top bit says another follows: 80 01 gives 0
// + (1 << 7) = 128. Ten bytes are the most accepted, with shifts 0 to 63; an eleventh, or a buffer
// ending inside a number, throws.
std::pair<Bytes, std::size_t> detail::_varint(const std::vector<unsigned char>& buf, std::size_t i) {
    Bytes value = 0;
    unsigned shift = 0;
    for (;;) {
        if (i >= buf.size() || shift > 63) throw ValueError("bad xz index");
        unsigned char b = buf[i++];
        value |= static_cast<Bytes>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return {value, i};
        shift += 7;
    }
}

// Walks back from the end, one stream at a time: the footer tells where the index is, and the
// index how far back the stream starts. `end` is the offset just past the part still to be
// handled.
Bytes xz_unpacked_size(const fs::path& path) {
    ReadFile file(path);
    Bytes total = 0;
    __int128 end = file.size();
    while (end > 0) {
        // Stream padding (zero bytes in groups of four) is skipped a large read at a time.
        if (end < 4) posix::throw_errno(EINVAL, path.string());  // the system's answer to a read before the start
        {
            const __int128 chunk = std::min<__int128>(end, 64 * 1024) / 4 * 4;
            auto buf = file.read_at(end - chunk, chunk);
            if (static_cast<__int128>(buf.size()) != chunk) throw ValueError("not an xz file");
            std::size_t zero_groups = 0;
            for (std::size_t at = buf.size(); at >= 4; at -= 4) {
                if (buf[at - 1] || buf[at - 2] || buf[at - 3] || buf[at - 4]) break;
                ++zero_groups;
            }
            end -= static_cast<__int128>(zero_groups) * 4;
            // Padding may reach past this chunk, so the scan repeats; the footer is read once a
            // chunk ends in a non-zero group.
            if (zero_groups > 0) continue;
        }
        if (end < 24) throw ValueError("not an xz file");
        auto footer = file.read_at(end - 12, 12);
        if (footer.size() < 12 || footer[10] != 0x59 || footer[11] != 0x5A) throw ValueError("not an xz file");
        // Stored in units of four bytes, less one: a 2 means (2 + 1) * 4 = 12 bytes.
        __int128 index_size = (static_cast<__int128>(le32(footer.data() + 4)) + 1) * 4;
        // An index larger than what precedes the footer is a lie; reading it would only cost memory.
        if (index_size > end - 24) throw ValueError("bad xz index");
        auto index = file.read_at(end - 12 - index_size, index_size);
        if (index.empty() || index[0] != 0x00) throw ValueError("bad xz index");
        auto [count, i] = detail::_varint(index, 1);
        Bytes blocks = 0;
        for (Bytes k = 0; k < count; ++k) {
            auto [unpadded, j] = detail::_varint(index, i);
            auto [size, next] = detail::_varint(index, j);
            i = next;
            total += size;
            // Blocks are padded to four bytes in the file but listed without the padding: 61 takes
            // 64. Unrounded sizes would put `end` off the previous stream's footer.
            blocks += (unpadded + 3) / 4 * 4;
        }
        // A stream start far below the file's start ends the walk; keep it exact without wrapping.
        __int128 back = 12 + index_size + 12;
        // For the first stream in the file the blocks fill just what is left, so equality ends the
        // walk; a smaller sum means that something lies before it. The signed test goes first
        // because a negative value would turn huge as Bytes.
        if (end - back <= 0 || blocks >= static_cast<Bytes>(end - back)) break;
        end = end - back - static_cast<__int128>(blocks);
    }
    return total;
}

// A gzip file ends with its unpacked length modulo 2^32; the whole multiples of 4 GiB in the
// archive's own size are added to it. An archive of 5 GiB with 1 GiB stored gives 1 + 4 = 5 GiB.
// Other names count at file size, with links followed.
Bytes unpacked_size(const fs::path& archive) {
    std::string name = archive.filename().string();
    if (ends_with(name, ".xz")) return xz_unpacked_size(archive);
    if (ends_with(name, ".gz")) {
        Bytes isize = 0;
        {
            ReadFile file(archive);
            auto tail = file.read_at(file.size() - 4, 4);
            if (tail.size() < 4) posix::throw_errno(EIO, archive.string());
            isize = le32(tail.data());
        }
        Bytes s = followed_size(archive);
        constexpr Bytes wrap = static_cast<Bytes>(1) << 32;
        return isize + s / wrap * wrap;
    }
    return followed_size(archive);
}

}  // namespace orvane::install::space
