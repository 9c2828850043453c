// The machine-wide named lock under Wine: one holder at a time, in one process or two; the holder named
// while it runs; a holder killed lets go; an object of that name made by another account is told apart,
// its kind and owner named.
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "orvane/platform/machine_lock.hpp"
#include "orvane/platform/running_program.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win32/wide.hpp"
#include "support/win32/wine.hpp"

namespace {

using orvane::platform::MachineLockAttempt;
using orvane::platform::take_machine_lock;
using Outcome = MachineLockAttempt::Outcome;

// The account of a well-known SID or of this process, as the lock names an owner.
std::string account(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD n = 256, d = 256;
    SID_NAME_USE use{};
    if (!::LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use)) return "?";
    return orvane::platform::win32::utf8(d ? std::wstring(domain) + L"\\" + name : std::wstring(name));
}

std::string everyone_account() {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!::CreateWellKnownSid(WinWorldSid, nullptr, sid, &size)) return "?";
    return account(sid);
}

// The owner a new object of this process gets: the token's default owner.
std::string own_account() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
    BYTE buf[512];
    DWORD size = 0;
    std::string out = "?";
    if (::GetTokenInformation(token, TokenOwner, buf, sizeof buf, &size))
        out = account(reinterpret_cast<TOKEN_OWNER*>(buf)->Owner);
    ::CloseHandle(token);
    return out;
}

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
    EXPECT_EQ(got.foreign_kind, "section");
    EXPECT_EQ(got.foreign_owner, everyone_account());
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
    EXPECT_EQ(got.foreign_kind, "mutex") << "what stands at the name goes untold";
    // Wine gives an object made without a security descriptor no owner at all.
    EXPECT_EQ(got.foreign_owner, orvane::test::running_under_wine() ? "" : own_account());
    ::CloseHandle(planted);
    EXPECT_EQ(take_machine_lock(name).outcome, Outcome::taken);
}

// The private namespace of administrators: made by the first taker, given again while it lives, and a lock
// in it excludes a second holder like one in the global namespace, under a name no other account can make.
TEST(MachineLock, APrivateNamespaceOfAdministratorsHoldsTheLock) {
    const std::string prefix = "OrvaneLockTest-" + std::to_string(::GetCurrentProcessId());
    std::shared_ptr<void> first = orvane::platform::admin_namespace(prefix);
    if (!first && orvane::test::running_under_wine())
        GTEST_SKIP() << "Wine has no private namespaces (CreateBoundaryDescriptorW is a stub that gives none; "
                        "AddSIDToBoundaryDescriptor and CreatePrivateNamespaceW are not implemented)";
    ASSERT_TRUE(first) << "no private namespace on Windows";
    std::shared_ptr<void> second = orvane::platform::admin_namespace(prefix);
    EXPECT_EQ(second, first) << "an alias names one namespace in a process";
    const std::string name = prefix + "\\Run";
    MachineLockAttempt taken = take_machine_lock(name);
    ASSERT_EQ(taken.outcome, Outcome::taken);
    EXPECT_EQ(take_machine_lock(name).outcome, Outcome::held);
    taken.hold.reset();
    EXPECT_EQ(take_machine_lock(name).outcome, Outcome::taken);
}

}  // namespace
