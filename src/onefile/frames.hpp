#pragma once
// The frames of a file that the single file stores compressed: found from the stored bytes, each with its
// unpacked size and digest, and decoded one by one. Used by the start-up program and its fuzz harness.
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "onefile/index.hpp"

namespace orvane::onefile {

struct Frame {
    const unsigned char* in;
    std::size_t stored;
    std::uint64_t at;  // where its bytes go in the file
    std::size_t size;
    const std::string* sha256;
};

// The frames of an entry's stored bytes `data`; false when they do not all say a size of at most
// `max_frame` that adds up to the file's, or when their digests are not known.
inline bool split_frames(const unsigned char* data, const Entry& e, std::uint64_t max_frame,
                         std::vector<Frame>& frames) {
    std::uint64_t pos = 0, at = 0;
    while (pos < e.stored) {
        const std::size_t left = static_cast<std::size_t>(e.stored - pos);
        const std::size_t n = ZSTD_findFrameCompressedSize(data + pos, left);
        if (ZSTD_isError(n)) return false;
        const unsigned long long size = ZSTD_getFrameContentSize(data + pos, left);
        if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > max_frame ||
            size > e.size - at)
            return false;
        frames.push_back({data + pos, n, at, static_cast<std::size_t>(size), nullptr});
        pos += n;
        at += size;
    }
    if (at != e.size || frames.empty()) return false;
    // A single frame is the whole file, whose digest the index gives.
    if (frames.size() == 1 && e.frame_sha256.empty()) {
        frames[0].sha256 = &e.sha256;
        return true;
    }
    if (e.frame_sha256.size() != frames.size()) return false;
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i].sha256 = &e.frame_sha256[i];
    return true;
}

// Decodes one frame into `out` (resized to its size) and checks its digest; false when it is damaged.
inline bool decode_frame(const Frame& fr, ZSTD_DCtx* z, std::vector<unsigned char>& out) {
    out.resize(std::max<std::size_t>(fr.size, 1));
    const std::size_t n = ZSTD_decompressDCtx(z, out.data(), fr.size, fr.in, fr.stored);
    if (ZSTD_isError(n) || n != fr.size) return false;
    return sha256_hex(out.data(), n) == *fr.sha256;
}

}  // namespace orvane::onefile
