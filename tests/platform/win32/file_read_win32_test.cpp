// Whole-file reads in their Windows form, on real files under Wine.
#include "orvane/file_read.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "orvane/platform/files.hpp"

namespace fs = std::filesystem;
using namespace orvane::file_read;

namespace {

// Tries read_all and read_regular on real files, with a Failure telling why a read gave nothing.
// Each test makes its own Folder, whose destructor removes it through the error-code overload, so
// a failed clean-up throws nothing. The put helper writes in binary, so the bytes on disk are
// exactly those compared.
struct Folder {
    fs::path path = orvane::platform::make_private_temp_dir("orvane-read-test-");
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void put(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

}  // namespace

TEST(Win32FileRead, WholeFilesAndLimits) {
    Folder d;
    // A CR LF, a lone LF and 70019 bytes in all: newline translation or a short read would show.
    const std::string bytes = "line one\r\nline two\n" + std::string(70000, 'z');
    put(d.path / "a.txt", bytes);
    EXPECT_EQ(read_all(d.path / "a.txt"), bytes);
    // Here the limit cuts the result; read_regular below refuses the file instead.
    EXPECT_EQ(read_all(d.path / "a.txt", 4), std::string("line"));
    Failure f;
    EXPECT_EQ(read_all(d.path / "missing", 0, &f), std::nullopt);
    EXPECT_TRUE(f.opening);
    EXPECT_EQ(f.err, ENOENT);
}

TEST(Win32FileRead, RegularFilesOnlyAndWithinTheLimit) {
    Folder d;
    put(d.path / "small", "12345");
    EXPECT_EQ(read_regular(d.path / "small", 5), std::string("12345"));
    Failure f;
    // The limit is inclusive: five bytes pass at 5 and fail at 4.
    EXPECT_EQ(read_regular(d.path / "small", 4, &f), std::nullopt);
    EXPECT_TRUE(f.too_large);
    f = {};
    EXPECT_EQ(read_regular(d.path, 100, &f), std::nullopt);
    EXPECT_TRUE(f.not_regular);
    EXPECT_EQ(f.err, EISDIR);
    f = {};
    EXPECT_EQ(read_regular(d.path / "missing", 100, &f), std::nullopt);
    EXPECT_TRUE(f.opening);
    EXPECT_EQ(f.err, ENOENT);
    // A device is no regular file.
    f = {};
    EXPECT_EQ(read_regular("NUL", 100, &f), std::nullopt);
    EXPECT_TRUE(f.not_regular);
}
