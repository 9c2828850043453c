#pragma once
// Whole-file reads through a plain descriptor, with the operating system's error kept for the caller's
// own message.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::file_read {

// Why a read gave nothing: the errno value, and whether opening (rather than reading) failed.
struct Failure {
    int err = 0;
    bool opening = false;
    bool not_regular = false;  // a folder, FIFO, device or socket stood at the name (read_regular)
    bool too_large = false;    // more bytes than the limit (read_regular)
};

// The most bytes read of a small record (JSON record, configuration file) that others may have planted.
inline constexpr std::size_t RECORD_LIMIT = 1024 * 1024;

// The rest of an open descriptor's bytes, at most `limit` of them (all when limit is 0); the descriptor
// stays open. A read error gives nullopt and, when asked, its errno value in `err`.
std::optional<std::string> read_rest(int fd, std::size_t limit = 0, int* err = nullptr);

// The bytes of `path`, at most `limit` of them (all when limit is 0). `open_flags` are added to
// O_RDONLY | O_CLOEXEC. Any operating-system error gives nullopt and, when asked, fills `failure`.
std::optional<std::string> read_all(const std::filesystem::path& path, std::size_t limit = 0,
                                    Failure* failure = nullptr, int open_flags = 0);

// Reads a file that someone else may have put there: opened non-blocking (a FIFO cannot hang the read)
// without becoming the controlling terminal and, unless `follow_links`, without following a link at the
// name; anything but a regular file, and a file of more than `limit` bytes, gives nullopt with the reason
// in `failure`. Never reads more than limit + 1 bytes.
std::optional<std::string> read_regular(const std::filesystem::path& path, std::size_t limit,
                                        Failure* failure = nullptr, bool follow_links = false);

}  // namespace orvane::file_read
