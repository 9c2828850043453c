/*
 * Removes staging folders that earlier setup runs left in the temporary folder, and returns the
 * ones it removed. clean_system picks candidates by name and passes each through checks that can
 * only spare it: real directory, not in use by this run, owner, contents, and last whether a
 * running process has it open. Paths are compared after links are resolved, so two spellings of
 * one place match. A folder that fails a check stays, and the scan goes on to the next.
 */
#include "orvane/install/leftovers.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "orvane/install/installer_main/payload.hpp"

namespace orvane::install::leftovers {

namespace {

// Resolves links in the part of the path that exists; if that fails, the path is only tidied as
// text.
fs::path normal_real(const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return (ec ? p : out).lexically_normal();
}

bool same_or_inside(const fs::path& inner, const fs::path& outer) {
    std::string a = inner.string(), b = outer.string();
    if (a == b) return true;
    // The added slash keeps siblings apart: "/tmp/ab" is not inside "/tmp/a", while "/tmp/a/b" is.
    if (!b.empty() && b.back() != '/') b += '/';
    return a.rfind(b, 0) == 0;
}

// Names are collected before the caller acts on them, so removing entries does not disturb an open
// directory stream.
std::vector<std::string> list_names(const fs::path& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (struct dirent* ent = ::readdir(dir)) {
            std::string n = ent->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(dir);
    }
    return names;
}

// Collects what processes hold through their working folder, program, root and descriptors. Links
// that cannot be read, as when a process ends midway, are skipped.
std::vector<fs::path> proc_open_paths() {
    std::vector<fs::path> out;
    for (const auto& pid : list_names("/proc")) {
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        fs::path base = fs::path("/proc") / pid;
        std::error_code ec;
        for (const char* link : {"cwd", "exe", "root"}) {
            fs::path target = fs::read_symlink(base / link, ec);
            if (!ec) out.push_back(target);
        }
        for (const auto& fd : list_names(base / "fd")) {
            fs::path target = fs::read_symlink(base / "fd" / fd, ec);
            // Descriptors for pipes and sockets read as text like "pipe:[123]", not as a path, and
            // are dropped here.
            if (!ec && target.is_absolute()) out.push_back(target);
        }
    }
    return out;
}

std::vector<fs::path> default_scan_folders() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return {ec ? fs::path("/tmp") : tmp};
}

}  // namespace

// Needs the prefix plus exactly eight characters from a-z, 0-9 and underscore:
// "orvane-payload-ab12_xyz" passes, an upper-case letter or a ninth character does not.
bool is_staging_name(const std::string& name) {
    static const std::string prefix = "orvane-payload-";
    if (name.size() != prefix.size() + 8 || name.rfind(prefix, 0) != 0) return false;
    return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::vector<fs::path> clean_system(routine::Log& log, routine::Backend& backend, const std::vector<fs::path>& protect,
                                   const std::optional<std::vector<std::string>>& reference, const LeftoverDeps& deps) {
    (void)reference;  // only single-file unpack folders are judged by it, and this build makes none
    std::vector<fs::path> removed;
    if (backend.macos()) return removed;
    std::vector<fs::path> guarded;
    for (const auto& p : protect) guarded.push_back(normal_real(p));
    unsigned euid = deps.euid ? deps.euid() : static_cast<unsigned>(::geteuid());
    std::optional<std::vector<fs::path>> open;  // asked once, and only when a candidate is found

    for (const auto& root : deps.scan_folders ? deps.scan_folders() : default_scan_folders()) {
        for (const auto& name : list_names(root)) {
            if (!is_staging_name(name)) continue;
            fs::path folder = root / name;
            struct stat st {};
            // lstat does not follow links, so a link that bears a staging name is passed over.
            if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            fs::path real = normal_real(folder);
            // Tests whether a protected path lies in the candidate, not the reverse: protecting
            // "/tmp" itself does not spare the folders under it.
            if (std::any_of(guarded.begin(), guarded.end(),
                            [&](const fs::path& g) { return same_or_inside(g, real); })) {
                log.info("Leaving " + folder.string() + " in place: this setup run uses it");
                continue;
            }
            // Only folders owned by root or by the effective user go further.
            if (st.st_uid != 0 && st.st_uid != euid) {
                log.warn("Leaving " + folder.string() + " in place: it belongs to another account");
                continue;
            }
            auto names = list_names(folder);
            // An empty folder or one holding just "payload" qualifies; a single other entry keeps
            // it in place.
            if (!(names.empty() || (names.size() == 1 && names[0] == "payload"))) {
                log.warn("Leaving " + folder.string() + " in place: it holds files that are not the installer's");
                continue;
            }
            // Walking /proc is the costliest check, so it waits until a candidate has passed the
            // others.
            if (!open) open = deps.open_paths ? deps.open_paths() : proc_open_paths();
            if (std::any_of(open->begin(), open->end(), [&](const fs::path& p) { return same_or_inside(p, real); })) {
                log.info("Leaving " + folder.string() + " in place: a running program uses it");
                continue;
            }
            // Listed as removed only when remove_tree reports that nothing is left.
            if (installer_main::remove_tree(folder, &log)) {
                log.info("Removed the stale setup folder " + folder.string());
                removed.push_back(folder);
            }
        }
    }
    return removed;
}

}  // namespace orvane::install::leftovers
