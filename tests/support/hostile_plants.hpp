#pragma once
// What someone who can write a folder can put under a file's name, for the tests of readers that must
// refuse it: a FIFO (opening it blocks a careless reader), a link to an endless device, a huge sparse
// file, and JSON nested far deeper than any record.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace orvane::testing {

inline void plant_fifo(const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }

// A listening-less socket bound at the name (opening it fails with ENXIO).
inline void plant_socket(const std::filesystem::path& at) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = at.string();
    ASSERT_LT(name.size(), sizeof addr.sun_path);
    name.copy(addr.sun_path, name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

inline void plant_dev_zero_link(const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/zero", at); }

// 8 GiB of nothing (or `size` bytes).
inline void plant_sparse_file(const std::filesystem::path& at, off_t size = off_t{8} << 30) {
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// An array nested `depth` levels deep, as text.
inline std::string nested_json(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace orvane::testing
