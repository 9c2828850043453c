#pragma once
// Which mount a folder lies on. A bind mount shares its device number with the file system it shows, so
// only the kernel's mount id tells it apart; where the kernel cannot say, the answer is none, and callers
// treat such a folder as a mount point of its own.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvane::posix {

// The mount of the open file or folder `fd`. Linux: the mount id that statx gives, or on kernels before
// it the one in /proc/self/fdinfo; elsewhere the device number, each mount there having a device of its
// own. None when neither can be read.
std::optional<std::uint64_t> mount_of(int fd) noexcept;

// The mount of the entry `name` of the open folder `dirfd`, without opening it for reading and without
// following a link: what a folder without read rights lies on can be told too. None as for mount_of.
std::optional<std::uint64_t> mount_at(int dirfd, const char* name) noexcept;

// Both mounts known and the same.
inline bool same_mount(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) noexcept {
    return a && b && *a == *b;
}

// A folder found by mount_below.
struct MountBelow {
    std::filesystem::path path;  // `where` joined with the folder's place below it
    bool unknown = false;        // its mount, or what it holds, could not be told
    bool too_deep = false;       // it lies deeper than the walk goes: what is below it was not seen
};

// The first folder below the open folder `dirfd` (named `where`) that lies on another mount, or whose
// mount or contents cannot be told, or that lies more than `max_depth` levels down; none when every
// folder below is on `dirfd`'s own mount. Links are not followed, and no other mount is entered; up to
// `max_open` levels keep their folder open at once.
// With `bytes`, the sizes of the entries met that are not folders (links as themselves) are added to it
// on the way, so that one walk serves both.
std::optional<MountBelow> mount_below(int dirfd, const std::filesystem::path& where,
                                      std::size_t max_depth = static_cast<std::size_t>(-1), std::size_t max_open = 32,
                                      std::uintmax_t* bytes = nullptr);

namespace detail {

// The mount id in /proc/self/fdinfo of `fd` (Linux), none when it cannot be read.
std::optional<std::uint64_t> fdinfo_mount(int fd);

}  // namespace detail

}  // namespace orvane::posix
