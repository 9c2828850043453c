#pragma once
// Whether the service account can reach the program and data folders. The service runs as its own
// account, not as root: a folder it cannot search on the way (a home folder of mode 0700, /root) makes the
// service fail at every start while the install itself went through.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::install::routine {

#if defined(_WIN32)
// Windows has no POSIX ids; its build sees these declarations only through the Linux backend's options.
using uid_t = unsigned;
using gid_t = unsigned;
#endif

// Who a folder's permission bits are checked for: the account's user id (none while the account does not
// exist, so no folder is its own) and every group it is in.
struct AccountIds {
    std::optional<uid_t> uid;
    std::vector<gid_t> groups;
};

// The owner and mode of an existing folder.
struct FolderStat {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;  // with the type bits
};

// What the check asks of the system; every empty member means the real facility.
struct ReachDeps {
    // The status of a path, following links: none when nothing is there. Throws std::system_error when it
    // cannot be told (a folder above it the installer itself may not search).
    std::function<std::optional<FolderStat>(const std::filesystem::path&)> stat;
    // An account's user id, primary group and groups, none when there is no such account.
    std::function<std::optional<AccountIds>(const std::string& name)> account;
    // A group's id, none when there is no such group.
    std::function<std::optional<gid_t>(const std::string& name)> group;
    // The path as the system resolves it (links followed, a missing tail kept).
    std::function<std::filesystem::path(const std::filesystem::path&)> resolve;
};

// The ids the service runs with, its account as it is or as the install will make it: an account that does
// not exist yet has only its own group (when that group exists already); either way the unit adds its
// UNIT_GROUP (when it exists).
AccountIds service_account(const ReachDeps& deps = {});

// Whether the account may search (enter) a folder of that owner and mode: the owner's bits when it is the
// owner, else the group's when it is in the folder's group, else the others'.
bool may_search(const FolderStat& st, const AccountIds& who);

// The first existing folder from the root down to `path` (itself too when `with_self`) that the account
// cannot search; none when it reaches `path`, or when a status cannot be read (nothing is claimed then).
std::optional<std::filesystem::path> blocking_folder(const std::filesystem::path& path, const AccountIds& who,
                                                     bool with_self, const ReachDeps& deps = {});

// The refusal of program and data folders the service account cannot reach
// ("installer.routine.folder_unreachable"), naming the folder that blocks it; none when it reaches both.
std::optional<std::string> reach_problem(const std::filesystem::path& install, const std::filesystem::path& data,
                                         const ReachDeps& deps = {});

}  // namespace orvane::install::routine
