#include "orvane/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvane::file_read {

std::optional<std::string> read_all(const std::filesystem::path& path, std::size_t limit, Failure* failure,
                                    int open_flags) {
    auto failed = [&](int err, bool opening) -> std::optional<std::string> {
        if (failure) *failure = Failure{err, opening};
        return std::nullopt;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | open_flags);
    if (fd < 0) return failed(errno, true);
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
            const int err = errno;
            ::close(fd);
            return failed(err, false);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace orvane::file_read
