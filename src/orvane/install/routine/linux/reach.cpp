/*
 * Works out from owner, group and mode bits whether the service account can enter the folders on
 * the way to the program and data folders, and words the refusal when it cannot. reach_problem
 * gathers the account's ids through service_account, then has blocking_folder walk each resolved
 * path from the root down and put the folders it meets to may_search. The system is asked through
 * ReachDeps, whose empty members fall back to the lookups in the anonymous namespace. A status
 * that cannot be read ends a walk without a blocker, so a refusal rests on bits that were read.
 */
#include "orvane/install/routine/linux/reach.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "orvane/install/routine/constants.hpp"
#include "orvane/paths.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

std::optional<FolderStat> system_stat(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        // ENOTDIR means a part above is no folder, so nothing can be at the path; other errors,
        // EACCES among them, leave that open and throw.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), p.string());
    }
    return FolderStat{st.st_uid, st.st_gid, st.st_mode};
}

std::optional<AccountIds> system_account(const std::string& name) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    AccountIds ids{pw.pw_uid, {}};
    // When the array is too small, getgrouplist fails and puts the needed count into n: with 70
    // groups the first call sets n to 70 and the second fits.
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    while (::getgrouplist(name.c_str(), pw.pw_gid, groups.data(), &n) < 0) groups.resize(static_cast<std::size_t>(n));
    groups.resize(static_cast<std::size_t>(n));
    ids.groups = groups;
    if (std::find(ids.groups.begin(), ids.groups.end(), pw.pw_gid) == ids.groups.end()) ids.groups.push_back(pw.pw_gid);
    return ids;
}

std::optional<gid_t> system_group(const std::string& name) {
    std::vector<char> buf(16384);
    struct group gr {};
    struct group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    return gr.gr_gid;
}

}  // namespace

AccountIds service_account(const ReachDeps& deps) {
    const auto account = deps.account ? deps.account : decltype(deps.account)(system_account);
    const auto group = deps.group ? deps.group : decltype(deps.group)(system_group);
    // The service runs with the unit's group too, whether the account is in it or not made yet.
    auto with_unit_group = [&](AccountIds ids) {
        if (auto gid = group(std::string(UNIT_GROUP)))
            if (std::find(ids.groups.begin(), ids.groups.end(), *gid) == ids.groups.end()) ids.groups.push_back(*gid);
        return ids;
    };
    if (auto ids = account(std::string(SERVICE_USER))) return with_unit_group(*ids);
    // With uid left empty, may_search cannot take the owner's bits, as fits an account that owns
    // nothing yet.
    AccountIds ids;
    if (auto gid = group(std::string(GROUP))) ids.groups.push_back(*gid);
    return with_unit_group(std::move(ids));
}

bool may_search(const FolderStat& st, const AccountIds& who) {
    // The first class that matches decides alone, as in the kernel: on a folder of mode 0705 a
    // member of its group is refused, though the others may enter.
    if (who.uid && *who.uid == st.uid) return (st.mode & S_IXUSR) != 0;
    if (std::find(who.groups.begin(), who.groups.end(), st.gid) != who.groups.end()) return (st.mode & S_IXGRP) != 0;
    return (st.mode & S_IXOTH) != 0;
}

std::optional<fs::path> blocking_folder(const fs::path& path, const AccountIds& who, bool with_self,
                                        const ReachDeps& deps) {
    const auto stat = deps.stat ? deps.stat : decltype(deps.stat)(system_stat);
    const fs::path target = (deps.resolve ? deps.resolve(path) : paths::resolve_path(path)).lexically_normal();
    fs::path prefix;
    for (auto it = target.begin(); it != target.end(); ++it) {
        if (it->empty()) continue;  // a trailing separator
        prefix /= *it;
        if (prefix == target && !with_self) break;
        std::optional<FolderStat> st;
        try {
            st = stat(prefix);
        } catch (const std::system_error&) {
            return std::nullopt;
        }
        if (!st || !S_ISDIR(st->mode)) return std::nullopt;
        // For /home/u/app with /home/u at 0700 and owned by another account, / and /home at 0755
        // pass and /home/u is the answer.
        if (!may_search(*st, who)) return prefix;
    }
    return std::nullopt;
}

std::optional<std::string> reach_problem(const fs::path& install, const fs::path& data, const ReachDeps& deps) {
    const AccountIds who = service_account(deps);
    struct Folder {
        const fs::path& path;
        bool with_self;  // the data folder itself is made the account's own by the install
        const char* what;
    } folders[] = {{install, true, "installer.folders.what_program"}, {data, false, "installer.folders.what_data"}};
    for (const auto& f : folders) {
        if (auto blocker = blocking_folder(f.path, who, f.with_self, deps))
            return t("installer.routine.folder_unreachable", {{"what", t(f.what)},
                                                              {"path", f.path.string()},
                                                              {"blocker", blocker->string()},
                                                              {"user", std::string(SERVICE_USER)}});
    }
    return std::nullopt;
}

}  // namespace orvane::install::routine
