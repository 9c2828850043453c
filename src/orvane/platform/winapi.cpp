#include "orvane/platform/winapi.hpp"

namespace orvane::platform {

std::string UnavailableWinApi::system_folder() { throw Unavailable("GetSystemDirectoryW"); }

std::optional<std::string> UnavailableWinApi::known_folder(KnownFolder) { return std::nullopt; }

std::optional<std::string> UnavailableWinApi::owner_sid(const std::string&) { return std::nullopt; }

bool UnavailableWinApi::is_user_an_admin() { return false; }

std::optional<RegistryValue> UnavailableWinApi::registry_value(RegistryRoot, const std::string&, const std::string&,
                                                               RegistryView) {
    return std::nullopt;
}

std::optional<std::vector<std::string>> UnavailableWinApi::registry_subkeys(RegistryRoot, const std::string&,
                                                                            RegistryView) {
    return std::nullopt;
}

int UnavailableWinApi::run_as_admin(const std::string&, const std::string&, const std::optional<std::string>&) {
    throw Unavailable("ShellExecuteExW (runas)");
}

#if !defined(_WIN32)
WinApiPtr system_winapi() {
    static const WinApiPtr standin = std::make_shared<UnavailableWinApi>();
    return standin;
}
#endif

}  // namespace orvane::platform
