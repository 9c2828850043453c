/*
 * Checks how the Windows route picks a working folder and turns the outcome of a start into a
 * status or a message. windows_folder_of works on the text of a path alone, so its cases need no
 * Windows. shell_execute_runas takes the actual start as a callable; the tests pass one that
 * records the folder and then returns a code or throws a system_error. Without that callable the
 * real start is used, which off Windows fails with a fixed error.
 */
#include "orvane/install/elevate/windows.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "install/elevate/elevation_fakes.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::elevate {
namespace {

using orvane::testing::elevation_refusal;

TEST(WindowsFolderOf, TheFolderThatHoldsTheProgram) {
    // A program at a root works in that root, with its separator, in every form of path.
    const std::pair<std::string, std::string> rows[] = {
        {R"(C:\Program Files\Orvane\setup.exe)", R"(C:\Program Files\Orvane)"},
        {R"(C:\setup.exe)", R"(C:\)"},
        {"D:/setup.exe", "D:/"},
        {R"(\\server\share\setup.exe)", R"(\\server\share\)"},
        {R"(\\server\share\Orvane\setup.exe)", R"(\\server\share\Orvane)"},
        {R"(\\?\C:\x.exe)", R"(\\?\C:\)"},
        {R"(\\?\C:\Orvane\x.exe)", R"(\\?\C:\Orvane)"},
        {R"(\\.\D:\x.exe)", R"(\\.\D:\)"},
        {R"(\\?\UNC\server\share\x.exe)", R"(\\?\UNC\server\share\)"},
        {R"(\\?\unc\server\share\Orvane\x.exe)", R"(\\?\unc\server\share\Orvane)"},
        {R"(\x.exe)", R"(\)"},
        {"C:x.exe", "C:"},
    };
    for (const auto& [exe, folder] : rows) EXPECT_EQ(windows_folder_of(exe), folder) << exe;
}

// A returned code is passed on over all 32 bits without a sign, hence 4294967295 and not -1. A
// system_error with 1223 is read as the person declining; other numbers end in start_failed, which
// carries the number.
TEST(ShellExecuteRunas, CodesAndFailures) {
    struct Row {
        const char* name;
        std::function<std::uint32_t()> result;
        std::string want;
    } rows[] = {
        {"exit code 3", [] { return 3u; }, "3"},
        {"all 32 bits", [] { return 0xFFFFFFFFu; }, "4294967295"},
        {"declined", []() -> std::uint32_t { throw std::system_error(1223, std::system_category()); },
         t("installer.elevate.uac_cancelled")},
        {"file not found", []() -> std::uint32_t { throw std::system_error(2, std::system_category()); },
         t("installer.elevate.start_failed", {{"error", 2}})},
        {"failed wait", []() -> std::uint32_t { throw std::system_error(6, std::system_category()); },
         t("installer.elevate.start_failed", {{"error", 6}})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string folder;
        RunasStart start = [&](const std::string& exe, const std::string& params, const std::string& f) {
            EXPECT_EQ(exe, "C:\\setup.exe");
            EXPECT_EQ(params, "--x");
            // Stored before the result is produced, so the folder can also be checked in the rows
            // that throw.
            folder = f;
            return r.result();
        };
        std::string got;
        try {
            got = std::to_string(detail::shell_execute_runas("C:\\setup.exe", "--x", start));
        } catch (const ElevationError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, r.want) << r.name;
        EXPECT_EQ(folder, "C:\\") << "the working folder follows the program, with the root's backslash";
    }
}

// No start callable is passed, so this reaches the built-in one and expects the outcome of a build
// for another system than Windows.
TEST(ShellExecuteRunas, OffWindowsTheStartFailsAsNotSupported) {
    EXPECT_EQ(elevation_refusal([] { detail::shell_execute_runas("C:\\setup.exe", ""); }),
              t("installer.elevate.start_failed", {{"error", 50}}));
}

}  // namespace
}  // namespace orvane::install::elevate
