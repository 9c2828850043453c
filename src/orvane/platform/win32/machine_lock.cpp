// The Win32 form of the machine-wide lock. Built only for Windows (MinGW-w64 here, tested under Wine).
#if defined(_WIN32)

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

#include "orvane/platform/machine_lock.hpp"
#include "orvane/platform/win32/wide.hpp"

namespace orvane::platform {

namespace {

// What the holder writes into the section: who it is, and since when, so a reused process id is not
// taken for the holder.
struct Record {
    DWORD pid;
    FILETIME started;
};

std::optional<FILETIME> started_at(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    return created;
}

struct Handle {
    HANDLE h = nullptr;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) ::CloseHandle(h);
    }
};

// Whether the object's owner is the Administrators group or the system: what an elevated run makes (the
// security descriptor below names the group), and nothing a standard user can be.
bool owned_by_us(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &sd) != ERROR_SUCCESS)
        return false;
    bool ours = false;
    for (WELL_KNOWN_SID_TYPE kind : {WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof sid;
        if (::CreateWellKnownSid(kind, nullptr, sid, &size) && owner && ::EqualSid(owner, sid)) ours = true;
    }
    ::LocalFree(sd);
    return ours;
}

void write_record(HANDLE section) {
    void* view = ::MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, sizeof(Record));
    if (!view) return;  // the lock holds without it; the next run just cannot name this one
    Record r{::GetCurrentProcessId(), started_at(::GetCurrentProcess()).value_or(FILETIME{})};
    ::CopyMemory(view, &r, sizeof r);
    ::UnmapViewOfFile(view);
}

// The holder as the section names it, while that very process still runs.
void read_holder(HANDLE section, MachineLockAttempt& out) {
    const void* view = ::MapViewOfFile(section, FILE_MAP_READ, 0, 0, sizeof(Record));
    if (!view) return;
    Record r{};
    ::CopyMemory(&r, view, sizeof r);
    ::UnmapViewOfFile(view);
    if (r.pid == 0) return;
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, r.pid));
    if (!process.h) return;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.h, &code) || code != STILL_ACTIVE) return;
    const std::optional<FILETIME> started = started_at(process.h);
    if (!started || ::CompareFileTime(&*started, &r.started) != 0) return;
    out.holder = r.pid;
    wchar_t name[32768];
    DWORD size = static_cast<DWORD>(std::size(name));
    if (::QueryFullProcessImageNameW(process.h, 0, name, &size))
        out.holder_program = win32::utf8(std::filesystem::path(std::wstring(name, size)).filename().wstring());
}

}  // namespace

MachineLockAttempt take_machine_lock(const std::string& name) {
    // Owner Administrators; only the system and administrators get any access; nothing inherited.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                                &sd, nullptr))
        win32::fail(::GetLastError(), "ConvertStringSecurityDescriptorToSecurityDescriptorW");
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const std::wstring wide_name = win32::wide(name);
    HANDLE section =
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, sizeof(Record), wide_name.c_str());
    const DWORD err = ::GetLastError();
    ::LocalFree(sd);
    MachineLockAttempt out;
    if (!section) {
        // There already, and not even an administrator may open it, or an object of another kind (a mutex,
        // which anybody may make there) under the name: somebody else's.
        if (err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_HANDLE) {
            out.outcome = MachineLockAttempt::Outcome::foreign;
            return out;
        }
        win32::fail(err, "CreateFileMappingW");
    }
    if (err == ERROR_ALREADY_EXISTS) {
        Handle existing(section);
        out.outcome =
            owned_by_us(existing.h) ? MachineLockAttempt::Outcome::held : MachineLockAttempt::Outcome::foreign;
        if (out.outcome == MachineLockAttempt::Outcome::held) read_holder(existing.h, out);
        return out;
    }
    write_record(section);
    out.outcome = MachineLockAttempt::Outcome::taken;
    out.hold = std::shared_ptr<void>(section, [](void* h) { ::CloseHandle(h); });
    return out;
}

}  // namespace orvane::platform

#endif  // _WIN32
