/*
 * Hands out a descriptor for the installer's own program file, by one of two routes. A `src` equal
 * to the recorded single file is reopened through onefile; otherwise the path is opened and the
 * result compared with the running program. Both routes throw InstallError on failure, so a
 * returned descriptor is open.
 */
#include "orvane/install/routine/installer_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvane/errors.hpp"
#include "orvane/install/onefile.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

bool running_program(struct stat& st) { return ::stat("/proc/self/exe", &st) == 0; }

}  // namespace

posix::UniqueFd open_installer_source(const fs::path& src, const InstallerSourceDeps& deps) {
    const std::optional<fs::path> single = deps.single_file ? deps.single_file() : onefile::program();
    if (single && *single == src) {
        posix::UniqueFd fd = deps.reopen_single_file ? deps.reopen_single_file() : onefile::reopen_program();
        if (!fd)
            throw InstallError("cannot read the installer " + src.string() +
                               " from the file this run started from: " + std::strerror(errno));
        return fd;
    }
    // O_NONBLOCK keeps the open from hanging when a FIFO stands at `src`, and O_NOFOLLOW makes it
    // fail on a link there.
    posix::UniqueFd fd(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throw InstallError("cannot open the installer " + src.string() + ": " + std::strerror(errno));
    struct stat have {
    }, run{};
    if (::fstat(fd.get(), &have) != 0)
        throw InstallError("cannot read the installer " + src.string() + ": " + std::strerror(errno));
    // `run` stays zeroed unless its query succeeds, so the query comes first and the ids are
    // compared only after it. `have` comes from the descriptor, which a later rename of the path
    // cannot change.
    const bool is_running = (deps.running ? deps.running(run) : running_program(run)) && S_ISREG(have.st_mode) &&
                            have.st_dev == run.st_dev && have.st_ino == run.st_ino;
    if (!is_running)
        throw InstallError("the installer " + src.string() +
                           " is no longer the program that runs (it was replaced while the installer ran); no copy "
                           "of it is kept: start the installer again from a folder only you can change");
    // Read from now on as any file.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace orvane::install::routine
