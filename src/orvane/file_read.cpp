#include "orvane/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvane::file_read {

std::optional<std::string> read_rest(int fd, std::size_t limit, int* err) {
    std::string bytes;
    char buf[65536];
    for (;;) {
        std::size_t want = sizeof buf;
        if (limit) {
            if (bytes.size() >= limit) break;
            want = std::min(want, limit - bytes.size());
        }
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (err) *err = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::optional<std::string> read_all(const std::filesystem::path& path, std::size_t limit, Failure* failure,
                                    int open_flags) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | open_flags);
    if (fd < 0) {
        if (failure) *failure = Failure{errno, true};
        return std::nullopt;
    }
    int err = 0;
    std::optional<std::string> bytes = read_rest(fd, limit, &err);
    ::close(fd);
    if (!bytes && failure) *failure = Failure{err, false};
    return bytes;
}

}  // namespace orvane::file_read
