// The running program's path from GetModuleFileNameW under Wine.
#include <gtest/gtest.h>

#include <filesystem>

#include "orvane/platform/running_program.hpp"

TEST(Win32RunningProgram, TheAnswerIsThisTestProgram) {
    const auto program = orvane::platform::running_program();
    ASSERT_TRUE(program);
    EXPECT_EQ(program->filename(), std::filesystem::path("orvane_win32_tests.exe"));
    // A root name is a drive or share, so a bare file name or a path relative to the current
    // folder would fail here.
    EXPECT_TRUE(program->has_root_name()) << program->string();
    EXPECT_TRUE(std::filesystem::is_regular_file(*program)) << program->string();
}
