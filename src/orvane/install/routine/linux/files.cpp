#include "orvane/install/routine/linux/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvane::install::routine::linux_files {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void chmod_dir(const fs::path& dir, mode_t mode) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw_errno("cannot open the folder", dir, errno);
    if (::fchmod(fd.get(), mode) != 0) throw_errno("cannot set the mode of", dir, errno);
}

void replace_copy(const fs::path& src, const fs::path& target, mode_t mode) {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw_errno("cannot open", src, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_errno("cannot read", src, errno);
    fs::path tmp =
        target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
    ::unlink(tmp.c_str());
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throw_errno("cannot create", tmp, errno);
    try {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno("cannot read", src, errno);
            }
            if (n == 0) break;
            write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)), tmp);
        }
        if (::fchmod(out.get(), mode) != 0) throw_errno("cannot set the mode of", tmp, errno);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out.get(), times);
        if (::fsync(out.get()) != 0) throw_errno("cannot sync", tmp, errno);
        if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno("cannot replace", target, errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

}  // namespace orvane::install::routine::linux_files
