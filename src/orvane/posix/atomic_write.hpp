#pragma once
// Writing files so that no reader and no crash sees half of one. A replaced file is written as a new file
// beside its target (".<name>.<8 random characters><suffix>", made exclusively, never through a link, not
// inherited by children, mode 0600 until its owner and mode are set through the descriptor), synced, and
// renamed over the target in one step; then the folder is synced. A link at the target's name is replaced,
// never followed. Failures throw filesystem_error naming the path the failed call was about.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::posix {

struct Owner {
    uid_t uid;
    gid_t gid;
};

// Gives the open file `owner` (when set), then exactly `mode`: fchown clears set-id bits, so the mode comes
// last. A refused fchown fails only when `owner_required`. `path` names the file in errors.
void set_owner_and_mode(int fd, const std::filesystem::path& path, mode_t mode,
                        const std::optional<Owner>& owner = std::nullopt, bool owner_required = true);

// Sets the mode of a folder through a descriptor opened without following a link at its name.
void set_folder_mode(const std::filesystem::path& folder, mode_t mode);

// Creates `path` (nothing, not even a link, may stand there yet) with `bytes` and exactly `mode`.
void write_new(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The same for the entry `name` of the open folder `dirfd`; `path` names it in errors.
void write_new_at(int dirfd, const char* name, std::string_view bytes, mode_t mode, const std::filesystem::path& path);

struct AtomicWrite {
    mode_t mode = 0644;
    // Set on the new file before it takes the target's name, so a later chown of the path cannot be raced.
    std::optional<Owner> owner{};
    // False: a refused fchown leaves the writer as owner (a writer that is not root keeps what it can).
    bool owner_required = true;
    // Sync the new file before the rename, and (with sync_folder) the folder after it.
    bool sync = true;
    bool sync_folder = true;
    std::string suffix = ".tmp";

    // Collaborators; an empty member means the real call. Each throws std::system_error on failure.
    std::function<void(int fd)> fsync{};
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> rename{};
    // Told when the folder could not be synced; the file is in place all the same. Default: nothing.
    std::function<void(const std::filesystem::path& folder, const std::system_error& error)> folder_sync_failed{};
};

// Replaces `target` by a file that `fill` writes through the descriptor of the new file (`tmp` is its path).
// The target's folder must exist. On any failure the target is unchanged, the new file is removed and the
// failure passes on; when the removal fails too, a CleanupError carries both.
void atomic_replace(const std::filesystem::path& target,
                    const std::function<void(int fd, const std::filesystem::path& tmp)>& fill,
                    const AtomicWrite& how = {});

// The same with `bytes` as the content.
void atomic_write(const std::filesystem::path& target, std::string_view bytes, const AtomicWrite& how = {});

// The same with the content of the file `src`, which also gives its access and modification times.
void atomic_copy(const std::filesystem::path& src, const std::filesystem::path& target, const AtomicWrite& how = {});

// The same from the file open at `in`, read from where it stands to its end; `src` names it in errors.
void atomic_copy_from(int in, const std::filesystem::path& src, const std::filesystem::path& target,
                      const AtomicWrite& how = {});

}  // namespace orvane::posix
