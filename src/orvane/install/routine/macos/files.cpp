#include "orvane/install/routine/macos/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "orvane/install/routine/rollback.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/unique_fd.hpp"
#include "orvane/posix/errors.hpp"

namespace orvane::install::routine::macos_os {

namespace fs = std::filesystem;

void write_new_file(const fs::path& path, const std::string& bytes, mode_t mode) {
    posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) posix::throw_errno(errno, "cannot create the file", path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            posix::throw_errno(errno, "cannot write the file", path);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.get(), mode) != 0) posix::throw_errno(errno, "cannot set the mode of", path);
    if (::close(fd.release()) != 0) posix::throw_errno(errno, "cannot write the file", path);
}

bool lexists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void remove_entry_quietly(const fs::path& path) noexcept {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode))
        rollback::remove_tree_quietly(path);
    else
        ::unlink(path.c_str());
}

void remove_entry(const fs::path& path) {
    remove_entry_quietly(path);
    if (lexists(path)) posix::throw_errno(ENOTEMPTY, "cannot remove", path);
}

void remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) posix::throw_errno(errno, "cannot remove", path);
}

void chmod_folder(const fs::path& path, mode_t mode) {
    posix::UniqueFd fd = posix::open_folder(path);
    if (!fd) posix::throw_errno(errno, "cannot open the folder", path);
    if (::fchmod(fd.get(), mode) != 0) posix::throw_errno(errno, "cannot set the mode of", path);
}

}  // namespace orvane::install::routine::macos_os
