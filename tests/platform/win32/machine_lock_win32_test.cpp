// The machine-wide named lock under Wine: one holder at a time, in one process or two; the holder named
// while it runs; a holder killed lets go; an object of that name made by another account is told apart.
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "orvane/platform/machine_lock.hpp"
#include "orvane/platform/running_program.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win32/wide.hpp"

namespace {

using orvane::platform::MachineLockAttempt;
using orvane::platform::take_machine_lock;
using Outcome = MachineLockAttempt::Outcome;

std::string test_name(const char* what) {
    return "Global\\OrvaneLockTest-" + std::to_string(::GetCurrentProcessId()) + "-" + what;
}

TEST(MachineLock, OneHolderAtATimeInOneProcess) {
    const std::string name = test_name("one");
    MachineLockAttempt first = take_machine_lock(name);
    ASSERT_EQ(first.outcome, Outcome::taken);
    ASSERT_TRUE(first.hold);
    const MachineLockAttempt second = take_machine_lock(name);
    EXPECT_EQ(second.outcome, Outcome::held);
    EXPECT_FALSE(second.hold);
    EXPECT_EQ(second.holder, ::GetCurrentProcessId());
    EXPECT_EQ(second.holder_program, orvane::platform::utf8_text(orvane::platform::running_program()->filename()));
    first.hold.reset();
    const MachineLockAttempt again = take_machine_lock(name);
    EXPECT_EQ(again.outcome, Outcome::taken) << "the lock outlived its holder";
}

TEST(MachineLock, AHolderInAnotherProcessIsNamedAndLetsGoWhenKilled) {
    const std::string name = test_name("two");
    const std::filesystem::path child = orvane::platform::running_program()->parent_path() / "orvane_lock_holder.exe";
    std::wstring cmd = L"\"" + child.wstring() + L"\" " + orvane::platform::win32::wide(name);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    ASSERT_TRUE(started);
    MachineLockAttempt seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        seen = take_machine_lock(name);
        if (seen.outcome == Outcome::held && seen.holder) break;
        seen.hold.reset();  // taken before the child started: let it have the lock
        ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT) << "the child ended";
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never took the lock";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(seen.holder, pi.dwProcessId);
    EXPECT_EQ(seen.holder_program, "orvane_lock_holder.exe");
    ASSERT_TRUE(::TerminateProcess(pi.hProcess, 9));
    ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    EXPECT_EQ(take_machine_lock(name).outcome, Outcome::taken) << "a killed holder still blocks";
}

// An object of that name whose owner is neither the administrators nor the system: somebody else's, which
// could keep it alive for ever, so no run takes it for a holder of its own.
TEST(MachineLock, AnObjectAnotherAccountMadeIsForeign) {
    const std::string name = test_name("foreign");
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(
        ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:WDD:(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE planted = ::CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 64,
                                          orvane::platform::win32::wide(name).c_str());
    ::LocalFree(sd);
    if (!planted) GTEST_SKIP() << "this system does not let an object be made with another owner";
    const MachineLockAttempt got = take_machine_lock(name);
    EXPECT_EQ(got.outcome, Outcome::foreign);
    EXPECT_FALSE(got.hold);
    ::CloseHandle(planted);
}

// Any user may make a mutex in the global namespace: one under the lock's name is somebody else's too.
TEST(MachineLock, AnotherKindOfObjectAtTheNameIsForeign) {
    const std::string name = test_name("mutex");
    HANDLE planted = ::CreateMutexW(nullptr, FALSE, orvane::platform::win32::wide(name).c_str());
    ASSERT_TRUE(planted);
    const MachineLockAttempt got = take_machine_lock(name);
    EXPECT_EQ(got.outcome, Outcome::foreign);
    EXPECT_FALSE(got.hold);
    ::CloseHandle(planted);
    EXPECT_EQ(take_machine_lock(name).outcome, Outcome::taken);
}

}  // namespace
