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
};

// The rest of an open descriptor's bytes, at most `limit` of them (all when limit is 0); the descriptor
// stays open. A read error gives nullopt and, when asked, its errno value in `err`.
std::optional<std::string> read_rest(int fd, std::size_t limit = 0, int* err = nullptr);

// The bytes of `path`, at most `limit` of them (all when limit is 0). `open_flags` are added to
// O_RDONLY | O_CLOEXEC. Any operating-system error gives nullopt and, when asked, fills `failure`.
std::optional<std::string> read_all(const std::filesystem::path& path, std::size_t limit = 0,
                                    Failure* failure = nullptr, int open_flags = 0);

}  // namespace orvane::file_read
