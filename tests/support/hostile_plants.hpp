#pragma once
// What someone who can write a folder can put under a file's name, for the tests of readers that must
// refuse it: a FIFO (opening it blocks a careless reader), a link to an endless device, a huge sparse
// file, and JSON nested far deeper than any record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace orvane::testing {

inline void plant_fifo(const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }

inline void plant_dev_zero_link(const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/zero", at); }

// 8 GiB of nothing.
inline void plant_sparse_file(const std::filesystem::path& at) {
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
    ::close(fd);
}

// An array nested `depth` levels deep, as text.
inline std::string nested_json(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace orvane::testing
