/*
 * Checks how a program name becomes a full Windows path. Names of known system tools map straight
 * to a place under the system folder, and other names are searched for along a PATH value. The
 * system folder, the PATH text and the file check are passed in as arguments, so the results do
 * not depend on the machine running the tests.
 */
#include "orvane/platform/windows_programs.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace orvane::platform;

namespace {

const std::string SYS = "C:\\Windows\\system32";

}  // namespace

TEST(SystemToolPath, EveryToolLivesUnderTheSystemFolder) {
    struct Row {
        const char* name;
        const char* path;
    } rows[] = {
        {"powershell", "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"},
        {"sc", "C:\\Windows\\system32\\sc.exe"},
        {"SC.EXE", "C:\\Windows\\system32\\sc.exe"},
        {"net", "C:\\Windows\\system32\\net.exe"},
        {"reg", "C:\\Windows\\system32\\reg.exe"},
        {"schtasks", "C:\\Windows\\system32\\schtasks.exe"},
        {"netsh", "C:\\Windows\\system32\\netsh.exe"},
        {"w32tm", "C:\\Windows\\system32\\w32tm.exe"},
        {"Icacls", "C:\\Windows\\system32\\icacls.exe"},
    };
    // The name matches in any letter case and with or without .exe, and the result has the tool's
    // fixed spelling: SC.EXE gives sc.exe.
    for (const auto& r : rows) EXPECT_EQ(system_tool_path(r.name, SYS), r.path) << r.name;
    EXPECT_EQ(system_tool_path("sc", "C:\\Windows\\system32\\"), "C:\\Windows\\system32\\sc.exe");
    EXPECT_EQ(system_tool_path("uv", SYS), std::nullopt);
    // Names match whole, so one that merely begins with "sc" is no tool.
    EXPECT_EQ(system_tool_path("scx", SYS), std::nullopt);
}

TEST(ResolveWindowsProgram, NeverTheCurrentOrAProgramFolderForATool) {
    // A planted sc.exe on PATH and in the current folder does not win over the system folder's.
    const std::set<std::string> files{"C:\\Tools\\sc.exe", ".\\sc.exe", "C:\\Tools\\uv.exe", "D:\\bin\\git.com",
                                      "C:\\Tools\\vc_redist.x64.exe"};
    // An exact lookup, so a candidate joined with a doubled backslash or other letter case would
    // not be found.
    auto exists = [&](const std::string& p) { return files.count(p) != 0; };
    // In the third row the empty element, "." and "Tools" are skipped and the quotes are stripped,
    // leaving C:\Tools. A name without an extension gets one while searching: uv is found as
    // uv.exe, git as git.com.
    struct Row {
        const char* name;
        const char* path_variable;
        std::optional<std::string> want;
    } rows[] = {
        {"sc", "C:\\Tools;.", "C:\\Windows\\system32\\sc.exe"},
        {"uv", "C:\\Tools", "C:\\Tools\\uv.exe"},
        {"uv", ";.;Tools;\"C:\\Tools\"", "C:\\Tools\\uv.exe"},  // empty, relative and quoted elements
        {"uv", ".;Tools", std::nullopt},
        {"git", "C:\\Tools;D:\\bin\\", "D:\\bin\\git.com"},
        {"vc_redist.x64.exe", "C:\\Tools", "C:\\Tools\\vc_redist.x64.exe"},
        {"C:\\Temp\\vc_redist.x64.exe", "", "C:\\Temp\\vc_redist.x64.exe"},  // a path stands as it is
        {"missing", "C:\\Tools", std::nullopt},
        {"", "C:\\Tools", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(resolve_windows_program(r.name, SYS, r.path_variable, exists), r.want)
            << r.name << " / " << r.path_variable;
}
