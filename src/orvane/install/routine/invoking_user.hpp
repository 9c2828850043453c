#pragma once
// Who started the installer on a POSIX system, for the backends that serve that person by default.
#include <optional>
#include <string>

namespace orvane::install::routine {

// The account name of the person who started the installer: ORVANE_INSTALLER_UID (a non-zero id in
// digits with a password entry), else SUDO_USER unless it is "root"; none otherwise.
std::optional<std::string> default_invoking_user();

}  // namespace orvane::install::routine
