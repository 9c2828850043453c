#include "orvane/install/routine/macos/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "orvane/install/routine/rollback.hpp"
#include "orvane/unique_fd.hpp"

namespace orvane::install::routine::macos_os {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

}  // namespace

void write_new_file(const fs::path& path, const std::string& bytes, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) fail("cannot create the file", path, errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write the file", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.get(), mode) != 0) fail("cannot set the mode of", path, errno);
    if (::close(fd.release()) != 0) fail("cannot write the file", path, errno);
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
    if (lexists(path)) fail("cannot remove", path, ENOTEMPTY);
}

void remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove", path, errno);
}

void chmod_folder(const fs::path& path, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail("cannot open the folder", path, errno);
    if (::fchmod(fd.get(), mode) != 0) fail("cannot set the mode of", path, errno);
}

}  // namespace orvane::install::routine::macos_os
