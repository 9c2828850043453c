#pragma once
// Reading a single file's index: the trailer at its very end, the index text before it, checked against
// the trailer's digest and for entries that fit the file. The one reader for the start-up program, the
// installer and the packer's trailer; needs OpenSSL's SHA-256 (linked statically by the start-up program).
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "onefile/format.hpp"

namespace orvane::onefile {

// The refusal of a changed, cut or extended single file, at `where` (an entry's path) when given.
inline std::string damaged(std::string_view where = {}) {
    std::string what = "the installer file is damaged";
    if (!where.empty()) (what += " at ") += where;
    return what + "; fetch it again";
}

inline std::string hex(const unsigned char* d, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

inline std::string sha256_hex(const void* data, std::size_t n) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(static_cast<const unsigned char*>(data), n, d);
    return hex(d, sizeof d);
}

// The trailer for an index text that starts at `index_offset`.
inline std::string make_trailer(std::uint64_t index_offset, std::string_view index) {
    unsigned char t[TRAILER_SIZE] = {};
    std::memcpy(t, MAGIC, sizeof MAGIC);
    put_u64(t + 8, index_offset);
    put_u64(t + 16, index.size());
    SHA256(reinterpret_cast<const unsigned char*>(index.data()), index.size(), t + DIGEST_OFFSET);
    return std::string(reinterpret_cast<const char*>(t), sizeof t);
}

struct Index {
    std::vector<Entry> entries;
    std::uint64_t offset = 0;  // where the index starts: every stored byte lies before it
};

// The largest index accepted.
inline constexpr std::uint64_t MAX_INDEX = 64u << 20;

// Reads the index of a single file of `file_size` bytes through `read_at(buffer, count, offset)`, which
// fills the buffer or throws. `bare_size` is the size of the start-up program alone: a file no larger
// than that carries nothing, while a larger one without a trailer at its end was cut short or extended.
// Refusals throw std::runtime_error.
inline Index read_index(std::uint64_t file_size, const std::function<void(void*, std::size_t, std::uint64_t)>& read_at,
                        std::uint64_t bare_size = 0) {
    unsigned char t[TRAILER_SIZE];
    bool has_trailer = false;
    if (file_size >= TRAILER_SIZE) {
        read_at(t, sizeof t, file_size - sizeof t);
        has_trailer = std::memcmp(t, MAGIC, sizeof MAGIC) == 0;
    }
    if (!has_trailer) {
        if (file_size <= bare_size) throw std::runtime_error("the installer file carries nothing");
        throw std::runtime_error(damaged());
    }
    Index out;
    out.offset = get_u64(t + 8);
    const std::uint64_t len = get_u64(t + 16);
    // The index lies right before the trailer.
    if (len > MAX_INDEX || len > file_size - TRAILER_SIZE || out.offset != file_size - TRAILER_SIZE - len ||
        get_u64(t + 24) != 0)
        throw std::runtime_error(damaged());
    std::string text(static_cast<std::size_t>(len), '\0');
    read_at(text.data(), text.size(), out.offset);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    if (std::memcmp(digest, t + DIGEST_OFFSET, sizeof digest) != 0) throw std::runtime_error(damaged());
    auto entries = parse_index(text);
    if (!entries) throw std::runtime_error(damaged());
    // Each path once, each below a folder listed before it, each file's bytes before the index.
    std::set<std::string_view> folders, seen;
    for (const auto& e : *entries) {
        if (!seen.insert(e.path).second) throw std::runtime_error(damaged(e.path));
        const std::size_t slash = e.path.rfind('/');
        if (slash != std::string::npos && !folders.count(std::string_view(e.path).substr(0, slash)))
            throw std::runtime_error(damaged(e.path));
        if (e.folder) {
            folders.insert(e.path);
            continue;
        }
        if (e.offset > out.offset || e.stored > out.offset - e.offset || (e.raw && e.stored != e.size))
            throw std::runtime_error(damaged(e.path));
    }
    out.entries = std::move(*entries);
    return out;
}

}  // namespace orvane::onefile
