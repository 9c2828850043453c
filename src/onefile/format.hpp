#pragma once
// The layout of the single-file installer: the start-up program, then the stored files, then their
// index, then a fixed trailer that says where the index lies and gives the index's SHA-256. Shared by the
// start-up program, the packer and the installer; depends on nothing but the C++ library.
//
// Index: one line per entry, fields separated by tabs:
//   kind ("d" folder, "f" file) mode (octal) size offset stored method ("zstd" or "raw") sha256 path
// and, for a file stored in several zstd frames, a last field with the SHA-256 of each frame's unpacked
// bytes in order, separated by commas. Folders come before what they hold. Paths are relative,
// "/"-separated, without "." or ".." parts, and hold no tab or line break.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::onefile {

inline constexpr char MAGIC[8] = {'O', 'R', 'V', '1', 'F', 'I', 'L', 'E'};
// magic, index offset, index size, reserved (u64 LE each), then the SHA-256 of the index text
inline constexpr std::size_t TRAILER_SIZE = 64;
inline constexpr std::size_t DIGEST_OFFSET = 32;

struct Entry {
    bool folder = false;
    std::uint32_t mode = 0;
    std::uint64_t size = 0;    // bytes once unpacked
    std::uint64_t offset = 0;  // where its stored bytes start in the single file
    std::uint64_t stored = 0;  // how many bytes are stored
    bool raw = false;          // stored as they are (else zstd frames, one after the other)
    std::string sha256;        // of the unpacked bytes, lower-case hex
    std::string path;
    std::vector<std::string> frame_sha256;  // of each frame's unpacked bytes, when there are several
};

// The payload archive is unpacked only when a run needs it: the installer's entry takes it from the
// single file itself (stored as it is) through the descriptor the start-up program hands down.
inline constexpr const char* FD_ENV = "ORVANE_ONEFILE_FD";
inline bool is_lazy(const Entry& e) {
    return !e.folder && e.raw && (e.path == "payload.tar" || e.path == "payload.tar.gz" || e.path == "payload.tar.xz");
}

inline void put_u64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline std::uint64_t get_u64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Whether a relative path may be unpacked: no empty, "." or ".." part, no leading "/", no tab or break.
inline bool safe_path(std::string_view p) {
    if (p.empty() || p.front() == '/' || p.back() == '/') return false;
    if (p.find_first_of(std::string_view("\t\n\r\0", 4)) != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = p.find('/', start);
        const std::string_view part = p.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

inline std::string format_entry(const Entry& e) {
    char head[160];
    std::snprintf(head, sizeof head, "%s\t%o\t%llu\t%llu\t%llu\t%s\t", e.folder ? "d" : "f", e.mode,
                  static_cast<unsigned long long>(e.size), static_cast<unsigned long long>(e.offset),
                  static_cast<unsigned long long>(e.stored), e.raw ? "raw" : "zstd");
    std::string line = std::string(head) + e.sha256 + "\t" + e.path;
    for (std::size_t i = 0; i < e.frame_sha256.size(); ++i) line += (i ? "," : "\t") + e.frame_sha256[i];
    return line + "\n";
}

inline bool is_sha256_hex(std::string_view t) {
    return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The entries of an index text; none when any line is malformed or a path is unsafe.
inline std::optional<std::vector<Entry>> parse_index(std::string_view text) {
    std::vector<Entry> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        std::vector<std::string_view> f;
        std::size_t s = 0;
        for (int i = 0; i < 7; ++i) {
            const std::size_t tab = line.find('\t', s);
            if (tab == std::string_view::npos) return std::nullopt;
            f.push_back(line.substr(s, tab - s));
            s = tab + 1;
        }
        std::string_view rest = line.substr(s), frames;
        if (const std::size_t tab = rest.find('\t'); tab != std::string_view::npos) {
            frames = rest.substr(tab + 1);
            rest = rest.substr(0, tab);
        }
        f.push_back(rest);
        auto num = [](std::string_view t, int base, std::uint64_t& v) {
            if (t.empty() || t.size() > 20) return false;
            v = 0;
            for (char c : t) {
                const int d = c - '0';
                if (d < 0 || d >= base) return false;
                v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
            }
            return true;
        };
        Entry e;
        std::uint64_t mode = 0;
        if (f[0] != "d" && f[0] != "f") return std::nullopt;
        e.folder = f[0] == "d";
        if (!num(f[1], 8, mode) || mode > 07777) return std::nullopt;
        e.mode = static_cast<std::uint32_t>(mode);
        if (!num(f[2], 10, e.size) || !num(f[3], 10, e.offset) || !num(f[4], 10, e.stored)) return std::nullopt;
        if (f[5] != "raw" && f[5] != "zstd") return std::nullopt;
        e.raw = f[5] == "raw";
        e.sha256 = std::string(f[6]);
        e.path = std::string(f[7]);
        if (!safe_path(e.path)) return std::nullopt;
        if (!e.folder && e.sha256.size() != 64) return std::nullopt;
        if (!frames.empty() || rest.size() != line.size() - s) {
            if (e.folder || e.raw) return std::nullopt;
            std::size_t at = 0;
            for (;;) {
                const std::size_t comma = frames.find(',', at);
                const std::string_view d = frames.substr(at, comma == std::string_view::npos ? comma : comma - at);
                if (!is_sha256_hex(d)) return std::nullopt;
                e.frame_sha256.emplace_back(d);
                if (comma == std::string_view::npos) break;
                at = comma + 1;
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace orvane::onefile
