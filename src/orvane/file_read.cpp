/*
 * Reads whole files through a descriptor and reports failures as errno values on both platforms.
 * read_rest is the shared loop; read_all opens, drains and closes around it, while read_regular
 * first checks what it has opened and how large it is. Each platform has its own read_regular,
 * built on the same order: open, check the open object, compare the size, read, compare again. The
 * failure argument is written only when a read fails, so callers must look at the result first.
 */
#include "orvane/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

namespace orvane::file_read {

#if defined(_WIN32)
namespace {
// The descriptor calls under their Windows names.
int read_fd(int fd, char* buf, std::size_t n) { return ::_read(fd, buf, static_cast<unsigned>(n)); }
int open_fd(const std::filesystem::path& path, int flags) {
    // Binary mode keeps the runtime from translating line ends and from taking Ctrl-Z as the end
    // of the file.
    return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT | flags);
}
void close_fd(int fd) { ::_close(fd); }
}  // namespace
#else
namespace {
ssize_t read_fd(int fd, char* buf, std::size_t n) { return ::read(fd, buf, n); }
int open_fd(const std::filesystem::path& path, int flags) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags); }
void close_fd(int fd) { ::close(fd); }
}  // namespace
#endif

std::optional<std::string> read_rest(int fd, std::size_t limit, int* err) {
    std::string bytes;
    char buf[65536];
    for (;;) {
        std::size_t want = sizeof buf;
        if (limit) {
            if (bytes.size() >= limit) break;
            // Shrinks the last request so the limit is never passed: with a limit of 70000, a full
            // first read of 65536 bytes leaves 4464 to ask for.
            want = std::min(want, limit - bytes.size());
        }
        const auto n = read_fd(fd, buf, want);
        if (n < 0) {
            // A signal arrived before any byte was read, so the same request is simply repeated.
            if (errno == EINTR) continue;
            if (err) *err = errno;
            return std::nullopt;
        }
        // Zero bytes mean the end of the file. A short read does not, which is why the loop goes
        // on after one.
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

std::optional<std::string> read_all(const std::filesystem::path& path, std::size_t limit, Failure* failure,
                                    int open_flags) {
    const int fd = open_fd(path, open_flags);
    if (fd < 0) {
        if (failure) *failure = Failure{errno, true};
        return std::nullopt;
    }
    int err = 0;
    // The error number is copied out inside read_rest, because closing the descriptor may
    // overwrite errno.
    std::optional<std::string> bytes = read_rest(fd, limit, &err);
    close_fd(fd);
    if (!bytes && failure) *failure = Failure{err, false};
    return bytes;
}

#if defined(_WIN32)

std::optional<std::string> read_regular(const std::filesystem::path& path, std::size_t limit, Failure* failure,
                                        bool follow_links) {
    auto fail = [&](Failure f) -> std::optional<std::string> {
        if (failure) *failure = f;
        return std::nullopt;
    };
    // Without following: a link (any reparse point) at the name is opened as itself and refused.
    const HANDLE h = ::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
        nullptr);
    // The backup-semantics flag above lets a folder be opened too, so that it is refused further
    // down as a folder and not here as an access error.
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        // Only the two not-found codes become ENOENT; every other open error is reported as
        // EACCES.
        return fail(Failure{e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES, true});
    }
    // A device or pipe is no regular file either.
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        return fail(Failure{EINVAL, true, true});
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        ::CloseHandle(h);
        return fail(Failure{EIO, true});
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(h);
        return fail(Failure{(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : EINVAL, true, true});
    }
    // The size comes in two 32-bit halves: a high part of 1 and a low part of 0 give 4294967296
    // bytes.
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) {
        ::CloseHandle(h);
        return fail(Failure{EFBIG, false, false, true});
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    // Once the conversion succeeds, the descriptor owns the handle and _close releases both. Only
    // on failure must the handle still be closed by itself.
    if (fd < 0) {
        ::CloseHandle(h);
        return fail(Failure{EIO, true});
    }
    int err = 0;
    // One byte over the limit tells a file that grew since the size was read from one that fits.
    std::optional<std::string> bytes = read_rest(fd, limit + 1, &err);
    ::_close(fd);
    if (!bytes) return fail(Failure{err, false});
    if (bytes->size() > limit) return fail(Failure{EFBIG, false, false, true});
    return bytes;
}

#else

std::optional<std::string> read_regular(const std::filesystem::path& path, std::size_t limit, Failure* failure,
                                        bool follow_links) {
    auto fail = [&](Failure f) -> std::optional<std::string> {
        if (failure) *failure = f;
        return std::nullopt;
    };
    // O_NOFOLLOW concerns only the last part of the path; links among the parent folders are still
    // followed.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        // A socket, or a terminal device with no terminal behind it, cannot even be opened (ENXIO): it is
        // told by its kind, not by that error.
        const int err = errno;
        struct stat st {};
        // The open error was saved first, since this call may change errno. lstat looks at the
        // name itself when links are not followed, and a link is left out of the special kinds, so
        // it keeps the plain open error.
        const int got = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
        const bool special = got == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
        return fail(Failure{err, true, special});
    }
    struct stat st {};
    // Asks the descriptor and not the path, so the checks hold for the very file that is read,
    // even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(Failure{err, true});
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(Failure{S_ISDIR(st.st_mode) ? EISDIR : EINVAL, true, true});
    }
    // Refuses an oversized file before reading any of it; a file of exactly limit bytes passes.
    // Unlike in read_rest, a limit of 0 does not mean unlimited here: only an empty file gets
    // through.
    if (st.st_size > static_cast<off_t>(limit)) {
        ::close(fd);
        return fail(Failure{EFBIG, false, false, true});
    }
    int err = 0;
    // One byte over the limit tells a file that grew since fstat from one that fits.
    std::optional<std::string> bytes = read_rest(fd, limit + 1, &err);
    ::close(fd);
    if (!bytes) return fail(Failure{err, false});
    // With a limit of 100, read_rest may return up to 101 bytes: 100 are accepted, and 101 show
    // that there was more than allowed.
    if (bytes->size() > limit) return fail(Failure{EFBIG, false, false, true});
    return bytes;
}

#endif  // _WIN32

}  // namespace orvane::file_read
