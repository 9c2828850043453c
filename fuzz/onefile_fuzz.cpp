// The single file's index from hostile bytes, read by the start-up program's reader and by the
// installer's, and the frames of its compressed files found and decoded. The first byte chooses whether
// the rest is a whole file as it stands, or stored bytes and an index text (their split given by the next
// two bytes) that get a trailer with the right digest, so that the index parser is reached.
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.hpp"
#include "onefile/frames.hpp"
#include "onefile/index.hpp"
#include "orvane/install/onefile.hpp"
#include "orvane/posix/unique_fd.hpp"

namespace of = orvane::onefile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    std::string file(reinterpret_cast<const char*>(data) + 3, size - 3);
    if (data[0] & 1) {
        const std::size_t len = std::min<std::size_t>(data[1] | (data[2] << 8), file.size());
        const std::string index = file.substr(file.size() - len);
        file = file.substr(0, file.size() - len) + index + of::make_trailer(file.size() - len, index);
    }
    auto read_at = [&](void* buf, std::size_t n, std::uint64_t off) {
        if (off > file.size() || n > file.size() - off) throw std::runtime_error("short");
        std::memcpy(buf, file.data() + off, n);
    };
    bool read = false;
    try {
        const of::Index index = of::read_index(file.size(), read_at, data[0] >> 4);
        read = true;
        static ZSTD_DCtx* z = ZSTD_createDCtx();
        std::vector<unsigned char> out;
        for (const auto& e : index.entries) {
            if (e.folder || e.raw) continue;
            // The reader promised that a file's stored bytes lie before the index.
            if (e.offset > index.offset || e.stored > index.offset - e.offset) std::abort();
            std::vector<of::Frame> frames;
            const auto* at = reinterpret_cast<const unsigned char*>(file.data()) + e.offset;
            if (!of::split_frames(at, e, 4u << 20, frames)) continue;
            std::uint64_t total = 0;
            for (const auto& fr : frames) {
                if (fr.at != total || fr.size > (4u << 20) || fr.in < at || fr.in + fr.stored > at + e.stored)
                    std::abort();
                total += fr.size;
                (void)of::decode_frame(fr, z, out);
            }
            if (total != e.size) std::abort();
        }
    } catch (const std::runtime_error&) {}
    // The installer reads the same index the same way.
    const std::filesystem::path path = orvane::fuzz::scratch() / "single";
    orvane::fuzz::put(path, file);
    orvane::posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) std::abort();
    bool installer_read = false;
    try {
        (void)orvane::install::onefile::detail::later_files(fd.get());
        installer_read = true;
    } catch (const std::runtime_error&) {}
    // The start-up program refuses a bare file that the installer's reader (which knows no bare size)
    // calls damaged; otherwise both agree.
    if (read && !installer_read) std::abort();
    return 0;
}
