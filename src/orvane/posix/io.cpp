/*
 * Moves bytes between memory and descriptors in loops, since one system call may transfer less
 * than asked or be interrupted by a signal. EINTR repeats the call with nothing advanced, and
 * other errors throw with the path given for the message. The positional calls carry their own
 * offset, while copy_content runs from the descriptors' current positions and hands each block to
 * write_all. copy_regular builds on copy_content and then sets mode and times through the same
 * output descriptor.
 */
#include "orvane/posix/io.hpp"

#include <unistd.h>

#include <cerrno>

#include "orvane/posix/errors.hpp"

namespace orvane::posix {

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "cannot write", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_all_at(int fd, std::string_view bytes, off_t offset, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "cannot write", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        // The offset must advance with the view: if 4 of 10 bytes at offset 100 are written, the
        // next call puts the remaining 6 at 104.
        offset += n;
    }
}

bool read_all_at(int fd, void* buf, std::size_t size, off_t offset, const std::filesystem::path& path) {
    auto* p = static_cast<char*>(buf);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "cannot read", path);
        }
        // End of file before `size` bytes is reported, not thrown; what was read so far stays in
        // `buf`. A `size` of 0 returns true without reading.
        if (n == 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

void copy_content(int in, int out, const std::filesystem::path& from, const std::filesystem::path& to) {
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "cannot read", from);
        }
        if (n == 0) return;
        write_all(out, std::string_view(buf, static_cast<std::size_t>(n)), to);
    }
}

void copy_regular(int in, int out, const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode,
                  const struct stat& times) {
    // Content goes first because writing updates the modification time and can clear set-id bits,
    // which would undo the mode and times set below.
    copy_content(in, out, from, to);
    if (::fchmod(out, mode) != 0) throw_errno(errno, "cannot set the mode of", to);
    const struct timespec both[2] = {times.st_atim, times.st_mtim};
    if (::futimens(out, both) != 0) throw_errno(errno, "cannot set the times of", to);
}

}  // namespace orvane::posix
