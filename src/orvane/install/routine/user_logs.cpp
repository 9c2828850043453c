#include "orvane/install/routine/user_logs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/posix/unique_fd.hpp"
#include "orvane/posix/open.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

std::vector<PasswdEntry> real_passwd() {
    std::vector<PasswdEntry> out;
    ::setpwent();
    while (struct passwd* pw = ::getpwent()) {
        out.push_back(
            {pw->pw_name ? pw->pw_name : "", static_cast<unsigned long>(pw->pw_uid), pw->pw_dir ? pw->pw_dir : ""});
    }
    ::endpwent();
    return out;
}

// Replaces %NAME% by the variable's value; unknown names and a lone % stay as they are.
std::string expand_windows_env(const std::string& text, const UserLogDeps& deps) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = text.find('%', i);
        if (start == std::string::npos) break;
        std::size_t end = text.find('%', start + 1);
        if (end == std::string::npos) break;
        out.append(text, i, start - i);
        std::string name = text.substr(start + 1, end - start - 1);
        std::optional<std::string> value;
        if (!name.empty()) {
            if (deps.getenv) {
                value = deps.getenv(name);
            } else if (const char* v = std::getenv(name.c_str())) {
                value = v;
            }
        }
        if (value) {
            out += *value;
            i = end + 1;
        } else {
            out.append(text, start, end - start);
            i = end;
        }
    }
    out.append(text, i, std::string::npos);
    return out;
}

using Fd = orvane::posix::UniqueFd;

class OsError : public std::runtime_error {
public:
    OsError(int err, const fs::path& p)
        : std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + p.string() + "'") {}
};

bool passes_over(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Folders of the removal chain: the log folder, then its parents up to the top folder.
std::vector<fs::path> chain_of(const UserLogDir& pair) {
    fs::path log_dir = pair.log_dir.lexically_normal();
    fs::path top = pair.top.lexically_normal();
    std::vector<fs::path> chain{log_dir};
    fs::path rel = log_dir.lexically_relative(top);
    if (log_dir == top || rel.empty() || *rel.begin() == "..") return chain;
    for (fs::path p = log_dir.parent_path(); !p.empty(); p = p.parent_path()) {
        chain.push_back(p);
        if (p == top || p == p.parent_path()) break;
    }
    return chain;
}

void clean_pair(const UserLogDir& pair, Log& log) {
    const std::vector<fs::path> chain = chain_of(pair);
    const fs::path& log_dir = chain.front();
    // Descriptors from the folder above the chain down to the log folder; every chain folder is opened
    // without following a link, so a folder swapped for a link is never entered.
    std::vector<Fd> fds;
    fs::path base = chain.back().parent_path();
    fds.push_back(posix::open_folder_following(base.empty() ? fs::path(".") : base));
    if (fds.back().get() < 0) {
        if (passes_over(errno)) return;
        throw OsError(errno, base);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Fd fd = posix::open_folder_at(fds.back().get(), it->filename().c_str());
        if (!fd) {
            if (passes_over(errno)) return;
            throw OsError(errno, *it);
        }
        fds.push_back(std::move(fd));
    }
    const int log_fd = fds.back().get();
    int removed = 0;
    for (std::string_view name_view : USER_LOG_FILES) {
        std::string name(name_view);
        struct stat st {};
        if (::fstatat(log_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            throw OsError(errno, log_dir / name);
        }
        if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(log_fd, name.c_str(), 0) != 0) throw OsError(errno, log_dir / name);
        ++removed;
    }
    // Chain folder k (0 = the log folder) sits in the folder whose descriptor is fds[size - 2 - k].
    for (std::size_t k = 0; k < chain.size(); ++k) {
        int parent = fds[fds.size() - 2 - k].get();
        if (::unlinkat(parent, chain[k].filename().c_str(), AT_REMOVEDIR) != 0) break;
    }
    if (removed > 0) log.info("Removed the tray log in " + pair.log_dir.string() + ".");
}

}  // namespace

std::vector<fs::path> posix_homes(unsigned long min_uid, const UserLogDeps& deps) {
    std::optional<unsigned long> euid = deps.euid ? deps.euid() : std::optional<unsigned long>(::geteuid());
    if (!euid || *euid != 0) return {};
    std::vector<fs::path> homes;
    for (const auto& e : deps.passwd ? deps.passwd() : real_passwd()) {
        if (e.uid < min_uid || e.uid == 65534 || e.home.empty() || e.home == "/") continue;
        fs::path home(e.home);
        bool seen = false;
        for (const auto& h : homes) seen = seen || h == home;
        if (!seen) homes.push_back(home);
    }
    return homes;
}

std::vector<fs::path> windows_profiles(const UserLogDeps& deps) {
    if (!deps.profile_list) return {};  // no registry on this system
    std::optional<std::vector<ProfileKey>> keys = deps.profile_list();
    if (!keys) return {};
    std::vector<fs::path> out;
    for (const auto& key : *keys) {
        if (key.name.rfind("S-1-5-21-", 0) != 0 || !key.image_path) continue;
        out.emplace_back(expand_windows_env(*key.image_path, deps));
    }
    return out;
}

std::vector<UserLogDir> user_log_dirs(platform::Platform platform, const UserLogDeps& deps) {
    std::vector<UserLogDir> out;
    if (platform.is_windows()) {
        for (const auto& h : windows_profiles(deps)) {
            fs::path top = h / "AppData" / "Local" / "Orvane";
            out.push_back({top / "Logs", top});
        }
    } else if (platform.is_macos()) {
        for (const auto& h : posix_homes(501, deps)) {
            fs::path dir = h / "Library" / "Logs" / "Orvane";
            out.push_back({dir, dir});
        }
    } else {
        for (const auto& h : posix_homes(1000, deps)) {
            fs::path top = h / ".local" / "state" / "Orvane";
            out.push_back({top / "log", top});
        }
    }
    return out;
}

void remove_user_logs(const std::vector<UserLogDir>& dirs, Log& log) {
    for (const auto& pair : dirs) {
        try {
            clean_pair(pair, log);
        } catch (const OsError& e) {
            log.warn("could not remove the tray log in " + pair.log_dir.string() + ": " + e.what());
        }
    }
}

}  // namespace orvane::install::routine
