/*
 * Opens a payload archive for libarchive and, when the file starts with the xz signature, feeds
 * libarchive bytes that liblzma has already decoded. open_archive checks the first bytes, then
 * either lets libarchive open the path itself or starts an XzSource and registers its read
 * callback. From there libarchive pulls: a request reads compressed input as needed and gets back
 * a block of decoded output. libarchive holds only a raw pointer to the source, so the caller's
 * ArchiveSource has to outlive the reading.
 */
#include "orvane/install/installer_main/xz_source.hpp"

#include <archive.h>
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "orvane/posix/unique_fd.hpp"

namespace orvane::install::installer_main::detail {

namespace {

constexpr unsigned char kXzMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
// libarchive's error number for failures that are not operating-system errors.
constexpr int kMiscError = -1;
constexpr std::size_t kInSize = 1 << 20;
constexpr std::size_t kOutSize = 1 << 20;
// Above this the decoder runs with fewer threads (down to one); it never refuses for memory.
constexpr std::uint64_t kThreadingMemory = 192ull << 20;

const char* lzma_text(lzma_ret r) {
    switch (r) {
        case LZMA_MEM_ERROR:
            return "xz: out of memory";
        case LZMA_MEMLIMIT_ERROR:
            return "xz: memory limit reached";
        case LZMA_FORMAT_ERROR:
            return "xz: not an xz file";
        case LZMA_OPTIONS_ERROR:
            return "xz: unsupported compression options";
        case LZMA_DATA_ERROR:
            return "xz: compressed data is corrupt";
        case LZMA_BUF_ERROR:
            return "xz: truncated input";
        default:
            return "xz: decompression failed";
    }
}

}  // namespace

class XzSource {
public:
    explicit XzSource(posix::UniqueFd fd) : fd_(std::move(fd)), in_(kInSize), out_(kOutSize) {}
    ~XzSource() { lzma_end(&strm_); }
    XzSource(const XzSource&) = delete;
    XzSource& operator=(const XzSource&) = delete;

    lzma_ret start() {
        lzma_mt mt{};
        // Decodes xz streams that follow one another in the file as one. In this mode liblzma
        // reports LZMA_STREAM_END only after LZMA_FINISH, which is why next() tracks the end of
        // the file.
        mt.flags = LZMA_CONCATENATED;
        mt.threads = decoder_threads();
        mt.timeout = 0;
        mt.memlimit_threading = kThreadingMemory;
        mt.memlimit_stop = UINT64_MAX;
        return lzma_stream_decoder_mt(&strm_, &mt);
    }

    static la_ssize_t read(struct archive* a, void* self, const void** buffer) {
        return static_cast<XzSource*>(self)->next(a, buffer);
    }

private:
    // The returned block lies in out_ and is overwritten by the next call.
    la_ssize_t next(struct archive* a, const void** buffer) {
        if (ended_) return 0;
        strm_.next_out = out_.data();
        strm_.avail_out = out_.size();
        // Loops until there is at least one decoded byte, because libarchive takes a return of 0
        // as the end of the data; one round of input may yield no output.
        while (strm_.avail_out == out_.size()) {
            if (strm_.avail_in == 0 && !eof_) {
                ssize_t got;
                do got = ::read(fd_.get(), in_.data(), in_.size());
                while (got < 0 && errno == EINTR);
                if (got < 0) {
                    archive_set_error(a, errno, "read failed: %s", std::strerror(errno));
                    return -1;
                }
                if (got == 0) eof_ = true;
                strm_.next_in = in_.data();
                strm_.avail_in = static_cast<std::size_t>(got);
            }
            // Once the file is exhausted, LZMA_FINISH makes a cut-off stream end in LZMA_BUF_ERROR
            // instead of waiting for more input.
            const lzma_ret r = lzma_code(&strm_, eof_ ? LZMA_FINISH : LZMA_RUN);
            if (r == LZMA_STREAM_END) {
                // Output from this last round is still returned; the following call gives the 0.
                ended_ = true;
                break;
            }
            if (r != LZMA_OK) {
                archive_set_error(a, kMiscError, "%s", lzma_text(r));
                return -1;
            }
        }
        *buffer = out_.data();
        return static_cast<la_ssize_t>(out_.size() - strm_.avail_out);
    }

    posix::UniqueFd fd_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> in_, out_;
    bool eof_ = false;
    bool ended_ = false;
};

// Defined here because the unique_ptr member needs the complete XzSource to destroy it.
ArchiveSource::ArchiveSource() = default;
ArchiveSource::~ArchiveSource() = default;

// hardware_concurrency may give 0 when the count is unknown, which becomes 1; 64 cores become 16.
unsigned decoder_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 16u); }

int open_archive(struct archive* a, const std::filesystem::path& archive, ArchiveSource& source) {
    posix::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        archive_set_error(a, errno, "Failed to open '%s'", archive.c_str());
        return ARCHIVE_FATAL;
    }
    unsigned char head[sizeof kXzMagic] = {};
    // pread leaves the file offset at 0, so XzSource later decodes from the signature on. A file
    // shorter than six bytes goes to libarchive.
    const ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
    if (got != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kXzMagic, sizeof head) != 0)
        return archive_read_open_filename(a, archive.c_str(), 64 * 1024);
    auto xz = std::make_unique<XzSource>(std::move(fd));
    const lzma_ret r = xz->start();
    if (r != LZMA_OK) {
        archive_set_error(a, kMiscError, "%s", lzma_text(r));
        return ARCHIVE_FATAL;
    }
    // Stored before the open, since libarchive already calls the read callback while opening.
    source.xz = std::move(xz);
    return archive_read_open(a, source.xz.get(), nullptr, &XzSource::read, nullptr);
}

}  // namespace orvane::install::installer_main::detail
