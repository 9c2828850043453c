/*
 * Checks the launcher's wide-string path helpers and its messages, both as formatted strings and
 * as lines written to a stream. The formatter and the writer share one limit of 1023 bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "launcher.hpp"
#include "messages.hpp"

namespace ol = orvane::launcher;

TEST(LauncherPaths, JoinAndFolder) {
    EXPECT_EQ(ol::join(L"/opt/orvane", L"runtime"), L"/opt/orvane/runtime");
    EXPECT_EQ(ol::folder_of(L"/opt/orvane/orvane-core"), L"/opt/orvane");
    // A launcher in the root folder: its folder is empty and joins to "/runtime".
    EXPECT_EQ(ol::folder_of(L"/orvane-core"), L"");
    EXPECT_EQ(ol::join(ol::folder_of(L"/orvane-core"), L"runtime"), L"/runtime");
    EXPECT_EQ(ol::stdlib_folder_name(), L"python" + std::wstring(ORVANE_WIDE_VERSION));
}

TEST(LauncherMessages, LongMessageIsCutTo1023Bytes) {
    std::string detail(5000, 'x');
    std::string line = ol::format_message(ol::MSG_CANNOT_START, "initialise", detail.c_str());
    // The prefix and 5000 letters far exceed the limit; the tail is dropped and the start kept.
    ASSERT_EQ(line.size(), 1023u);
    EXPECT_EQ(line.rfind("orvane-core: cannot start the runtime (initialise): xxx", 0), 0u);
}

TEST(LauncherMessages, ReportWritesOneLine) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::string detail(2000, 'y');
    ol::report(file, ol::MSG_CANNOT_START, "argv", detail.c_str());
    ol::report(file, "%s", ol::MSG_OUT_OF_MEMORY);
    std::rewind(file);
    std::string text;
    // The variable is an int so that EOF stays distinct from every byte value.
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(file);
    auto first_end = text.find('\n');
    // The newline sits at index 1023, so it comes on top of the 1023 bytes and survives the cut.
    ASSERT_EQ(first_end, 1023u);
    EXPECT_EQ(text.substr(first_end + 1), "orvane-core: out of memory\n");
}
