/*
 * Builds the icacls command for the installer's access list, turns GUID text into bytes, and asks
 * Windows for folders and owners. Calls to the system go through a WinApi object; the overloads
 * without one pass the system's own to those that take it. program_data_dir() adds a fallback
 * path, so a failed lookup still yields a folder.
 */
#include "orvane/install/win_acl/win_acl.hpp"

#include <exception>

#include "orvane/errors.hpp"

namespace orvane::install::win_acl {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Built on the first call and shared afterwards; the transparent std::less<> lets
// is_trusted_owner() look up a string_view without making a string.
const std::set<std::string, std::less<>>& TRUSTED_OWNERS() {
    static const std::set<std::string, std::less<>> owners{std::string(SID_ADMINS), std::string(SID_SYSTEM)};
    return owners;
}

bool is_trusted_owner(std::string_view sid) { return TRUSTED_OWNERS().count(sid) != 0; }

std::vector<std::string> acl_command(std::string_view path, bool directory, std::string_view exe) {
    // (OI) and (CI) pass a grant on to files and subfolders, which a file cannot have: a folder's
    // first grant reads *S-1-5-32-544:(OI)(CI)F, a file's *S-1-5-32-544:F.
    const std::string flags = directory ? "(OI)(CI)" : "";
    auto grant = [&flags](std::string_view sid, std::string_view rights) {
        return "*" + std::string(sid) + ":" + flags + std::string(rights);
    };
    return {std::string(exe),       std::string(path),
            "/inheritance:r",       "/grant:r",
            grant(SID_ADMINS, "F"), "/grant:r",
            grant(SID_SYSTEM, "F"), "/grant:r",
            grant(SID_USERS, "RX"), "/Q"};
}

std::array<std::uint8_t, 16> guid_bytes(std::string_view text) {
    // {8-4-4-4-12}: 38 characters.
    auto bad = [&text]() { return ValueError("not a GUID: " + std::string(text)); };
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') throw bad();
    const std::string_view body = text.substr(1, 36);
    std::array<std::uint8_t, 16> raw{};  // the bytes in written order
    std::size_t n = 0;
    // The body has 36 characters, 4 dashes and 32 digits, so at most 16 pairs go into `raw`. Each
    // field has an even number of digits, so a pair does not span a dash.
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (body[i] != '-') throw bad();
            continue;
        }
        const int hi = hex_digit(body[i]), lo = i + 1 < body.size() ? hex_digit(body[i + 1]) : -1;
        if (hi < 0 || lo < 0) throw bad();
        raw[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
        ++i;
    }
    if (n != 16) throw bad();
    // The first three fields are stored little-endian.
    return {raw[3], raw[2], raw[1],  raw[0],  raw[5],  raw[4],  raw[7],  raw[6],
            raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]};
}

// Puts the fields together by value, whatever the host's byte order: 82 5D AB 62 becomes
// 0x62AB5D82.
platform::WinApi::Guid parse_guid(std::string_view text) {
    const auto b = guid_bytes(text);
    platform::WinApi::Guid g;
    g.d1 = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    g.d2 = static_cast<std::uint16_t>(b[4] | b[5] << 8);
    g.d3 = static_cast<std::uint16_t>(b[6] | b[7] << 8);
    for (int i = 0; i < 8; ++i) g.d4[i] = b[8 + i];
    return g;
}

std::optional<std::string> _win_program_data(platform::WinApi& api) {
    return api.known_folder(platform::KnownFolder::program_data);
}

std::optional<std::string> _win_program_data() { return _win_program_data(*platform::system_winapi()); }

std::string program_data_dir(const FolderLookup& known_folder) {
    std::optional<std::string> found;
    try {
        found = known_folder ? known_folder() : _win_program_data();
    } catch (const std::exception&) {
        // A lookup that fails counts as one that found nothing.
        found.reset();
    }
    if (found && !found->empty()) return *found;
    return std::string(FALLBACK_PROGRAMDATA);
}

std::optional<std::string> _win_system_dir(platform::WinApi& api) {
    std::string folder;
    const std::uint32_t n = api.get_system_directory(SYSTEM_DIR_BUFFER, folder);
    // On success the call gives the length without the terminator, which stays below the buffer
    // size; for a buffer too small it gives the size needed instead, and `folder` holds no usable
    // path.
    if (n == 0 || n >= SYSTEM_DIR_BUFFER) return std::nullopt;
    return folder;
}

std::optional<std::string> _win_system_dir() { return _win_system_dir(*platform::system_winapi()); }

std::string _win_owner_sid(platform::WinApi& api, const std::string& path) { return api.owner_sid_or_throw(path); }

std::string _win_owner_sid(const std::string& path) { return _win_owner_sid(*platform::system_winapi(), path); }

}  // namespace orvane::install::win_acl
