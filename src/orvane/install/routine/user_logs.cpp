/*
 * Finds the tray log folder of each person's account, deletes the known log files in it and then
 * the folders this leaves empty. user_log_dirs picks posix_homes or windows_profiles by platform
 * and turns each home into a pair of log folder and top folder, without changing anything on disk.
 * remove_user_logs hands each pair to clean_pair, which has a Windows and a POSIX form and works
 * along the folder chain built by chain_of. The account sources come through UserLogDeps, so the
 * pairs can be worked out from supplied lists instead of the real system.
 */
#include "orvane/install/routine/user_logs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/platform/utf8.hpp"

#if defined(_WIN32)
#include "orvane/platform/files.hpp"
#include "orvane/platform/winapi.hpp"
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane/posix/open.hpp"
#include "orvane/posix/unique_fd.hpp"
#endif

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)

// No password database on Windows.
std::vector<PasswdEntry> real_passwd() { return {}; }

// The machine's profile list, each key with its profile folder as the registry holds it.
std::optional<std::vector<ProfileKey>> registry_profiles() {
    using platform::RegistryRoot;
    using platform::RegistryValue;
    static const std::string KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
    try {
        auto api = platform::system_winapi();
        const auto names = api->registry_subkeys(RegistryRoot::local_machine, KEY);
        if (!names) return std::nullopt;
        std::vector<ProfileKey> out;
        for (const auto& name : *names) {
            ProfileKey key{name, std::nullopt};
            try {
                // A key whose path cannot be read stays in the list without one, and
                // windows_profiles passes over it, so one bad profile does not cost the others.
                const auto v = api->registry_value(RegistryRoot::local_machine, KEY + "\\" + name, "ProfileImagePath");
                if (v && (v->kind == RegistryValue::Kind::string || v->kind == RegistryValue::Kind::expand_string))
                    key.image_path = v->text;
            } catch (const std::exception&) {}
            out.push_back(std::move(key));
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

#else

std::vector<PasswdEntry> real_passwd() {
    std::vector<PasswdEntry> out;
    ::setpwent();
    while (struct passwd* pw = ::getpwent()) {
        // The strings are copied at once, because getpwent may reuse its storage on the next call.
        out.push_back(
            {pw->pw_name ? pw->pw_name : "", static_cast<unsigned long>(pw->pw_uid), pw->pw_dir ? pw->pw_dir : ""});
    }
    ::endpwent();
    return out;
}

#endif  // _WIN32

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
            value = deps.getenv ? deps.getenv(name) : platform::environment_variable(name);
        }
        if (value) {
            // The scan goes on behind the closing %, so a % inside the inserted value is not
            // expanded again.
            out += *value;
            i = end + 1;
        } else {
            // The second % is not copied yet, since it may open the next name: with only B set, to
            // 1, "%A%B%" gives "%A1".
            out.append(text, start, end - start);
            i = end;
        }
    }
    out.append(text, i, std::string::npos);
    return out;
}

// Derives from std::runtime_error, not std::system_error, so remove_user_logs needs a handler of
// its own for it.
class OsError : public std::runtime_error {
public:
    OsError(int err, const fs::path& p)
        : std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" +
                             platform::utf8_text(p) + "'") {}
};

// Folders of the removal chain: the log folder, then its parents up to the top folder.
std::vector<fs::path> chain_of(const UserLogDir& pair) {
    fs::path log_dir = pair.log_dir.lexically_normal();
    fs::path top = pair.top.lexically_normal();
    std::vector<fs::path> chain{log_dir};
    fs::path rel = log_dir.lexically_relative(top);
    // When the top folder is the log folder itself, or does not contain it, the chain is the log
    // folder alone, so no unrelated parent is removed.
    if (log_dir == top || rel.empty() || *rel.begin() == "..") return chain;
    // For the log folder /home/ann/.local/state/Orvane/log with the top folder Orvane the chain is
    // log, then Orvane; state stays out of it.
    for (fs::path p = log_dir.parent_path(); !p.empty(); p = p.parent_path()) {
        chain.push_back(p);
        // The root is its own parent, so without the second test the walk could not end there.
        if (p == top || p == p.parent_path()) break;
    }
    return chain;
}

#if defined(_WIN32)

void clean_pair(const UserLogDir& pair, Log& log) {
    using platform::EntryKind;
    const std::vector<fs::path> chain = chain_of(pair);
    const fs::path& log_dir = chain.front();
    // Each chain folder, from the top down, must be a real folder: a link or junction is never entered.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (platform::entry_kind(*it) != EntryKind::folder) return;
    int removed = 0;
    for (std::string_view name_view : USER_LOG_FILES) {
        const fs::path p = log_dir / platform::utf8_path(name_view);
        const EntryKind kind = platform::entry_kind(p);
        // A missing entry is normal, and a folder that bears the name of a log file is left alone.
        if (kind != EntryKind::file && kind != EntryKind::link) continue;
        // A link goes as itself.
        if (!platform::remove_tree(p)) throw OsError(EACCES, p);
        ++removed;
    }
    // Goes upward from the log folder. fs::remove refuses a folder that still holds something, and
    // the loop ends there, as its parents cannot be empty either. The kind is checked again
    // because fs::remove would also delete a file or a link.
    for (const auto& dir : chain) {
        std::error_code ec;
        if (platform::entry_kind(dir) != EntryKind::folder || !fs::remove(dir, ec)) break;
    }
    if (removed > 0) log.info("Removed the tray log in " + platform::utf8_text(pair.log_dir) + ".");
}

#else

using Fd = orvane::posix::UniqueFd;

// The path is missing, is no folder, or is a link that was not followed: there is nothing to
// clean, so clean_pair returns quietly. Other errors are thrown and become a warning.
bool passes_over(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

void clean_pair(const UserLogDir& pair, Log& log) {
    const std::vector<fs::path> chain = chain_of(pair);
    const fs::path& log_dir = chain.front();
    // Descriptors from the folder above the chain down to the log folder; every chain folder is opened
    // without following a link, so a folder swapped for a link is never entered.
    std::vector<Fd> fds;
    // Only this folder, the one above the top folder, is opened with links followed. Its path is
    // empty when the top folder is a bare relative name, and the working directory stands in.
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
    // For n chain folders fds now holds n + 1 descriptors, the log folder's last. They stay open
    // to the end, because the removals below go through them and not through paths.
    const int log_fd = fds.back().get();
    int removed = 0;
    for (std::string_view name_view : USER_LOG_FILES) {
        std::string name(name_view);
        struct stat st {};
        if (::fstatat(log_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            throw OsError(errno, log_dir / name);
        }
        // A link counts as a log file here: unlinkat removes the link itself and leaves its target
        // alone.
        if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(log_fd, name.c_str(), 0) != 0) throw OsError(errno, log_dir / name);
        ++removed;
    }
    // Chain folder k (0 = the log folder) sits in the folder whose descriptor is fds[size - 2 - k].
    for (std::size_t k = 0; k < chain.size(); ++k) {
        // With the chain log, Orvane there are three descriptors: k = 0 removes log through
        // fds[1], the Orvane folder, and k = 1 removes Orvane through fds[0], its parent.
        int parent = fds[fds.size() - 2 - k].get();
        // AT_REMOVEDIR fails on a folder that still has entries; it then stays, with its parents,
        // and no warning is given.
        if (::unlinkat(parent, chain[k].filename().c_str(), AT_REMOVEDIR) != 0) break;
    }
    // Only deleted files count, so a run that merely removed empty folders logs nothing.
    if (removed > 0) log.info("Removed the tray log in " + platform::utf8_text(pair.log_dir) + ".");
}

#endif  // _WIN32

}  // namespace

std::vector<fs::path> posix_homes(unsigned long min_uid, const UserLogDeps& deps) {
#if defined(_WIN32)
    const std::optional<unsigned long> euid = deps.euid ? deps.euid() : std::nullopt;
#else
    std::optional<unsigned long> euid = deps.euid ? deps.euid() : std::optional<unsigned long>(::geteuid());
#endif
    // A supplied euid that returns none counts as not being root.
    if (!euid || *euid != 0) return {};
    std::vector<fs::path> homes;
    for (const auto& e : deps.passwd ? deps.passwd() : real_passwd()) {
        if (e.uid < min_uid || e.uid == 65534 || e.home.empty() || e.home == "/") continue;
        fs::path home = platform::utf8_path(e.home);
        // Accounts may share a home. The first mention keeps its place, so the result follows the
        // order of the password database.
        bool seen = false;
        for (const auto& h : homes) seen = seen || h == home;
        if (!seen) homes.push_back(home);
    }
    return homes;
}

std::vector<fs::path> windows_profiles(const UserLogDeps& deps) {
#if defined(_WIN32)
    std::optional<std::vector<ProfileKey>> keys = deps.profile_list ? deps.profile_list() : registry_profiles();
#else
    if (!deps.profile_list) return {};  // no registry on this system
    std::optional<std::vector<ProfileKey>> keys = deps.profile_list();
#endif
    if (!keys) return {};
    std::vector<fs::path> out;
    for (const auto& key : *keys) {
        // The prefix keeps the accounts of this machine or a domain; built-in ones such as
        // S-1-5-18 (SYSTEM) fall out.
        if (key.name.rfind("S-1-5-21-", 0) != 0 || !key.image_path) continue;
        out.push_back(platform::utf8_path(expand_windows_env(*key.image_path, deps)));
    }
    return out;
}

std::vector<UserLogDir> user_log_dirs(platform::Platform platform, const UserLogDeps& deps) {
    std::vector<UserLogDir> out;
    if (platform.is_windows()) {
        for (const auto& h : windows_profiles(deps)) {
            // Logs is deleted first, then Orvane if that leaves it empty; Local is never a
            // candidate.
            fs::path top = h / "AppData" / "Local" / "Orvane";
            out.push_back({top / "Logs", top});
        }
    } else if (platform.is_macos()) {
        for (const auto& h : posix_homes(501, deps)) {
            // Both members name the same folder, so the chain has one entry and the shared
            // Library/Logs stays.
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
        // The try stands inside the loop, so a pair that fails with one of these errors does not
        // keep the next ones from being cleaned.
        try {
            clean_pair(pair, log);
        } catch (const OsError& e) {
            log.warn("could not remove the tray log in " + platform::utf8_text(pair.log_dir) + ": " + e.what());
        } catch (const std::system_error& e) {
            // std::filesystem::filesystem_error derives from std::system_error and ends up here
            // too.
            log.warn("could not remove the tray log in " + platform::utf8_text(pair.log_dir) + ": " + e.what());
        }
    }
}

}  // namespace orvane::install::routine
