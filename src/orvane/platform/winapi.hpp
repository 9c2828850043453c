#pragma once
// The Windows calls the installer needs beyond starting commands. Texts are UTF-8; paths are Windows path
// texts. On Windows the real implementation calls Win32; elsewhere the stand-in answers the way callers
// expect from a machine without these facilities: no folders, no owner, not an administrator, no registry
// values, and a refusal (Unavailable) for what cannot be answered at all.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::platform {

// A Windows facility that this system does not have.
class Unavailable : public std::runtime_error {
public:
    explicit Unavailable(const std::string& call) : std::runtime_error(call + " is unavailable on this system") {}
};

enum class KnownFolder {
    program_files,               // FOLDERID_ProgramFiles
    program_files_x86,           // FOLDERID_ProgramFilesX86
    program_data,                // FOLDERID_ProgramData
    local_app_data,              // FOLDERID_LocalAppData
    roaming_app_data,            // FOLDERID_RoamingAppData
    windows,                     // FOLDERID_Windows
    system,                      // FOLDERID_System
    start_menu_programs_common,  // FOLDERID_CommonPrograms
    startup_common,              // FOLDERID_CommonStartup
};

enum class RegistryRoot { local_machine, current_user, classes_root, users };
// Which registry view a key is read in on 64-bit Windows.
enum class RegistryView { native, view_64, view_32 };

struct RegistryValue {
    enum class Kind { string, expand_string, multi_string, dword, qword, binary };
    Kind kind = Kind::string;
    std::string text;                // string and expand_string (not expanded)
    std::vector<std::string> texts;  // multi_string
    std::uint64_t number = 0;        // dword and qword
    std::string bytes;               // binary
    friend bool operator==(const RegistryValue&, const RegistryValue&) = default;

    static RegistryValue string(std::string s) { return {Kind::string, std::move(s), {}, 0, {}}; }
    static RegistryValue dword(std::uint32_t n) { return {Kind::dword, {}, {}, n, {}}; }
    static RegistryValue qword(std::uint64_t n) { return {Kind::qword, {}, {}, n, {}}; }
};

// The Authenticode signature of a file.
struct FileSignature {
    // The signature verifies and its certificate chain ends at a trusted root (WinVerifyTrust gave 0).
    bool valid = false;
    // WinVerifyTrust's result: 0, TRUST_E_NOSIGNATURE (0x800B0100), TRUST_E_BAD_DIGEST (0x80096010), ...
    std::uint32_t status = 0;
    std::string signer;               // the signing certificate's subject name (CN); empty when unsigned
    std::string signer_organization;  // its organisation (O); empty when it has none
    friend bool operator==(const FileSignature&, const FileSignature&) = default;
};

// WinVerifyTrust's answer for a file that carries no signature.
inline constexpr std::uint32_t UNSIGNED_STATUS = 0x800B0100u;

class WinApi {
public:
    virtual ~WinApi() = default;

    // The system folder (GetSystemDirectoryW), for example "C:\Windows\system32".
    virtual std::string system_folder() = 0;
    // GetSystemDirectoryW into a buffer of `size` wide characters: what the call returns (0 when it failed,
    // the size needed when the buffer is too small, else the folder's length), and the folder in `out`
    // when it fits. The default refuses (Unavailable).
    virtual std::uint32_t get_system_directory(std::uint32_t size, std::string& out);
    // A known folder's path; none when the system has no such folder.
    virtual std::optional<std::string> known_folder(KnownFolder folder) = 0;
    // The owner of a file or folder as a SID text ("S-1-5-32-544"); none when it cannot be read.
    virtual std::optional<std::string> owner_sid(const std::string& path) = 0;
    // Whether the running account is an administrator with an elevated token.
    virtual bool is_user_an_admin() = 0;
    // One value of a key; none when the key or the value does not exist.
    virtual std::optional<RegistryValue> registry_value(RegistryRoot root, const std::string& key,
                                                        const std::string& name,
                                                        RegistryView view = RegistryView::native) = 0;
    // The names of a key's subkeys, in the registry's order; none when the key does not exist.
    virtual std::optional<std::vector<std::string>> registry_subkeys(RegistryRoot root, const std::string& key,
                                                                     RegistryView view = RegistryView::native) = 0;
    // Starts `program` with the command-line text `parameters` through the elevation prompt ("runas") in
    // `folder`, waits for it and gives its exit code (all 32 bits, 0xFFFFFFFF as -1). A refused prompt
    // (ERROR_CANCELLED, 1223), a failed start, a start without a process to wait for, and a failed wait or
    // exit-code query throw std::system_error with the Win32 error: a failure is never an exit code.
    virtual int run_as_admin(const std::string& program, const std::string& parameters,
                             const std::optional<std::string>& folder = std::nullopt) = 0;

    // ---- Files, signatures and folders. Each has a default that refuses (Unavailable), so an
    // implementation without them needs no change.

    // The owner of a file or folder as a SID text; throws std::system_error with GetNamedSecurityInfoW's
    // result and the text "GetNamedSecurityInfoW failed" (or "ConvertSidToStringSidW failed", code 0)
    // when it cannot be read. owner_sid() is the lenient form.
    virtual std::string owner_sid_or_throw(const std::string& path);
    // The Authenticode signature of a file (WinVerifyTrust); never throws for an unsigned or badly signed
    // file, only for a call that cannot be made at all.
    virtual FileSignature file_signature(const std::string& path);
    // Creates one folder (its parent must exist) whose access list is protected from inheritance and
    // grants full control to Administrators and Local System alone, owned by Administrators. Throws
    // std::system_error with the Win32 error; ERROR_ALREADY_EXISTS (183) when something is there already,
    // so an existing folder of someone else's making is never taken over.
    virtual void create_protected_folder(const std::string& path);
    // Where a Windows path text lives on the file system this program sees: on Windows the path itself;
    // tests map "C:\..." into a temporary folder. Elsewhere it refuses (Unavailable).
    virtual std::filesystem::path local_path(const std::string& windows_path);
    // The other way: the Windows path text of a path of this file system (a program's own file). Refuses
    // (Unavailable) where local_path does.
    virtual std::string windows_path(const std::filesystem::path& local);

    // ---- The endpoint helper's calls. Each has a default that refuses (Unavailable), so an
    // implementation without them needs no change.

    // An open registry key, closed when the handle is destroyed.
    class OpenKey {
    public:
        virtual ~OpenKey() = default;
    };
    using OpenKeyPtr = std::unique_ptr<OpenKey>;
    // Opens a key (or a subkey path of an open key) for reading; throws std::system_error with the
    // registry's error code when it cannot.
    virtual OpenKeyPtr open_key(RegistryRoot root, const std::string& path, RegistryView view = RegistryView::native);
    virtual OpenKeyPtr open_subkey(OpenKey& parent, const std::string& path);
    // The name of the subkey at `index`; none at the end of the enumeration and on any enumeration error.
    virtual std::optional<std::string> enum_key(OpenKey& key, std::uint32_t index);
    // One value of an open key; throws std::system_error when it is missing or cannot be read.
    virtual RegistryValue query_value(OpenKey& key, const std::string& name);

    // Device nodes (cfgmgr32); each gives the CONFIGRET result, 0 meaning success.
    virtual std::uint32_t cm_locate_devnode(std::uint32_t& devinst, const std::string& instance_id);
    virtual std::uint32_t cm_get_devnode_status(std::uint32_t& status, std::uint32_t& problem, std::uint32_t devinst);
    virtual std::uint32_t cm_enable_devnode(std::uint32_t devinst);

    // COM (ole32) and the audio policy-configuration object; each gives the HRESULT.
    struct Guid {
        std::uint32_t d1 = 0;
        std::uint16_t d2 = 0, d3 = 0;
        std::uint8_t d4[8] = {};
    };
    virtual std::int32_t co_initialize_ex(std::uint32_t mode);
    virtual void co_uninitialize();
    virtual std::int32_t clsid_from_string(const std::string& text, Guid& out);
    virtual std::int32_t co_create_instance(const Guid& clsid, std::uint32_t context, const Guid& iid,
                                            std::uintptr_t& object);
    // Slot 14 of the policy-configuration interface: show (1) or hide (0) an endpoint.
    virtual std::int32_t policy_set_visibility(std::uintptr_t object, const std::string& endpoint_id,
                                               std::int32_t visible);
    // Slot 2 (Release); the remaining reference count.
    virtual std::uint32_t com_release(std::uintptr_t object);
};

using WinApiPtr = std::shared_ptr<WinApi>;

// What a machine without Windows answers; see the header's opening comment.
class UnavailableWinApi : public WinApi {
public:
    std::string system_folder() override;
    std::optional<std::string> known_folder(KnownFolder folder) override;
    std::optional<std::string> owner_sid(const std::string& path) override;
    bool is_user_an_admin() override;
    std::optional<RegistryValue> registry_value(RegistryRoot root, const std::string& key, const std::string& name,
                                                RegistryView view = RegistryView::native) override;
    std::optional<std::vector<std::string>> registry_subkeys(RegistryRoot root, const std::string& key,
                                                             RegistryView view = RegistryView::native) override;
    int run_as_admin(const std::string& program, const std::string& parameters,
                     const std::optional<std::string>& folder = std::nullopt) override;
};

// The real Win32 calls on Windows, the stand-in elsewhere; one shared instance.
WinApiPtr system_winapi();

// `given`, or system_winapi() when it is empty.
inline WinApiPtr or_system(WinApiPtr given) { return given ? std::move(given) : system_winapi(); }

}  // namespace orvane::platform
