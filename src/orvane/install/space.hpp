#pragma once
// Free-space check before unpacking and copying the app files, and the unpacked size of a payload archive
// read from its metadata alone.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::install::space {

// Sizes are exact: a tenth byte of an xz multibyte integer carries bits 63 to 69, and totals may exceed that.
using Bytes = unsigned __int128;

// 64 MiB, added once to the total of each file system.
inline constexpr std::uint64_t MARGIN = 67108864;

struct DiskUsage {
    Bytes total = 0;
    Bytes used = 0;
    Bytes free = 0;
};

// A disk-usage query: folder text -> usage of the file system holding it. Empty means the system's query.
using Usage = std::function<DiskUsage(const std::string& folder)>;
// A device query: folder -> an identity of the file system holding it. Empty means stat()'s st_dev.
using Device = std::function<std::uint64_t(const std::filesystem::path& folder)>;

struct Need {
    std::filesystem::path folder;  // where the bytes go; need not exist yet
    Bytes bytes = 0;
    std::string what;  // rendered catalogue text naming the item
};

// The system's disk-usage query (available blocks times fragment size for `free`).
DiskUsage system_usage(const std::string& folder);

// Receives a warning line, for the installer log.
using Warn = std::function<void(const std::string&)>;

// The message for the first file system that is short of room, or none. A need whose device query, or a
// file system whose usage query, fails with an operating-system error is not checked; `warn` hears of it.
std::optional<std::string> problem(const std::vector<Need>& needs, const Usage& usage = {}, const Device& device = {},
                                   const Warn& warn = {});

// A size as user-facing text: decimal gigabytes with one digit from 10^9 bytes up, else whole megabytes.
std::string size_text(Bytes n);

// The nearest existing folder at or above `path`.
std::filesystem::path existing(const std::filesystem::path& path);

// Bytes of every non-folder entry below `root`, links counted by their own size and never entered.
Bytes tree_size(const std::filesystem::path& root);

// The bytes the uncompressed tar stream of `archive` takes, from metadata only (chosen by the file name).
// Throws std::system_error for file errors, orvane::ValueError "not an xz file" / "bad xz index".
Bytes unpacked_size(const std::filesystem::path& archive);

// Sum of the uncompressed sizes of every record of every stream of an xz file.
Bytes xz_unpacked_size(const std::filesystem::path& path);

namespace detail {
// One xz multibyte integer of `buf` from index `i`: (value, index after it).
std::pair<Bytes, std::size_t> _varint(const std::vector<unsigned char>& buf, std::size_t i);
}  // namespace detail

// Decimal text of an exact byte count.
std::string bytes_text(Bytes n);

}  // namespace orvane::install::space
