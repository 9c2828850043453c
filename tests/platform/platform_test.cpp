/*
 * Checks how a platform name becomes an Os value and back. The first test builds a Platform from
 * each accepted argument type and compares its os() with the expected value; the second covers
 * names, queries and equality. An unknown name counts as Linux, while an empty or absent one means
 * the running platform.
 */
#include "orvane/platform/platform.hpp"

#include <gtest/gtest.h>

using namespace orvane::platform;

TEST(Platform, OneParserForEveryShapeOfName) {
    struct Case {
        const char* label;
        Platform got;
        Os want;
    };
    // A typed empty optional, tried separately from a bare std::nullopt in the table.
    const std::optional<std::string_view> none;
    const Case cases[] = {
        {"win32", Platform("win32"), Os::windows_os},
        {"darwin", Platform(std::string("darwin")), Os::macos_os},
        {"linux", Platform(std::string_view("linux")), Os::linux_os},
        {"anything else is Linux", Platform("freebsd"), Os::linux_os},
        {"names are exact", Platform("Win32"), Os::linux_os},
        {"empty is the running platform", Platform(""), running_platform().os()},
        {"absent is the running platform", Platform(none), running_platform().os()},
        {"nullopt", Platform(std::nullopt), running_platform().os()},
        {"optional name", Platform(std::optional<std::string_view>("win32")), Os::windows_os},
        {"default", Platform(), running_platform().os()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.os(), c.want) << c.label;
}

TEST(Platform, NamesAndQueries) {
    EXPECT_EQ(Platform(Os::windows_os).name(), "win32");
    EXPECT_EQ(Platform(Os::macos_os).name(), "darwin");
    EXPECT_EQ(Platform(Os::linux_os).name(), "linux");
    EXPECT_TRUE(Platform("win32").is_windows());
    EXPECT_TRUE(Platform("darwin").is_macos());
    EXPECT_TRUE(Platform("linux").is_linux());
    EXPECT_EQ(Platform("win32"), Platform(Os::windows_os));
    // A name the parser did not know would come back as Linux, so this round trip catches a
    // mismatch on other systems.
    EXPECT_EQ(parse_platform(running_platform().name()), running_platform());
#if defined(__linux__)
    EXPECT_EQ(running_platform().name(), "linux");
#endif
}
