#pragma once
// The per-account tray files that go together with the data on an uninstall.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/platform/platform.hpp"

namespace orvane::install::routine {

class Log;

// One account's tray log folder and the highest folder that may be removed after it.
struct UserLogDir {
    std::filesystem::path log_dir;
    std::filesystem::path top;
    friend bool operator==(const UserLogDir&, const UserLogDir&) = default;
};

// The callable a backend holds as `user_logs`.
using UserLogs = std::function<std::vector<UserLogDir>()>;

struct PasswdEntry {
    std::string name;
    unsigned long uid = 0;
    std::string home;
};

struct ProfileKey {
    std::string name;
    std::optional<std::string> image_path;
};

// Collaborators; empty members mean the real facility.
struct UserLogDeps {
    std::function<std::optional<unsigned long>()> euid;  // none where there is no effective user id
    std::function<std::vector<PasswdEntry>()> passwd;    // the password database, in its order
    // The sub-keys of the profile list under HKEY_LOCAL_MACHINE in index order, each with its
    // "ProfileImagePath" (none when that cannot be read); none when the registry or the key cannot be
    // reached. Empty: the machine's registry in a Windows build; none in any other.
    std::function<std::optional<std::vector<ProfileKey>>()> profile_list;
    std::function<std::optional<std::string>(const std::string&)> getenv;
};

// (log folder, top folder) of every person's account of the platform ("win32", "darwin", else Linux).
std::vector<UserLogDir> user_log_dirs(platform::Platform platform = {}, const UserLogDeps& deps = {});
// Homes of accounts with uid >= min_uid (not 65534, home not "" or "/"), without repeats; empty unless root.
std::vector<std::filesystem::path> posix_homes(unsigned long min_uid, const UserLogDeps& deps = {});
// Profile folders of the machine's people ("S-1-5-21-" keys, %VARIABLES% expanded); empty without a
// registry.
std::vector<std::filesystem::path> windows_profiles(const UserLogDeps& deps = {});

// Deletes the tray files of each pair and the folders left empty, from the top folder's descriptor so a
// folder swapped for a link is never followed.
void remove_user_logs(const std::vector<UserLogDir>& dirs, Log& log);

}  // namespace orvane::install::routine
