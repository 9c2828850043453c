#pragma once
// The Windows folder and ACL helpers: the well-known SIDs of the installer's access lists, the icacls
// command of its standard access list, and where the system folder and ProgramData are and who owns a
// path, asked through the platform layer. Plain functions without state.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/platform/winapi.hpp"

namespace orvane::install::win_acl {

inline constexpr std::string_view SID_ADMINS = "S-1-5-32-544";  // the built-in Administrators group
inline constexpr std::string_view SID_SYSTEM = "S-1-5-18";      // the Local System account
inline constexpr std::string_view SID_USERS = "S-1-5-32-545";   // the built-in Users group
inline constexpr std::string_view FOLDERID_PROGRAMDATA = "{62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}";
inline constexpr std::string_view FALLBACK_PROGRAMDATA = "C:\\ProgramData";
// GetSystemDirectoryW's buffer, in wide characters.
inline constexpr std::uint32_t SYSTEM_DIR_BUFFER = 520;

// The owners a stale setup folder may have for the leftover cleanup to remove it.
const std::set<std::string, std::less<>>& TRUSTED_OWNERS();
bool is_trusted_owner(std::string_view sid);

// icacls <path> /inheritance:r /grant:r *ADMINS:F /grant:r *SYSTEM:F /grant:r *USERS:RX /Q, with "(OI)(CI)"
// before each right for a folder. Ten words; a SID always stands as "*" and its text.
std::vector<std::string> acl_command(std::string_view path, bool directory, std::string_view exe = "icacls");

// A GUID text "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in the in-memory layout of a GUID: a 32-bit and two
// 16-bit fields, little-endian, then 8 bytes as written. Throws ValueError for a malformed text.
std::array<std::uint8_t, 16> guid_bytes(std::string_view text);
platform::WinApi::Guid parse_guid(std::string_view text);

// ProgramData through the known-folder call; none when the call fails (or the system has none).
std::optional<std::string> _win_program_data(platform::WinApi& api);
std::optional<std::string> _win_program_data();

// The ProgramData folder: what `known_folder` (default _win_program_data) gives when that is a non-empty
// text, else FALLBACK_PROGRAMDATA. An ordinary error of the lookup counts as none. Never fails.
using FolderLookup = std::function<std::optional<std::string>()>;
std::string program_data_dir(const FolderLookup& known_folder = {});

// The system folder from a buffer of SYSTEM_DIR_BUFFER characters: none when the call gives 0 (failed)
// or SYSTEM_DIR_BUFFER or more (too small). A system without the call fails with platform::Unavailable.
std::optional<std::string> _win_system_dir(platform::WinApi& api);
std::optional<std::string> _win_system_dir();

// The owner of a file or folder as a SID text; std::system_error with GetNamedSecurityInfoW's result and
// "GetNamedSecurityInfoW failed", or "ConvertSidToStringSidW failed" without a code.
std::string _win_owner_sid(platform::WinApi& api, const std::string& path);
std::string _win_owner_sid(const std::string& path);

}  // namespace orvane::install::win_acl
