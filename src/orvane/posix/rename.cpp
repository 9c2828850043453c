/*
 * Tries the kernel's exclusive rename first and falls back to an lstat check and a plain rename
 * only when that call turns out not to be offered.
 */
#include "orvane/posix/rename.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "orvane/posix/errors.hpp"

namespace orvane::posix {

namespace {

// 0, or -1 with errno set; ENOTSUP-like answers when the file system cannot promise not to replace.
int exclusive_rename(const char* from, const char* to) noexcept {
#if defined(__APPLE__)
    return ::renamex_np(from, to, RENAME_EXCL);
#elif defined(__linux__)
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
    (void)from;
    (void)to;
    errno = ENOSYS;
    return -1;
#endif
}

bool unsupported(int err) noexcept { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

}  // namespace

void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (exclusive_rename(from.c_str(), to.c_str()) == 0) return;
    const int err = errno;
    // Any other error, EEXIST for a taken name included, is final and never reaches the fallback.
    if (!unsupported(err)) throw_errno(err, from.string());
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) throw_errno(EEXIST, from.string());
    // ENOENT alone shows that the name is free; after EACCES, say, that stays unknown, so nothing
    // is renamed.
    if (errno != ENOENT) throw_errno(errno, from.string());
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno, from.string());
}

}  // namespace orvane::posix
