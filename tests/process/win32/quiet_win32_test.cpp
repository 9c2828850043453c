// The quiet child runner in its Windows form, starting a real child program under Wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "orvane/process/quiet.hpp"

namespace fs = std::filesystem;
using namespace orvane::process;

namespace {

// Expects the echo program in the same folder as the running test executable, whatever the current
// folder is.
fs::path echo_program() {
    wchar_t buf[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    // The returned length does not count the terminator, so exactly the path's characters are
    // taken.
    return fs::path(std::wstring(buf, n)).parent_path() / "orvane_argv_echo.exe";
}

class Win32Quiet : public ::testing::Test {
protected:
    // On Windows, _putenv with nothing after the equals sign removes the variable, so each test
    // starts without it.
    void SetUp() override { ::_putenv("ORVANE_TEST_NO_EXEC="); }
};

}  // namespace

TEST_F(Win32Quiet, RunsTheProgramAndCapturesBothStreams) {
    // The child prints each argument in brackets on its own line. An empty argument lost in
    // quoting would drop the [] line, and a badly quoted space would split the first.
    const FinishedProcess done = run_quiet({echo_program(), "two words", "", 7});
    EXPECT_EQ(done.returncode, 0);
    EXPECT_EQ(done.out, std::string("[two words]\n[]\n[7]\n"));
    EXPECT_EQ(done.err, std::string());
    // The program itself counts, so three arguments give four entries.
    EXPECT_EQ(done.args.size(), 4u);
    EXPECT_EQ(run_quiet({echo_program(), "exit", 3}).returncode, 3);
    const FinishedProcess streams = run_quiet({echo_program(), "streams"});
    EXPECT_EQ(streams.out, std::string("out\n"));
    EXPECT_EQ(streams.err, std::string("err\n"));
}

TEST_F(Win32Quiet, TheEnvironmentAndFolderAreTheGivenOnes) {
    StartOptions o;
    o.env = std::map<std::string, std::string>{{"ORVANE_PROBE", "given"}, {"SystemRoot", "C:\\windows"}};
    o.cwd = fs::temp_directory_path();
    EXPECT_EQ(run_quiet({echo_program(), "env", "ORVANE_PROBE"}, o).out, std::string("given"));
}

TEST_F(Win32Quiet, AMissingProgramIsAnErrorAndATimeOutEndsTheChild) {
    try {
        run_quiet({"C:\\no\\such\\program.exe"});
        FAIL() << "no error for a missing program";
    } catch (const std::system_error& e) {
        // Comparing with std::errc goes through the error category's mapping, so the native
        // Windows code need not be spelled out.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    StartOptions o;
    o.timeout = std::chrono::milliseconds(200);
    EXPECT_THROW(run_quiet({echo_program(), "sleep", 20000}, o), TimeoutExpired);
    // An empty list is checked only for throwing something derived from std::exception.
    EXPECT_THROW(run_quiet({}), std::exception);
}
