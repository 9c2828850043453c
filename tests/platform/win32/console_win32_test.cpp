// The standard streams under Wine when redirected, as CTest runs the tests: the kind is "bytes" and the
// text arrives as its UTF-8 bytes. The console side runs in its own program under a terminal
// (console_writer.cpp).
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "orvane/platform/console.hpp"

namespace orvane::platform {
namespace {

TEST(StandardStreamsWin32, ARedirectedStreamGetsTheUtf8Bytes) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("orvane-stderr-" + std::to_string(::GetCurrentProcessId()));
    std::fflush(stderr);
    const int saved = ::_dup(::_fileno(stderr));
    ASSERT_GE(saved, 0);
    const int fd = ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::_dup2(fd, ::_fileno(stderr)), 0);
    ::_close(fd);
    const std::string text = "C:\\Program Files\\\xD0\x9E\xD1\x80\xD0\xB2\xD0\xB5\xD0\xB9\xD0\xBD & J\xC3\xB6rg\n";
    const StreamKind kind = standard_stream_kind(StandardStream::error);
    const bool written = write_standard(StandardStream::error, text);
    std::fflush(stderr);
    ::_dup2(saved, ::_fileno(stderr));
    ::_close(saved);
    EXPECT_EQ(kind, StreamKind::bytes);
    EXPECT_TRUE(written);
    std::ifstream in(file, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::filesystem::remove(file);
    EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace orvane::platform
