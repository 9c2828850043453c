/*
 * Replaces files by filling a new one in the target's folder and renaming it into place, and also
 * creates new files with an exact mode. atomic_write and atomic_copy just supply the function that
 * fills the file; atomic_replace owns the order: create, set owner and mode, fill, sync, close,
 * rename, sync the folder. An error up to the rename removes the new file and passes on, while one
 * in the folder sync goes to a callback, because the target has already changed by then.
 */
#include "orvane/posix/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "orvane/cleanup_error.hpp"
#include "orvane/posix/errors.hpp"
#include "orvane/posix/io.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/random_name.hpp"
#include "orvane/posix/unique_fd.hpp"

namespace orvane::posix {

namespace fs = std::filesystem;

namespace {

constexpr int NAME_TRIES = 100;

void real_fsync(int fd) {
    if (::fsync(fd) != 0) throw_errno(errno, "cannot sync");
}

void real_rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno, "cannot replace", to);
}

// A new file beside `target` under a name nobody else has; closed to others until its mode is set.
UniqueFd create_beside(const fs::path& folder, const fs::path& target, const std::string& suffix, fs::path& tmp) {
    const std::string stem = "." + target.filename().string() + ".";
    for (int attempt = 0;; ++attempt) {
        tmp = folder / (random_name(stem, 8, LOWER_CASE_NAME_CHARS) + suffix);
        UniqueFd fd = create_new(tmp, 0600);
        if (fd) return fd;
        if (errno == EINTR) continue;
        // A name already taken leads to another random one, until the hundredth attempt (attempt
        // 99) gives up with EEXIST. Other errors fail at once, since a new name would not help.
        if (errno != EEXIST || attempt + 1 >= NAME_TRIES) throw_errno(errno, "cannot create", tmp);
    }
}

void sync_folder(const fs::path& folder, const AtomicWrite& how) {
    // The conditional yields a temporary function object, and binding it to the reference keeps it
    // alive to the end of the call.
    const auto& sync = how.fsync ? how.fsync : std::function<void(int)>(real_fsync);
    try {
        UniqueFd dfd = open_folder_following(folder);
        if (!dfd) throw_errno(errno, "cannot open the folder");
        sync(dfd.get());
        // release gives up ownership first, so that the destructor does not close the same number
        // again. An interrupted close counts as done.
        if (::close(dfd.release()) != 0 && errno != EINTR) throw_errno(errno, "cannot close the folder");
    } catch (const std::system_error& e) {
        if (how.folder_sync_failed) how.folder_sync_failed(folder, e);
    }
}

}  // namespace

void set_owner_and_mode(int fd, const fs::path& path, mode_t mode, const std::optional<Owner>& owner,
                        bool owner_required) {
    if (owner && ::fchown(fd, owner->uid, owner->gid) != 0 && owner_required)
        throw_errno(errno, "cannot set the owner of", path);
    // The mask drops the file type bits, so a caller may pass a whole st_mode: 0100644 becomes
    // 0644.
    if (::fchmod(fd, mode & 07777) != 0) throw_errno(errno, "cannot set the mode of", path);
}

void set_folder_mode(const fs::path& folder, mode_t mode) {
    const UniqueFd fd = open_folder(folder);
    if (!fd) throw_errno(errno, "cannot open the folder", folder);
    if (::fchmod(fd.get(), mode) != 0) throw_errno(errno, "cannot set the mode of", folder);
}

void write_new(const fs::path& path, std::string_view bytes, mode_t mode) {
    UniqueFd fd = create_new(path, mode);
    if (!fd) throw_errno(errno, "cannot create", path);
    // The umask trims the mode given at creation: 0666 under a umask of 022 makes a 0644 file.
    // Setting it again gives exactly what was asked for.
    set_owner_and_mode(fd.get(), path, mode);
    write_all(fd.get(), bytes, path);
    // Some file systems report a failed write only at the close, so its result counts as part of
    // the write.
    if (::close(fd.release()) != 0) throw_errno(errno, "cannot write", path);
}

void write_new_at(int dirfd, const char* name, std::string_view bytes, mode_t mode, const fs::path& path) {
    UniqueFd fd = create_new_at(dirfd, name, mode);
    if (!fd) throw_errno(errno, "cannot create", path);
    set_owner_and_mode(fd.get(), path, mode);
    write_all(fd.get(), bytes, path);
    if (::close(fd.release()) != 0) throw_errno(errno, "cannot write", path);
}

void atomic_replace(const fs::path& target, const std::function<void(int fd, const fs::path& tmp)>& fill,
                    const AtomicWrite& how) {
    const auto& sync = how.fsync ? how.fsync : std::function<void(int)>(real_fsync);
    const auto& rename = how.rename ? how.rename : std::function<void(const fs::path&, const fs::path&)>(real_rename);
    fs::path folder = target.parent_path();
    // A bare name such as "notes.txt" has no parent path; "." gives the new file and the folder
    // sync a real folder to open. Staying in the target's folder also matters because a rename
    // cannot cross file systems.
    if (folder.empty()) folder = ".";

    fs::path tmp;
    UniqueFd fd = create_beside(folder, target, how.suffix, tmp);
    // Until the rename has succeeded every failure removes the new file.
    try {
        set_owner_and_mode(fd.get(), tmp, how.mode, how.owner, how.owner_required);
        // The descriptor is already open for writing, so a final mode without write permission,
        // such as 0444, does not stop the filling.
        fill(fd.get(), tmp);
        // Must come before the rename: otherwise a crash could leave the target's name on a file
        // whose content had not reached the disk.
        if (how.sync) sync(fd.get());
        if (::close(fd.release()) != 0 && errno != EINTR) throw_errno(errno, "cannot close", tmp);
        rename(tmp, target);
    } catch (...) {
        // Kept before the cleanup, so that a failed removal can be reported together with the
        // error that led to it. A file that is already gone (ENOENT) counts as removed.
        std::exception_ptr first = std::current_exception();
        fd.reset();
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
            throw CleanupError(
                fs::filesystem_error("cannot remove", tmp, std::error_code(errno, std::generic_category())), first);
        throw;
    }
    // Makes the new folder entry durable; a failure here changes nothing for the caller.
    if (how.sync && how.sync_folder) sync_folder(folder, how);
}

void atomic_write(const fs::path& target, std::string_view bytes, const AtomicWrite& how) {
    atomic_replace(
        target, [&](int fd, const fs::path& tmp) { write_all(fd, bytes, tmp); }, how);
}

void atomic_copy(const fs::path& src, const fs::path& target, const AtomicWrite& how) {
    const UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw_errno(errno, "cannot open", src);
    atomic_copy_from(in.get(), src, target, how);
}

void atomic_copy_from(int in, const fs::path& src, const fs::path& target, const AtomicWrite& how) {
    struct stat st {};
    // The times are read before the content, because reading may itself move the access time.
    if (::fstat(in, &st) != 0) throw_errno(errno, "cannot read", src);
    atomic_replace(
        target,
        [&](int fd, const fs::path& tmp) {
            copy_content(in, fd, src, tmp);
            // Applied after the copy, since writing moves the modification time. A refusal is
            // ignored and the file keeps the times it has.
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            (void)::futimens(fd, times);
        },
        how);
}

}  // namespace orvane::posix
