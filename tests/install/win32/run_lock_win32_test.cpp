// The installer's one-run-at-a-time lock on Windows, over the real named kernel object under Wine: a
// second run is refused with the same words as on Linux, naming the holder; the holder gone, it is free.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "orvane/install/single_run.hpp"
#include "orvane/platform/running_program.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win32/wide.hpp"
#include "support/win32/wine.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::single_run {
namespace {

// The owner this process's new objects get, as the lock names an owner.
std::string own_account() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
    BYTE buf[512];
    DWORD size = 0;
    std::string out = "?";
    if (::GetTokenInformation(token, TokenOwner, buf, sizeof buf, &size)) {
        wchar_t name[256], domain[256];
        DWORD n = 256, d = 256;
        SID_NAME_USE use{};
        if (::LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_OWNER*>(buf)->Owner, name, &n, domain, &d, &use))
            out = platform::win32::utf8(d ? std::wstring(domain) + L"\\" + name : std::wstring(name));
    }
    ::CloseHandle(token);
    return out;
}

TEST(RunLockWin32, OneRunAtATime) {
    const std::string self = platform::utf8_text(platform::running_program()->filename());
    {
        RunLock lock = RunLock::take_named();
        ASSERT_TRUE(lock.held());
        try {
            RunLock second = RunLock::take_named();
            ADD_FAILURE() << "a second holder";
        } catch (const Busy& e) {
            EXPECT_EQ(e.holder(), static_cast<pid_t>(::GetCurrentProcessId()));
            EXPECT_EQ(std::string(e.what()), t("installer.cli.another_run",
                                               {{"pid", std::to_string(::GetCurrentProcessId())}, {"program", self}}));
        }
    }
    EXPECT_TRUE(RunLock::take_named().held()) << "the lock outlived its holder";
}

// Any account may make a mutex at the global name before a run: the run then holds a lock that still keeps
// out a second run (in the private namespace of administrators), or, where the system has no private
// namespaces, is refused, saying what holds the name. It never goes on without a lock.
TEST(RunLockWin32, AMutexOfAnotherProcessAtTheNameNeverLetsARunGoOnUnlocked) {
    const std::filesystem::path holder = platform::running_program()->parent_path() / "orvane_lock_holder.exe";
    std::wstring cmd = L"\"" + holder.wstring() + L"\" --mutex " + platform::win32::wide(MACHINE_LOCK_NAME);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    struct Stop {
        PROCESS_INFORMATION& pi;
        ~Stop() {
            ::TerminateProcess(pi.hProcess, 9);
            ::WaitForSingleObject(pi.hProcess, 30000);
            ::CloseHandle(pi.hThread);
            ::CloseHandle(pi.hProcess);
        }
    } stop{pi};
    const std::wstring wide_name = platform::win32::wide(MACHINE_LOCK_NAME);
    for (int tries = 0;; ++tries) {
        HANDLE planted = ::OpenMutexW(SYNCHRONIZE, FALSE, wide_name.c_str());
        if (planted) {
            ::CloseHandle(planted);
            break;
        }
        ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT) << "the planting process ended";
        ASSERT_LT(tries, 3000) << "the mutex never appeared";
        ::Sleep(10);
    }
    try {
        RunLock lock = RunLock::take_named();
        ASSERT_TRUE(lock.held());
        EXPECT_THROW(RunLock::take_named(), Busy) << "the lock keeps out no second run";
    } catch (const NameTaken& e) {
        // Wine gives an object made without a security descriptor no owner at all.
        const std::string object = test::running_under_wine() ? t("installer.cli.lock_object", {{"kind", "mutex"}})
                                                              : t("installer.cli.lock_object_of",
                                                                  {{"kind", "mutex"}, {"owner", own_account()}});
        EXPECT_EQ(std::string(e.what()),
                  t("installer.cli.lock_name_taken", {{"name", MACHINE_LOCK_NAME}, {"object", object}}));
    }
}

}  // namespace
}  // namespace orvane::install::single_run
