// The Win32 form of the machine-wide lock. Built only for Windows (MinGW-w64 here, tested under Wine).
#if defined(_WIN32)

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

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

// The owner of a kernel object; none when it cannot be read.
std::optional<std::vector<BYTE>> owner_of(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &sd) != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<std::vector<BYTE>> out;
    if (owner && ::IsValidSid(owner)) {
        const BYTE* first = static_cast<const BYTE*>(owner);
        out.emplace(first, first + ::GetLengthSid(owner));
    }
    ::LocalFree(sd);
    return out;
}

// Whether the owner is the Administrators group or the system: what an elevated run makes (the security
// descriptor below names the group), and nothing a standard user can be.
bool ours(const std::optional<std::vector<BYTE>>& owner) {
    if (!owner) return false;
    for (WELL_KNOWN_SID_TYPE kind : {WinBuiltinAdministratorsSid, WinLocalSystemSid}) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof sid;
        if (::CreateWellKnownSid(kind, nullptr, sid, &size) && ::EqualSid(const_cast<BYTE*>(owner->data()), sid))
            return true;
    }
    return false;
}

// The account of a SID as "DOMAIN\name", else the SID's text.
std::string account_of(const std::optional<std::vector<BYTE>>& owner) {
    if (!owner) return {};
    PSID sid = const_cast<BYTE*>(owner->data());
    wchar_t name[256], domain[256];
    DWORD name_size = static_cast<DWORD>(std::size(name)), domain_size = static_cast<DWORD>(std::size(domain));
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use))
        return domain_size ? win32::utf8(std::wstring(domain) + L"\\" + name) : win32::utf8(std::wstring(name));
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return {};
    std::string out = win32::utf8(std::wstring(text));
    ::LocalFree(text);
    return out;
}

// What stands at a name the lock cannot have: its kind, from the one kind of open that does not find an
// object of another type there, and its owner where this process may read it.
void describe_foreign(const std::wstring& name, MachineLockAttempt& out) {
    using Open = HANDLE (*)(const wchar_t*);
    struct Kind {
        const char* what;
        Open open;
    };
    static const Kind kinds[] = {
        {"mutex", [](const wchar_t* n) { return ::OpenMutexW(READ_CONTROL, FALSE, n); }},
        {"event", [](const wchar_t* n) { return ::OpenEventW(READ_CONTROL, FALSE, n); }},
        {"semaphore", [](const wchar_t* n) { return ::OpenSemaphoreW(READ_CONTROL, FALSE, n); }},
        {"waitable timer", [](const wchar_t* n) { return ::OpenWaitableTimerW(READ_CONTROL, FALSE, n); }},
        {"section", [](const wchar_t* n) { return ::OpenFileMappingW(READ_CONTROL, FALSE, n); }},
        {"job", [](const wchar_t* n) { return ::OpenJobObjectW(READ_CONTROL, FALSE, n); }},
    };
    for (const Kind& kind : kinds) {
        Handle object(kind.open(name.c_str()));
        const DWORD err = ::GetLastError();
        if (object.h) {
            out.foreign_kind = kind.what;
            out.foreign_owner = account_of(owner_of(object.h));
            return;
        }
        if (err == ERROR_ACCESS_DENIED) {
            out.foreign_kind = kind.what;
            return;
        }
    }
}

// A symbolic link object at a name of the global namespace, which the creation calls follow and fail on
// ("path not found", or "invalid parameter" for a link to itself): its handle with READ_CONTROL, else none.
// Looked up through ntdll, which every process has loaded.
HANDLE open_global_link(const std::wstring& name) {
    constexpr std::wstring_view global = L"Global\\";
    if (name.compare(0, global.size(), global) != 0) return nullptr;
    using OpenLink = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*);
    static const auto open_link = reinterpret_cast<OpenLink>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtOpenSymbolicLinkObject")));
    if (!open_link) return nullptr;
    std::wstring path = L"\\BaseNamedObjects\\" + name.substr(global.size());
    UNICODE_STRING text{static_cast<USHORT>(path.size() * sizeof(wchar_t)),
                        static_cast<USHORT>(path.size() * sizeof(wchar_t)), path.data()};
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE link = nullptr;
    if (open_link(&link, READ_CONTROL, &attributes) < 0) return nullptr;
    return link;
}

// Owner Administrators; only the system and administrators get any access; nothing inherited.
struct SecurityAttributes {
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES sa{};
    SecurityAttributes() {
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                                    &sd, nullptr))
            win32::fail(::GetLastError(), "ConvertStringSecurityDescriptorToSecurityDescriptorW");
        sa = SECURITY_ATTRIBUTES{sizeof sa, sd, FALSE};
    }
    SecurityAttributes(const SecurityAttributes&) = delete;
    SecurityAttributes& operator=(const SecurityAttributes&) = delete;
    ~SecurityAttributes() { ::LocalFree(sd); }
};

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
    const std::wstring wide_name = win32::wide(name);
    SecurityAttributes admins_only;
    HANDLE section = ::CreateFileMappingW(INVALID_HANDLE_VALUE, &admins_only.sa, PAGE_READWRITE, 0, sizeof(Record),
                                          wide_name.c_str());
    const DWORD err = ::GetLastError();
    MachineLockAttempt out;
    if (!section) {
        // There already, and not even an administrator may open it, or an object of another kind (a mutex,
        // which anybody may make in the global namespace) under the name: somebody else's.
        if (err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_HANDLE) {
            out.outcome = MachineLockAttempt::Outcome::foreign;
            describe_foreign(wide_name, out);
            return out;
        }
        // A symbolic link there, which any account with the global-objects right may make.
        if (HANDLE link = open_global_link(wide_name)) {
            Handle held(link);
            out.outcome = MachineLockAttempt::Outcome::foreign;
            out.foreign_kind = "symbolic link";
            out.foreign_owner = account_of(owner_of(held.h));
            return out;
        }
        win32::fail(err, "CreateFileMappingW");
    }
    if (err == ERROR_ALREADY_EXISTS) {
        Handle existing(section);
        const std::optional<std::vector<BYTE>> owner = owner_of(existing.h);
        if (ours(owner)) {
            out.outcome = MachineLockAttempt::Outcome::held;
            read_holder(existing.h, out);
        } else {
            out.outcome = MachineLockAttempt::Outcome::foreign;
            out.foreign_kind = "section";
            out.foreign_owner = account_of(owner);
        }
        return out;
    }
    write_record(section);
    out.outcome = MachineLockAttempt::Outcome::taken;
    out.hold = std::shared_ptr<void>(section, [](void* h) { ::CloseHandle(h); });
    return out;
}

namespace {

std::shared_ptr<void> open_admin_namespace(const std::string& prefix) {
    const std::wstring alias = win32::wide(prefix);
    ::SetLastError(ERROR_SUCCESS);
    HANDLE made = ::CreateBoundaryDescriptorW(alias.c_str(), 0);
    if (!made) {
        // Wine's is a stub that gives none and tells nothing; the other namespace calls are not there at
        // all (calling one ends the program), so none of them is called.
        const DWORD err = ::GetLastError();
        if (err == ERROR_SUCCESS || err == ERROR_CALL_NOT_IMPLEMENTED) return nullptr;
        win32::fail(err, "CreateBoundaryDescriptorW");
    }
    struct Boundary {
        HANDLE h;
        ~Boundary() { ::DeleteBoundaryDescriptor(h); }
    } boundary{made};
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size))
        win32::fail(::GetLastError(), "CreateWellKnownSid");
    // Only a process whose token holds the group may make or open a namespace with this boundary.
    if (!::AddSIDToBoundaryDescriptor(&boundary.h, admins)) win32::fail(::GetLastError(), "AddSIDToBoundaryDescriptor");
    SecurityAttributes admins_only;
    auto close = [](void* h) { ::ClosePrivateNamespace(h, 0); };
    // Another run may make it, or let the last handle go, between the two calls: a few rounds settle it.
    for (int round = 0; round < 16; ++round) {
        if (HANDLE ns = ::CreatePrivateNamespaceW(&admins_only.sa, boundary.h, alias.c_str()))
            return std::shared_ptr<void>(ns, close);
        DWORD err = ::GetLastError();
        if (err != ERROR_ALREADY_EXISTS) win32::fail(err, "CreatePrivateNamespaceW");
        if (HANDLE ns = ::OpenPrivateNamespaceW(boundary.h, alias.c_str())) return std::shared_ptr<void>(ns, close);
        err = ::GetLastError();
        if (err != ERROR_PATH_NOT_FOUND && err != ERROR_FILE_NOT_FOUND && err != ERROR_NOT_FOUND)
            win32::fail(err, "OpenPrivateNamespaceW");
    }
    win32::fail(ERROR_ALREADY_EXISTS, "OpenPrivateNamespaceW");
}

}  // namespace

std::shared_ptr<void> admin_namespace(const std::string& prefix) {
    // An alias names one namespace in a process: while one is open, it is the one given.
    static std::mutex mu;
    static std::map<std::string, std::weak_ptr<void>> open;
    const std::lock_guard<std::mutex> lock(mu);
    if (std::shared_ptr<void> live = open[prefix].lock()) return live;
    std::shared_ptr<void> made = open_admin_namespace(prefix);
    open[prefix] = made;
    return made;
}

}  // namespace orvane::platform

#endif  // _WIN32
