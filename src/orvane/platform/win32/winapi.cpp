// The real Windows calls behind WinApi. Built only for Windows (MinGW-w64 here, tested under Wine).
#if defined(_WIN32)

#include <windows.h>
// After windows.h:
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <cfgmgr32.h>
#include <objbase.h>

#include <filesystem>
#include <system_error>

#include "orvane/platform/runas.hpp"
#include "orvane/platform/win32/signature.hpp"
#include "orvane/platform/win32/wide.hpp"
#include "orvane/platform/winapi.hpp"

namespace orvane::platform {

namespace {

using win32::fail;
using win32::utf8;
using win32::wide;

// Implements WinApi on the Win32 registry, shell, file security, device and COM calls, with text
// kept in UTF-8 outside and converted around the calls. Registry reads by root and path open a Key
// for one call and take a missing key as none; OpenKey handles live on between calls, and failing
// to open one throws. The device and COM methods return the system's own status codes for the
// caller to judge. system_winapi hands out one shared Win32Api, which has no fields of its own.
const KNOWNFOLDERID& folder_id(KnownFolder f) {
    switch (f) {
        case KnownFolder::program_files:
            return FOLDERID_ProgramFiles;
        case KnownFolder::program_files_x86:
            return FOLDERID_ProgramFilesX86;
        case KnownFolder::program_data:
            return FOLDERID_ProgramData;
        case KnownFolder::local_app_data:
            return FOLDERID_LocalAppData;
        case KnownFolder::roaming_app_data:
            return FOLDERID_RoamingAppData;
        case KnownFolder::windows:
            return FOLDERID_Windows;
        case KnownFolder::system:
            return FOLDERID_System;
        case KnownFolder::start_menu_programs_common:
            return FOLDERID_CommonPrograms;
        // Left to the return after the switch, so that each path out of the function yields a
        // folder.
        case KnownFolder::startup_common:
            break;
    }
    return FOLDERID_CommonStartup;
}

HKEY root_key(RegistryRoot r) {
    switch (r) {
        case RegistryRoot::local_machine:
            return HKEY_LOCAL_MACHINE;
        case RegistryRoot::current_user:
            return HKEY_CURRENT_USER;
        case RegistryRoot::classes_root:
            return HKEY_CLASSES_ROOT;
        case RegistryRoot::users:
            break;
    }
    return HKEY_USERS;
}

REGSAM view_flag(RegistryView v) {
    switch (v) {
        case RegistryView::view_64:
            return KEY_WOW64_64KEY;
        case RegistryView::view_32:
            return KEY_WOW64_32KEY;
        case RegistryView::native:
            break;
    }
    // Without a flag the view follows the process: a 32-bit process on 64-bit Windows sees the
    // 32-bit view.
    return 0;
}

// An open registry key, closed when it goes; none when the key does not exist.
class Key {
public:
    Key(RegistryRoot root, const std::string& path, RegistryView view, REGSAM access) {
        LSTATUS rc = ::RegOpenKeyExW(root_key(root), wide(path).c_str(), 0, access | view_flag(view), &key_);
        // Only a missing key leaves the object empty. Access denied and other failures throw, so
        // they are not mistaken for absence.
        if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return;
        if (rc != ERROR_SUCCESS) fail(static_cast<DWORD>(rc), "RegOpenKeyExW");
        open_ = true;
    }
    ~Key() {
        if (open_) ::RegCloseKey(key_);
    }
    // A copy would close the same handle a second time.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    explicit operator bool() const { return open_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
    bool open_ = false;
};

// The texts of a REG_MULTI_SZ value: NUL-separated, ended by an empty text.
std::vector<std::string> multi_texts(const wchar_t* p, std::size_t chars) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // "a", NUL, "bc", NUL, NUL gives "a" and "bc". The bound on chars also ends the walk when the
    // data lacks its final NULs.
    while (i < chars && p[i] != L'\0') {
        std::size_t j = i;
        while (j < chars && p[j] != L'\0') ++j;
        out.push_back(utf8(p + i, j - i));
        i = j + 1;
    }
    return out;
}

// One value of an open key; none when it does not exist.
std::optional<RegistryValue> read_value(HKEY h, const std::string& name) {
    const std::wstring wname = wide(name);
    DWORD type = 0, size = 0;
    // With no buffer this call only reports the size. RRF_NOEXPAND keeps a REG_EXPAND_SZ text as
    // stored, with its %NAME% parts unexpanded.
    LSTATUS rc = ::RegGetValueW(h, nullptr, wname.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) fail(static_cast<DWORD>(rc), "RegGetValueW");
    // The extra room gives even a value of 0 bytes a real buffer; a null one would turn the next
    // call into another size query.
    std::vector<unsigned char> data(size + sizeof(wchar_t) * 2);
    for (;;) {
        // The call reads the capacity from size and writes the length back to it, so it is set
        // anew before each try.
        size = static_cast<DWORD>(data.size());
        rc = ::RegGetValueW(h, nullptr, wname.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size);
        if (rc != ERROR_MORE_DATA) break;
        data.resize(size + sizeof(wchar_t) * 2);  // the value grew in between
    }
    // The value can be deleted between the two calls; that counts as missing, just as in the
    // first.
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) fail(static_cast<DWORD>(rc), "RegGetValueW");
    const auto* chars = reinterpret_cast<const wchar_t*>(data.data());
    // From bytes to characters: "ab" stored with its NUL takes 6 bytes, so n is 3 and the trimming
    // below leaves 2.
    std::size_t n = size / sizeof(wchar_t);
    RegistryValue v;
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            while (n > 0 && chars[n - 1] == L'\0') --n;
            v.kind = type == REG_SZ ? RegistryValue::Kind::string : RegistryValue::Kind::expand_string;
            v.text = utf8(chars, n);
            break;
        case REG_MULTI_SZ:
            v.kind = RegistryValue::Kind::multi_string;
            v.texts = multi_texts(chars, n);
            break;
        case REG_DWORD:
            v.kind = RegistryValue::Kind::dword;
            v.number = *reinterpret_cast<const DWORD*>(data.data());
            break;
        case REG_QWORD:
            v.kind = RegistryValue::Kind::qword;
            v.number = *reinterpret_cast<const unsigned long long*>(data.data());
            break;
        // Types without a case of their own keep their raw bytes, cut to the reported size without
        // the spare room.
        default:
            v.kind = RegistryValue::Kind::binary;
            v.bytes.assign(reinterpret_cast<const char*>(data.data()), size);
    }
    return v;
}

// A key opened for the endpoint helper's walk, closed when the handle goes.
class Win32Key final : public WinApi::OpenKey {
public:
    // Takes over the open handle. The view is kept so that open_subkey can pass it on, and a walk
    // begun in the 32-bit view stays there.
    Win32Key(HKEY h, REGSAM view) : h_(h), view_(view) {}
    ~Win32Key() override { ::RegCloseKey(h_); }
    HKEY get() const { return h_; }
    REGSAM view() const { return view_; }

private:
    HKEY h_;
    REGSAM view_;
};

// Unlike Key, this throws for a missing key too. KEY_READ covers both reading values and listing
// subkeys, as one handle serves query_value and enum_key.
WinApi::OpenKeyPtr open_under(HKEY parent, const std::string& path, REGSAM view) {
    HKEY h = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(parent, wide(path).c_str(), 0, KEY_READ | view, &h);
    if (rc != ERROR_SUCCESS) fail(static_cast<DWORD>(rc), "RegOpenKeyExW");
    return std::make_unique<Win32Key>(h, view);
}

class Win32Api final : public WinApi {
public:
    std::string system_folder() override {
        wchar_t buf[MAX_PATH];
        UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) fail(::GetLastError(), "GetSystemDirectoryW");
        return utf8(buf, n);
    }

    // Passes the API's count through: 0 on failure, the length without the NUL on success, or the
    // size needed with the NUL when the buffer is too small. For C:\Windows\system32, 19
    // characters long, a size of 19 returns 20 and leaves out untouched; a size of 20 returns 19
    // and fills it.
    std::uint32_t get_system_directory(std::uint32_t size, std::string& out) override {
        std::wstring buf(size, L'\0');
        const UINT n = ::GetSystemDirectoryW(buf.data(), size);
        if (n > 0 && n < size) out = utf8(buf.data(), n);
        return n;
    }

    std::optional<std::string> known_folder(KnownFolder folder) override {
        PWSTR path = nullptr;
        HRESULT hr = ::SHGetKnownFolderPath(folder_id(folder), KF_FLAG_DEFAULT, nullptr, &path);
        std::optional<std::string> out;
        // The buffer is the caller's to free whether or not the call succeeded, so the free below
        // stands outside this test; it accepts null.
        if (SUCCEEDED(hr) && path) out = utf8(std::wstring(path));
        ::CoTaskMemFree(path);
        return out;
    }

    // A failed query or SID conversion gives none, so a missing file and a denied one look alike.
    // Only a path that is not valid UTF-8 throws, from wide.
    std::optional<std::string> owner_sid(const std::string& path) override {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        std::wstring wpath = wide(path);
        DWORD rc = ::GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                           nullptr, nullptr, &sd);
        if (rc != ERROR_SUCCESS) return std::nullopt;
        std::optional<std::string> out;
        LPWSTR text = nullptr;
        if (owner && ::ConvertSidToStringSidW(owner, &text)) {
            out = utf8(std::wstring(text));
            ::LocalFree(text);
        }
        ::LocalFree(sd);
        return out;
    }

    // The same query as owner_sid, but failures throw. The code tells them apart: the Win32 code
    // of the security query, or 0 when the SID could not be turned into text.
    std::string owner_sid_or_throw(const std::string& path) override {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        const std::wstring wpath = wide(path);
        const DWORD rc = ::GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                                 nullptr, nullptr, nullptr, &sd);
        if (rc != ERROR_SUCCESS)
            throw std::system_error(static_cast<int>(rc), std::system_category(), "GetNamedSecurityInfoW failed");
        // The owner lies inside the descriptor: only the descriptor is released, and last.
        struct Release {
            HLOCAL h;
            ~Release() { ::LocalFree(h); }
        } descriptor{sd};
        LPWSTR text = nullptr;
        if (!::ConvertSidToStringSidW(owner, &text))
            throw std::system_error(0, std::system_category(), "ConvertSidToStringSidW failed");
        // Declared after the descriptor and so destroyed first, also when utf8 throws.
        Release string{text};
        return text ? utf8(std::wstring(text)) : std::string();
    }

    // The access list goes in with the creation itself, so the folder never exists with inherited
    // rights. If the path already exists the call throws and that folder's rights stay as they
    // are.
    void create_protected_folder(const std::string& path) override {
        // Protected from inheritance, full control for Administrators and Local System alone, owned by
        // Administrators; a token that may not name that owner gets the same list with itself as owner.
        const std::wstring wpath = wide(path);
        DWORD err = ERROR_SUCCESS;
        for (const wchar_t* sddl :
             {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)", L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"}) {
            PSECURITY_DESCRIPTOR sd = nullptr;
            if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
                fail(::GetLastError(), "ConvertStringSecurityDescriptorToSecurityDescriptorW");
            SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
            const BOOL made = ::CreateDirectoryW(wpath.c_str(), &sa);
            // Read before LocalFree, which may change the last error.
            err = made ? ERROR_SUCCESS : ::GetLastError();
            ::LocalFree(sd);
            if (made) return;
            // Only a refused owner is worth the second try, whose text drops the O:BA part. Other
            // errors, such as an existing folder, would come back the same.
            if (err != ERROR_INVALID_OWNER) break;
        }
        fail(err, "CreateDirectoryW");
    }

    std::filesystem::path local_path(const std::string& windows_path) override {
        return std::filesystem::path(wide(windows_path));
    }

    std::string windows_path(const std::filesystem::path& local) override { return utf8(local.wstring()); }

    bool is_user_an_admin() override { return ::IsUserAnAdmin() != FALSE; }

    FileSignature file_signature(const std::string& path) override { return win32::file_signature(path); }

    std::optional<RegistryValue> registry_value(RegistryRoot root, const std::string& key, const std::string& name,
                                                RegistryView view) override {
        // None stands for a missing key as well as a missing value; other failures throw.
        Key k(root, key, view, KEY_QUERY_VALUE);
        if (!k) return std::nullopt;
        return read_value(k.get(), name);
    }

    std::optional<std::vector<std::string>> registry_subkeys(RegistryRoot root, const std::string& key,
                                                             RegistryView view) override {
        Key k(root, key, view, KEY_ENUMERATE_SUB_KEYS);
        if (!k) return std::nullopt;
        // A key without subkeys gives an empty list, a missing key none.
        std::vector<std::string> out;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];  // the longest key name the registry allows, with its NUL
            // In, the capacity with the NUL; out, the length without it. Set in each round, or a
            // short name would shrink the room for the next.
            DWORD len = 256;
            LSTATUS rc = ::RegEnumKeyExW(k.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS) fail(static_cast<DWORD>(rc), "RegEnumKeyExW");
            out.push_back(utf8(name, len));
        }
        return out;
    }

    OpenKeyPtr open_key(RegistryRoot root, const std::string& path, RegistryView view) override {
        return open_under(root_key(root), path, view_flag(view));
    }
    OpenKeyPtr open_subkey(OpenKey& parent, const std::string& path) override {
        // The cast is unchecked: parent must be a handle that open_key or open_subkey of this
        // class returned.
        auto& p = static_cast<Win32Key&>(parent);
        return open_under(p.get(), path, p.view());
    }
    std::optional<std::string> enum_key(OpenKey& key, std::uint32_t index) override {
        wchar_t name[256];  // the longest key name the registry allows, with its NUL
        DWORD len = 256;
        LSTATUS rc =
            ::RegEnumKeyExW(static_cast<Win32Key&>(key).get(), index, name, &len, nullptr, nullptr, nullptr, nullptr);
        // The end of the list and a real error both give none, unlike registry_subkeys, which
        // throws on the error.
        if (rc != ERROR_SUCCESS) return std::nullopt;
        return utf8(name, len);
    }
    RegistryValue query_value(OpenKey& key, const std::string& name) override {
        auto v = read_value(static_cast<Win32Key&>(key).get(), name);
        // Turns read_value's none into an exception with the system's own code, so a missing value
        // throws here where registry_value returns none.
        if (!v) fail(ERROR_FILE_NOT_FOUND, "RegGetValueW");
        return *v;
    }

    std::uint32_t cm_locate_devnode(std::uint32_t& devinst, const std::string& instance_id) override {
        // Not const, because the call takes a pointer to writable text.
        std::wstring id = wide(instance_id);
        DEVINST inst = 0;
        // The normal lookup finds only devices now present in the device tree; one that is known
        // but unplugged gives an error code.
        CONFIGRET cr = ::CM_Locate_DevNodeW(&inst, id.data(), CM_LOCATE_DEVNODE_NORMAL);
        devinst = static_cast<std::uint32_t>(inst);
        return static_cast<std::uint32_t>(cr);
    }
    std::uint32_t cm_get_devnode_status(std::uint32_t& status, std::uint32_t& problem, std::uint32_t devinst) override {
        // Both outputs are overwritten even when the call fails, so the returned code must be
        // checked before they are used.
        ULONG st = 0, pr = 0;
        CONFIGRET cr = ::CM_Get_DevNode_Status(&st, &pr, static_cast<DEVINST>(devinst), 0);
        status = static_cast<std::uint32_t>(st);
        problem = static_cast<std::uint32_t>(pr);
        return static_cast<std::uint32_t>(cr);
    }
    std::uint32_t cm_enable_devnode(std::uint32_t devinst) override {
        return static_cast<std::uint32_t>(::CM_Enable_DevNode(static_cast<DEVINST>(devinst), 0));
    }

    // A result of 1 (S_FALSE) means that COM was already initialized on this thread; it still
    // needs its own co_uninitialize, as 0 does. Failures are negative and need none.
    std::int32_t co_initialize_ex(std::uint32_t mode) override {
        return static_cast<std::int32_t>(::CoInitializeEx(nullptr, static_cast<DWORD>(mode)));
    }
    void co_uninitialize() override { ::CoUninitialize(); }
    std::int32_t clsid_from_string(const std::string& text, Guid& out) override {
        std::wstring w = wide(text);
        CLSID id{};
        HRESULT hr = ::CLSIDFromString(w.c_str(), &id);
        // Copied whatever the result, so out means something only when the returned code is not
        // negative.
        out.d1 = id.Data1;
        out.d2 = id.Data2;
        out.d3 = id.Data3;
        for (int i = 0; i < 8; ++i) out.d4[i] = id.Data4[i];
        return static_cast<std::int32_t>(hr);
    }
    std::int32_t co_create_instance(const Guid& clsid, std::uint32_t context, const Guid& iid,
                                    std::uintptr_t& object) override {
        // Copies field by field, so nothing depends on Guid being laid out in memory like the
        // system's GUID.
        auto to_guid = [](const Guid& g) {
            GUID out{};
            out.Data1 = g.d1;
            out.Data2 = g.d2;
            out.Data3 = g.d3;
            for (int i = 0; i < 8; ++i) out.Data4[i] = g.d4[i];
            return out;
        };
        const GUID c = to_guid(clsid), i = to_guid(iid);
        void* obj = nullptr;
        HRESULT hr = ::CoCreateInstance(c, nullptr, static_cast<DWORD>(context), i, &obj);
        // On success the caller owns one reference and must give it back through com_release. On
        // failure the value is 0, which must not be passed there.
        object = reinterpret_cast<std::uintptr_t>(obj);
        return static_cast<std::int32_t>(hr);
    }
    // The policy-configuration interface is not declared by the SDK: its method table is walked by slot.
    std::int32_t policy_set_visibility(std::uintptr_t object, const std::string& endpoint_id,
                                       std::int32_t visible) override {
        using SetVisibility = HRESULT(STDMETHODCALLTYPE*)(void*, PCWSTR, INT);
        void* obj = reinterpret_cast<void*>(object);
        // A COM object starts with a pointer to its method table, hence the double step.
        auto* table = *reinterpret_cast<void***>(obj);
        // Slots count from 0 and the first three belong to IUnknown, so 14 is the twelfth method
        // after those. The slot fits one interface only: a pointer to another would run a
        // different method with these arguments.
        auto fn = reinterpret_cast<SetVisibility>(table[14]);
        const std::wstring id = wide(endpoint_id);
        return static_cast<std::int32_t>(fn(obj, id.c_str(), visible));
    }
    std::uint32_t com_release(std::uintptr_t object) override {
        using Release = ULONG(STDMETHODCALLTYPE*)(void*);
        void* obj = reinterpret_cast<void*>(object);
        auto* table = *reinterpret_cast<void***>(obj);
        // Slot 2 is Release in every COM interface, after QueryInterface and AddRef, so this works
        // for whatever co_create_instance returned. The result is the count of references left;
        // once the caller's own is released, the pointer must not be used again.
        return static_cast<std::uint32_t>(reinterpret_cast<Release>(table[2])(obj));
    }

    // The one runas start of the system: the order of the calls and the single close live beside the calls.
    int run_as_admin(const std::string& program, const std::string& parameters,
                     const std::optional<std::string>& folder) override {
        const std::unique_ptr<RunasCalls> calls = system_runas_calls();
        // Fully qualified to reach the free function, as the bare name would find this method. No
        // folder becomes empty text, which shell_execute turns into a null directory.
        return static_cast<int>(
            orvane::platform::run_as_admin(*calls, program, parameters, folder.value_or(std::string())));
    }
};

}  // namespace

// The object is built on the first call, which the language makes safe across threads, and later
// calls share it.
WinApiPtr system_winapi() {
    static const WinApiPtr real = std::make_shared<Win32Api>();
    return real;
}

}  // namespace orvane::platform

#endif  // _WIN32
