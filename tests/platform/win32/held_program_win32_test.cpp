// The running program's own file held from the start, under Wine: while it is held nobody can replace it,
// and the kept copy is this program's bytes, with its time, writable.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "orvane/platform/held_program.hpp"
#include "orvane/platform/running_program.hpp"
#include "support/win32/wine.hpp"

namespace fs = std::filesystem;

namespace {

// Checks that the running program's file stays in place while held, and that the copy made from it
// is faithful. The fixture takes the hold before each test, and the tests then ask held_program
// for the path. The last test needs a process whose file changes before it takes its hold, so it
// starts a helper program suspended, swaps the file, and reads the verdict from the exit code: 0
// for held, 1 for refused.
std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The hold is asked for again in each test, so repeated calls in one process must work. The
// process id keeps parallel runs apart, but tests in one process share the folder name, so it must
// be emptied each time: a leftover kept.exe would make the next copy throw.
struct HeldProgram : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        orvane::platform::hold_running_program();
        dir = fs::temp_directory_path() / ("orvane-held-" + std::to_string(::GetCurrentProcessId()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST_F(HeldProgram, IsThisTestProgram) {
    std::string why;
    const auto held = orvane::platform::held_program(&why);
    ASSERT_TRUE(held) << why;
    // Compares the files themselves, so two spellings of one path still match.
    EXPECT_TRUE(fs::equivalent(*held, *orvane::platform::running_program()));
}

TEST_F(HeldProgram, CannotBeRenamedReplacedOrWrittenWhileHeld) {
    const auto held = orvane::platform::held_program();
    ASSERT_TRUE(held);
    const fs::path aside = dir / "aside.exe";
    EXPECT_FALSE(::MoveFileExW(held->c_str(), aside.c_str(), 0));
    EXPECT_FALSE(fs::exists(aside));
    const fs::path other = dir / "other.exe";
    std::ofstream(other, std::ios::binary) << "MZ someone else's";
    EXPECT_FALSE(::MoveFileExW(other.c_str(), held->c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(::ReplaceFileW(held->c_str(), other.c_str(), nullptr, 0, nullptr, nullptr));
    const HANDLE w = ::CreateFileW(held->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE);
    if (w != INVALID_HANDLE_VALUE) ::CloseHandle(w);
    EXPECT_TRUE(fs::is_regular_file(*held));
}

TEST_F(HeldProgram, TheCopyIsThisProgramWithItsTimeAndWritable) {
    const auto held = orvane::platform::held_program();
    ASSERT_TRUE(held);
    const fs::path kept = dir / "kept.exe";
    orvane::platform::copy_held_program(kept);
    const std::string copy = bytes_of(kept);
    // An unreadable file gives an empty string, and two empty strings would pass as equal below.
    EXPECT_GT(copy.size(), 1000u);
    // A plain truth check, so a mismatch does not print two whole programs.
    EXPECT_TRUE(copy == bytes_of(*held));
    EXPECT_EQ(fs::last_write_time(kept), fs::last_write_time(*held));
    // A failed call returns all bits set, the read-only bit among them, so a missing copy fails
    // here too.
    EXPECT_EQ(::GetFileAttributesW(kept.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    std::ofstream(kept, std::ios::binary | std::ios::app) << "more";
    EXPECT_EQ(fs::file_size(kept), copy.size() + 4);
}

TEST_F(HeldProgram, TheCopyNeverWritesThroughAnythingAtTheName) {
    const fs::path kept = dir / "kept.exe";
    std::ofstream(kept, std::ios::binary) << "older";
    // A name already taken makes the copy throw, and the file there keeps its content.
    EXPECT_THROW(orvane::platform::copy_held_program(kept), std::system_error);
    EXPECT_EQ(bytes_of(kept), "older");
}

// Starts `exe` suspended, runs `meanwhile`, lets it go on and gives its exit code.
DWORD run_suspended(const fs::path& exe, const std::function<void()>& meanwhile) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write to the command line, so it needs a buffer of its own; the quotes
    // keep a path with blanks one word.
    std::wstring line = L"\"" + exe.wstring() + L"\"";
    if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                          &pi))
        return 9999;
    // The process exists but its main thread has not run, so this happens before the child can
    // take its hold.
    meanwhile();
    ::ResumeThread(pi.hThread);
    ::WaitForSingleObject(pi.hProcess, 60000);
    // Like 9999 above, a code the helper does not return, so a failed call is not mistaken for its
    // answer.
    DWORD code = 9998;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return code;
}

TEST_F(HeldProgram, AProgramFileSwappedBeforeItIsHeldIsRefused) {
    const fs::path child = orvane::platform::running_program()->parent_path() / "orvane_held_child.exe";
    ASSERT_TRUE(fs::exists(child));
    const fs::path exe = dir / "child.exe";
    fs::copy_file(child, exe);
    // Run unswapped first: this shows the copy works from this folder, so a later refusal comes
    // from the swap.
    EXPECT_EQ(run_suspended(exe, [] {}), 0u);
    // Put aside once it started, another program at its name.
    const DWORD swapped = run_suspended(exe, [&] {
        // A failed assertion leaves only the lambda; the child is still resumed and waited for.
        ASSERT_TRUE(::MoveFileExW(exe.c_str(), (dir / "aside.exe").c_str(), 0));
        fs::copy_file(child, exe);
    });
    if (swapped == 0 && orvane::test::running_under_wine())
        GTEST_SKIP() << "Wine's GetMappedFileNameW gives the image's name from the start, not its name after a rename";
    EXPECT_EQ(swapped, 1u);
}

}  // namespace
