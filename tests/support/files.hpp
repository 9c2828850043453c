#pragma once
// Files that tests lay out and look at.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace orvane::testing {

// Writes `text` to `p` with exactly `mode`, first making the folders above it.
inline void put(const std::filesystem::path& p, const std::string& text = "x", mode_t mode = 0644) {
    write_file(p, text);
    ::chmod(p.c_str(), mode);
}

// The permission bits of what stands at `p`, never through a link; a missing entry fails the test.
inline mode_t file_mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace orvane::testing
