// The runas start through the real shell, run under Wine in the Windows build. Wine has no consent prompt:
// it starts the program at once, so the start, the wait, the exit code and the working folder are real.
// A declined prompt (ERROR_CANCELLED) cannot happen here; the recording stand-in covers it.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "orvane/platform/runas.hpp"
#include "orvane/platform/winapi.hpp"

using namespace orvane::platform;

namespace {

std::string cmd_exe() { return system_winapi()->system_folder() + "\\cmd.exe"; }

std::string utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// The Windows error of a failed start, or -1 when it did not fail.
long start_error(const std::string& file) {
    try {
        system_winapi()->run_as_admin(file, "");
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return -1;
}

}  // namespace

TEST(Win32Runas, ExitCodesComeBackWithAllTheirBits) {
    const std::unique_ptr<RunasCalls> calls = system_runas_calls();
    ASSERT_TRUE(calls);
    const std::string folder = system_winapi()->system_folder();
    EXPECT_EQ(run_as_admin(*calls, cmd_exe(), "/c exit 3", folder), 3u);
    EXPECT_EQ(run_as_admin(*calls, cmd_exe(), "/c exit 0", folder), 0u);
    EXPECT_EQ(run_as_admin(*calls, cmd_exe(), "/c exit -1", folder), 0xFFFFFFFFu);
}

TEST(Win32Runas, ThePlatformInterfaceUsesTheSameStart) {
    auto api = system_winapi();
    EXPECT_EQ(api->run_as_admin(cmd_exe(), "/c exit 7"), 7);
    EXPECT_EQ(api->run_as_admin(cmd_exe(), "/c exit -1"), -1) << "0xFFFFFFFF crosses as -1";
}

TEST(Win32Runas, TheProgramRunsInTheGivenFolder) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "orvane runas folder";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "marker.txt") << "x";
    // A quoted parameter with a blank reaches the program as one word.
    EXPECT_EQ(system_winapi()->run_as_admin(cmd_exe(), "/c if exist \"marker.txt\" (exit 4) else (exit 5)", utf8(dir)),
              4);
    EXPECT_EQ(system_winapi()->run_as_admin(cmd_exe(),
                                            "/c if exist \"" + utf8(dir / "marker.txt") + "\" (exit 6) else (exit 8)"),
              6);
    std::filesystem::remove_all(dir);
}

TEST(Win32Runas, AMissingProgramIsAnErrorNotAnExitCode) {
    // Windows says ERROR_FILE_NOT_FOUND; Wine's shell leaves another last error behind. Either way the
    // start is a thrown error with a number, never a run that ended.
    const long err = start_error("C:\\orvane\\no\\such\\setup.exe");
    RecordProperty("error", std::to_string(err));
    EXPECT_GT(err, 0);
}
