#pragma once
// The file calls of code that also runs on Windows: a new file made without following a link at its name,
// writing it, flushing it to the disk, rewriting a file in place, renaming a file over another, reading a
// file without following a link, telling a link from what it leads to, removing a tree without entering a
// link or junction, resolving the links of a path, and a private temporary folder. POSIX calls here, Win32 calls in win32/files.cpp. Failures throw
// std::system_error with the system's error code and the path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

// An open file that this program made; closed when it goes.
class NewFile {
public:
    NewFile() = default;
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    // Every byte, or an error.
    void write(std::string_view bytes);
    // The written bytes on the disk before this returns.
    void flush();
    // Closes it now, so a close error is seen (the destructor drops it).
    void close();
    bool is_open() const noexcept;

private:
    friend NewFile create_new_file(const std::filesystem::path& path);
    friend NewFile rewrite_file(const std::filesystem::path& path);
    explicit NewFile(std::intptr_t handle, std::filesystem::path path) noexcept
        : handle_(handle), path_(std::move(path)) {}
    std::intptr_t handle_ = -1;
    std::filesystem::path path_;
};

// Makes `path`, which must not exist yet: anything standing at the name, a link included, is an error
// (EEXIST / ERROR_FILE_EXISTS), so nothing planted there is ever written through.
NewFile create_new_file(const std::filesystem::path& path);

// Opens the regular file at `path` for writing from its start, emptied, or makes it when nothing is there;
// a link (a junction included) or a folder at the name is an error and is never written through.
NewFile rewrite_file(const std::filesystem::path& path);

// What stands at a name itself, never what a link there leads to. On Windows every reparse point (a
// symbolic link, a junction) is a link.
enum class EntryKind { missing, file, folder, link, other };
// Throws std::system_error when the name cannot be looked at (other than its not being there).
EntryKind entry_kind(const std::filesystem::path& path);

// Removes the tree at `path`: a link or junction is removed as itself and never entered, read-only files
// and folders go too. Goes on past failures; true when nothing is left at `path`. A missing path is true.
bool remove_tree(const std::filesystem::path& path) noexcept;

// The path with every link and junction along it resolved, in the system's own absolute form ("C:\..."
// or "\\server\share\..." on Windows); none when it does not exist or cannot be opened.
std::optional<std::filesystem::path> resolve_existing(const std::filesystem::path& path);

// An identity of the file system holding `path` (links followed): the device number here, the volume's
// serial number on Windows. Throws std::system_error when the path cannot be looked at.
std::uint64_t volume_id(const std::filesystem::path& path);

// Windows' reading of a path that may not exist: made absolute and plain first ("..", as GetFullPathNameW
// takes it, lexically), then its longest existing part resolved by resolve_existing, the missing rest added
// as it stands. The result starts at the drive or the share.
std::filesystem::path resolve_missing_tail(const std::filesystem::path& path);

// Renames `from` over `to`, replacing a file there; on Windows the rename is written through to the disk.
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// The bytes of a regular file (at most `limit`, all when 0), opened without following a link at its name;
// none when it is missing, a link, a folder or cannot be read.
std::optional<std::string> read_file_no_follow(const std::filesystem::path& path, std::size_t limit = 0);

// Writes `bytes` to a new file beside `dest`, flushes it and renames it over `dest` (with `rename`, default
// rename_over): `dest` is either as it was or holds all of `bytes`. The temporary file is gone again on any
// failure.
using RenameFn = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
void write_replace(const std::filesystem::path& dest, std::string_view bytes, const RenameFn& rename = {});

// A new folder in `parent` (the system's temporary folder when empty) that only this account (and, on
// Windows, the system and the administrators) can open, named `prefix` and a random part.
std::filesystem::path make_private_temp_dir(std::string_view prefix, const std::filesystem::path& parent = {});

}  // namespace orvane::platform
