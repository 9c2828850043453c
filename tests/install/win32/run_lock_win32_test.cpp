// The installer's one-run-at-a-time lock on Windows, over the real named kernel object under Wine: a
// second run is refused with the same words as on Linux, naming the holder; the holder gone, it is free.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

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

// The planting program (orvane_lock_holder) with its arguments, held until the test ends.
class Planter {
public:
    explicit Planter(const std::wstring& args) {
        const std::filesystem::path holder = platform::running_program()->parent_path() / "orvane_lock_holder.exe";
        std::wstring cmd = L"\"" + holder.wstring() + L"\" " + args;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        started_ = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_);
    }
    Planter(const Planter&) = delete;
    Planter& operator=(const Planter&) = delete;
    ~Planter() {
        if (!started_) return;
        ::TerminateProcess(pi_.hProcess, 9);
        ::WaitForSingleObject(pi_.hProcess, 30000);
        ::CloseHandle(pi_.hThread);
        ::CloseHandle(pi_.hProcess);
    }
    // Waits until `planted` says the object stands; false when the program ended or never made it.
    template <class Check>
    ::testing::AssertionResult wait_for(Check planted) {
        if (!started_) return ::testing::AssertionFailure() << "the planting program did not start";
        for (int tries = 0; tries < 3000; ++tries) {
            if (planted()) return ::testing::AssertionSuccess();
            if (::WaitForSingleObject(pi_.hProcess, 0) != WAIT_TIMEOUT)
                return ::testing::AssertionFailure() << "the planting program ended";
            ::Sleep(10);
        }
        return ::testing::AssertionFailure() << "the object never appeared";
    }

private:
    PROCESS_INFORMATION pi_{};
    bool started_ = false;
};

// Any account may make a mutex at the global name before a run: the run then holds a lock that still keeps
// out a second run (in the private namespace of administrators), or, where the system has no private
// namespaces, is refused, saying what holds the name. It never goes on without a lock.
TEST(RunLockWin32, AMutexOfAnotherProcessAtTheNameNeverLetsARunGoOnUnlocked) {
    const std::wstring wide_name = platform::win32::wide(MACHINE_LOCK_NAME);
    Planter planter(L"--mutex " + wide_name);
    ASSERT_TRUE(planter.wait_for([&] {
        HANDLE planted = ::OpenMutexW(SYNCHRONIZE, FALSE, wide_name.c_str());
        if (planted) ::CloseHandle(planted);
        return planted != nullptr;
    }));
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

// A symbolic link object at the global name makes every creation there fail ("path not found"; "invalid
// parameter" for a link to itself). With the private namespace (given here by a stand-in, since Wine has
// none, and the private lock at a name of its own) the run takes its lock and goes on, saying once why;
// where the system has no private namespaces, it is refused, the link named by its kind.
TEST(RunLockWin32, ASymbolicLinkAtTheGlobalNameBlocksNoRunOfThePrivateNamespace) {
    const std::wstring link_path = L"\\BaseNamedObjects\\OrvaneInstallerRun";
    for (const std::wstring target : {std::wstring(L"\\BaseNamedObjects\\OrvaneNoSuchObject"), link_path}) {
        SCOPED_TRACE(platform::win32::utf8(target));
        Planter planter(L"--link " + link_path + L" " + target);
        ASSERT_TRUE(planter.wait_for([] {
            try {
                return platform::take_machine_lock(MACHINE_LOCK_NAME).outcome ==
                       platform::MachineLockAttempt::Outcome::foreign;
            } catch (const std::system_error&) {
                return false;
            }
        }));
        const platform::MachineLockAttempt seen = platform::take_machine_lock(MACHINE_LOCK_NAME);
        EXPECT_EQ(seen.foreign_kind, "symbolic link");

        int namespaces_open = 0;
        std::vector<std::string> notes;
        NamedLockDeps deps;
        deps.admin_namespace = [&](const std::string&) {
            ++namespaces_open;
            return std::shared_ptr<void>(&namespaces_open, [](void* n) { --*static_cast<int*>(n); });
        };
        deps.take_lock = [](const std::string& name) {
            return platform::take_machine_lock(name == PRIVATE_LOCK_NAME ? "Global\\OrvaneTestPrivateRun" : name);
        };
        deps.note = [&](const std::string& note) { notes.push_back(note); };
        {
            RunLock lock = RunLock::take_named(deps);
            EXPECT_TRUE(lock.held());
            EXPECT_EQ(namespaces_open, 1) << "the run let its namespace go while it holds its lock";
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_NE(notes[0].find("symbolic link"), std::string::npos) << notes[0];
            EXPECT_THROW(RunLock::take_named(deps), Busy) << "the lock keeps out no second run";
        }
        EXPECT_EQ(namespaces_open, 0);

        if (!test::running_under_wine()) continue;  // Windows has the namespace route itself
        try {
            RunLock lock = RunLock::take_named();
            ADD_FAILURE() << "the run went on without a lock";
        } catch (const NameTaken& e) {
            const std::string object =
                seen.foreign_owner.empty()
                    ? t("installer.cli.lock_object", {{"kind", "symbolic link"}})
                    : t("installer.cli.lock_object_of", {{"kind", "symbolic link"}, {"owner", seen.foreign_owner}});
            EXPECT_EQ(std::string(e.what()),
                      t("installer.cli.lock_name_taken", {{"name", MACHINE_LOCK_NAME}, {"object", object}}));
        }
    }
}

}  // namespace
}  // namespace orvane::install::single_run
