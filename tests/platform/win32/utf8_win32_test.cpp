// UTF-8 text at the system's edges, under Wine: paths, variables and wide arguments with letters of the
// ANSI code page and one outside it.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "orvane/platform/utf8.hpp"

namespace fs = std::filesystem;
using namespace orvane::platform;

namespace {
// The same text in both widths. The narrow literal holds UTF-8 bytes only when the compiler's
// execution character set is UTF-8; otherwise the comparisons below fail.
const std::wstring NAME_W = L"J\u00f6rg \u00e9 \u0416";
const std::string NAME = "J\u00f6rg \u00e9 \u0416";
}  // namespace

TEST(Win32Utf8, PathsAreMadeFromAndTurnedIntoUtf8) {
    EXPECT_EQ(utf8_path("C:\\" + NAME).wstring(), L"C:\\" + NAME_W);
    EXPECT_EQ(utf8_text(fs::path(L"C:\\" + NAME_W)), "C:\\" + NAME);
    const fs::path dir = fs::temp_directory_path() / utf8_path(NAME);
    fs::create_directories(dir);
    // Looks the folder up by its wide name, so one created from wrongly decoded bytes would not be
    // found.
    EXPECT_TRUE(fs::is_directory(fs::temp_directory_path() / NAME_W));
    fs::remove_all(dir);
}

TEST(Win32Utf8, TheEnvironmentIsReadThroughTheWideCalls) {
    ::SetEnvironmentVariableW(L"ORVANE_UTF8_PROBE", NAME_W.c_str());
    EXPECT_EQ(environment_variable("ORVANE_UTF8_PROBE"), NAME);
    EXPECT_EQ(process_environment()["ORVANE_UTF8_PROBE"], NAME);
    ::SetEnvironmentVariableW(L"ORVANE_UTF8_PROBE", L"");
    EXPECT_EQ(environment_variable("ORVANE_UTF8_PROBE"), "") << "set but empty is not unset";
    ::SetEnvironmentVariableW(L"ORVANE_UTF8_PROBE", nullptr);
    // A null value removes the variable, unlike the empty text set before it, so the reader must
    // answer nullopt here.
    EXPECT_EQ(environment_variable("ORVANE_UTF8_PROBE"), std::nullopt);
    EXPECT_EQ(process_environment().count("ORVANE_UTF8_PROBE"), 0u);
}

TEST(Win32Utf8, WideArgumentsBecomeUtf8WithoutTheProgramsName) {
    std::wstring words[] = {L"orvane-installer.exe", L"--install-dir", L"D:\\" + NAME_W};
    wchar_t* argv[] = {words[0].data(), words[1].data(), words[2].data()};
    // The count of 3 includes argv[0], which is dropped, so two arguments remain.
    EXPECT_EQ(utf8_arguments(3, argv), (std::vector<std::string>{"--install-dir", "D:\\" + NAME}));
}
