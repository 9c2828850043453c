#include "orvane/platform/winapi.hpp"

namespace orvane::platform {

// A plain string has no way to say "none", so this one throws where known_folder returns nothing.
std::string UnavailableWinApi::system_folder() { throw Unavailable("GetSystemDirectoryW"); }

std::optional<std::string> UnavailableWinApi::known_folder(KnownFolder) { return std::nullopt; }

// The lenient form: owner_sid_or_throw, inherited from WinApi, throws Unavailable on the same
// object.
std::optional<std::string> UnavailableWinApi::owner_sid(const std::string&) { return std::nullopt; }

bool UnavailableWinApi::is_user_an_admin() { return false; }

std::optional<RegistryValue> UnavailableWinApi::registry_value(RegistryRoot, const std::string&, const std::string&,
                                                               RegistryView) {
    return std::nullopt;
}

std::optional<std::vector<std::string>> UnavailableWinApi::registry_subkeys(RegistryRoot, const std::string&,
                                                                            RegistryView) {
    // None says that the key does not exist; an empty list would say that it exists without
    // subkeys.
    return std::nullopt;
}

int UnavailableWinApi::run_as_admin(const std::string&, const std::string&, const std::optional<std::string>&) {
    // Unavailable is a std::runtime_error but not a std::system_error, so a handler for the Win32
    // failures of this call does not catch it.
    throw Unavailable("ShellExecuteExW (runas)");
}

std::string WinApi::owner_sid_or_throw(const std::string&) { throw Unavailable("GetNamedSecurityInfoW"); }
FileSignature WinApi::file_signature(const std::string&) { throw Unavailable("WinVerifyTrust"); }
void WinApi::create_protected_folder(const std::string&) { throw Unavailable("CreateDirectoryW"); }
std::filesystem::path WinApi::local_path(const std::string&) { throw Unavailable("Windows file paths"); }
std::string WinApi::windows_path(const std::filesystem::path&) { throw Unavailable("Windows file paths"); }
std::uint32_t WinApi::get_system_directory(std::uint32_t, std::string&) { throw Unavailable("GetSystemDirectoryW"); }

WinApi::OpenKeyPtr WinApi::open_key(RegistryRoot, const std::string&, RegistryView) {
    throw Unavailable("RegOpenKeyExW");
}
WinApi::OpenKeyPtr WinApi::open_subkey(OpenKey&, const std::string&) { throw Unavailable("RegOpenKeyExW"); }
// Throws instead of returning none, which a caller would take for the end of the enumeration.
std::optional<std::string> WinApi::enum_key(OpenKey&, std::uint32_t) { throw Unavailable("RegEnumKeyExW"); }
RegistryValue WinApi::query_value(OpenKey&, const std::string&) { throw Unavailable("RegQueryValueExW"); }
// The device and COM defaults throw as well and return no error code, so checking the result alone
// does not cover them; the output arguments stay untouched.
std::uint32_t WinApi::cm_locate_devnode(std::uint32_t&, const std::string&) { throw Unavailable("CM_Locate_DevNodeW"); }
std::uint32_t WinApi::cm_get_devnode_status(std::uint32_t&, std::uint32_t&, std::uint32_t) {
    throw Unavailable("CM_Get_DevNode_Status");
}
std::uint32_t WinApi::cm_enable_devnode(std::uint32_t) { throw Unavailable("CM_Enable_DevNode"); }
std::int32_t WinApi::co_initialize_ex(std::uint32_t) { throw Unavailable("CoInitializeEx"); }
// Even the clean-up calls, this one and com_release, throw by default. A destructor that lets the
// exception out ends the program.
void WinApi::co_uninitialize() { throw Unavailable("CoUninitialize"); }
std::int32_t WinApi::clsid_from_string(const std::string&, Guid&) { throw Unavailable("CLSIDFromString"); }
std::int32_t WinApi::co_create_instance(const Guid&, std::uint32_t, const Guid&, std::uintptr_t&) {
    throw Unavailable("CoCreateInstance");
}
std::int32_t WinApi::policy_set_visibility(std::uintptr_t, const std::string&, std::int32_t) {
    throw Unavailable("IPolicyConfig::SetEndpointVisibility");
}
std::uint32_t WinApi::com_release(std::uintptr_t) { throw Unavailable("IUnknown::Release"); }

#if !defined(_WIN32)
WinApiPtr system_winapi() {
    // Created on the first call, which the language makes thread-safe, and kept until the program
    // ends.
    static const WinApiPtr standin = std::make_shared<UnavailableWinApi>();
    return standin;
}
#endif

}  // namespace orvane::platform
