/*
 * Sets modes and copies files through open descriptors, so a change lands on the very file that
 * was opened. A copy takes its target's name only after its content, mode and sync have succeeded.
 */
#include "orvane/install/routine/linux/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "orvane/posix/errors.hpp"
#include "orvane/posix/io.hpp"
#include "orvane/posix/open.hpp"

namespace orvane::install::routine::linux_files {

void chmod_dir(const fs::path& dir, mode_t mode) {
    Fd fd = posix::open_folder(dir);
    if (fd.get() < 0) posix::throw_errno(errno, "cannot open the folder", dir);
    if (::fchmod(fd.get(), mode) != 0) posix::throw_errno(errno, "cannot set the mode of", dir);
}

void replace_copy(const fs::path& src, const fs::path& target, mode_t mode) {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) posix::throw_errno(errno, "cannot open", src);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) posix::throw_errno(errno, "cannot read", src);
    // The temporary name sits in the target's own folder, so the rename stays within one file
    // system. Target "tool" and process 812 give ".tool.812.tmp".
    fs::path tmp =
        target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
    ::unlink(tmp.c_str());
    // Mode 0600 keeps other accounts out of the half-written copy until the final mode is set.
    Fd out = posix::create_new(tmp, 0600);
    if (out.get() < 0) posix::throw_errno(errno, "cannot create", tmp);
    try {
        posix::copy_content(in.get(), out.get(), src, tmp);
        if (::fchmod(out.get(), mode) != 0) posix::throw_errno(errno, "cannot set the mode of", tmp);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out.get(), times);
        // Synced before the rename, so a crash cannot leave the target's name on content that
        // never reached the disk.
        if (::fsync(out.get()) != 0) posix::throw_errno(errno, "cannot sync", tmp);
        if (::rename(tmp.c_str(), target.c_str()) != 0) posix::throw_errno(errno, "cannot replace", target);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

}  // namespace orvane::install::routine::linux_files
