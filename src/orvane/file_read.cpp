#include "orvane/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

std::optional<std::string> read_regular(const std::filesystem::path& path, std::size_t limit, Failure* failure,
                                        bool follow_links) {
    auto fail = [&](Failure f) -> std::optional<std::string> {
        if (failure) *failure = f;
        return std::nullopt;
    };
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return fail(Failure{errno, true});
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(Failure{err, true});
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(Failure{S_ISDIR(st.st_mode) ? EISDIR : EINVAL, true, true});
    }
    if (st.st_size > static_cast<off_t>(limit)) {
        ::close(fd);
        return fail(Failure{EFBIG, false, false, true});
    }
    int err = 0;
    // One byte over the limit tells a file that grew since fstat from one that fits.
    std::optional<std::string> bytes = read_rest(fd, limit + 1, &err);
    ::close(fd);
    if (!bytes) return fail(Failure{err, false});
    if (bytes->size() > limit) return fail(Failure{EFBIG, false, false, true});
    return bytes;
}

}  // namespace orvane::file_read
