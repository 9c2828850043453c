#include "orvane/install/routine/folder_checks.hpp"

#if !defined(_WIN32)
#include <dirent.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <vector>

#include "orvane/file_read.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/linux/program_folder_names.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

enum class Kind { absent, folder, other };

// A folder (or a path in it) that could not be read: the check refuses, naming it.
struct Unreadable {
    fs::path path;
    std::error_code error;
};

#if defined(_WIN32)

// Follows links; a missing path is absent.
Kind kind_of(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (st.type() == fs::file_type::not_found) return Kind::absent;
    if (ec) throw Unreadable{p, ec};
    return fs::is_directory(st) ? Kind::folder : Kind::other;
}

std::vector<std::string> entries(const fs::path& p) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(p, ec);
    // The root of an empty drive has no entries at all, not even "." and "..", and its listing fails with
    // "file not found": a folder that stands and lists nothing is empty.
    if (ec == std::errc::no_such_file_or_directory && kind_of(p) == Kind::folder) return names;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::u8string n = it->path().filename().u8string();
        names.emplace_back(n.begin(), n.end());
    }
    if (ec) throw Unreadable{p, ec};
    return names;
}

// Follows links; a missing path is no regular file, any other failed query reaches the caller.
bool regular(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (st.type() == fs::file_type::not_found) return false;
    if (ec) throw Unreadable{p, ec};
    return fs::is_regular_file(st);
}

#else

// Follows links; a missing path or one through something that is not a folder is absent.
Kind kind_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Kind::absent;
        throw Unreadable{p, std::error_code(errno, std::generic_category())};
    }
    return S_ISDIR(st.st_mode) ? Kind::folder : Kind::other;
}

std::vector<std::string> entries(const fs::path& p) {
    DIR* dir = ::opendir(p.c_str());
    if (!dir) throw Unreadable{p, std::error_code(errno, std::generic_category())};
    std::vector<std::string> names;
    while (struct dirent* ent = ::readdir(dir)) {
        std::string n = ent->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dir);
    return names;
}

// Follows links; a missing path is no regular file, any other failed query reaches the caller.
bool regular(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
        throw Unreadable{p, std::error_code(errno, std::generic_category())};
    }
    return S_ISREG(st.st_mode);
}

#endif  // _WIN32

bool inside(const fs::path& p, const fs::path& install) {
    auto a = p.begin(), b = install.begin();
    for (; b != install.end(); ++a, ++b) {
        if (b->empty() && std::next(b) == install.end()) break;  // a trailing separator
        if (a == p.end() || *a != *b) return false;
    }
    return true;
}

}  // namespace

bool has_installer_header(const std::string& text) { return text.rfind("# Written by the Orvane installer", 0) == 0; }

const std::vector<std::string>& own_program_entries(platform::Platform platform) {
    // The Linux backend's program folder: a fresh install killed halfway leaves some of what it puts there
    // and no manifest yet.
    static const std::vector<std::string> linux_names = [] {
        std::vector<std::string> names = {"uninstall"};
        for (auto& name : linux_program_entries()) names.push_back(std::move(name));
        return names;
    }();
    static const std::vector<std::string> others = {"uninstall"};
    return platform.is_windows() || platform.is_macos() ? others : linux_names;
}

namespace {

std::optional<std::string> first_folder_problem(const fs::path& install, const fs::path& data,
                                                platform::Platform platform, std::string& reading) {
    std::string what_program = t("installer.folders.what_program");
    std::string what_data = t("installer.folders.what_data");
    reading = what_program;
    Kind install_kind = kind_of(install);
    bool leftover = false;
    if (install_kind == Kind::folder) {
        const auto names = entries(install);
        const auto& own = own_program_entries(platform);
        leftover = !names.empty() && std::all_of(names.begin(), names.end(), [&](const std::string& n) {
            return std::find(own.begin(), own.end(), n) != own.end();
        });
    }
    bool install_ours = read_manifest(install).has_value() || leftover;

    reading = what_data;
    // An earlier install's data folder: the install's manifest names it, or, kept by an uninstall, it holds
    // its configuration (edited or not) or the records this installer writes.
    Kind data_kind = kind_of(data);
    bool data_ours = false;
    if (data_kind == Kind::folder) {
        if (auto m = read_manifest(install)) {
            auto it = m->find("data_dir");
            data_ours = it != m->end() && it->is_string() &&
                        platform::utf8_path(it->get<std::string>()).lexically_normal() == data.lexically_normal();
        }
        data_ours = data_ours || regular(data / "config.toml") || regular(data / "eula.json") ||
                    regular(data / "telemetry" / "consent.json");
    }

    struct Check {
        const fs::path& path;
        Kind kind;
        bool ours;
        const std::string& what;
    } checks[] = {{install, install_kind, install_ours, what_program}, {data, data_kind, data_ours, what_data}};
    for (const auto& c : checks) {
        reading = c.what;
        if (c.kind == Kind::other) return t("installer.routine.folder_is_file", {{"what", c.what}, {"path", c.path}});
        if (!c.ours && c.kind == Kind::folder && !entries(c.path).empty())
            return t("installer.routine.folder_not_empty", {{"what", c.what}, {"path", c.path}});
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> folder_problem(const fs::path& install, const fs::path& data, platform::Platform platform) {
    std::string reading;  // which folder is being read, for the refusal
    try {
        return first_folder_problem(install, data, platform, reading);
    } catch (const Unreadable& e) {
        return t("installer.routine.folder_unreadable",
                 {{"what", reading}, {"path", e.path}, {"error", e.error.message()}});
    }
}

namespace {

bool given(const fs::path& p) { return !p.empty() && p != "."; }

}  // namespace

std::optional<std::string> dev_install_problem(const std::optional<fs::path>& working_dir, const fs::path& program,
                                               const fs::path& install) {
    const fs::path wd = working_dir.value_or(fs::path());
    if ((given(wd) && inside(wd, install)) || (given(program) && inside(program, install))) return std::nullopt;
    bool checkout = program.filename() == "run.sh" || (given(wd) && regular(wd / "run.sh"));
    if (!checkout) return std::nullopt;
    fs::path where = given(wd) ? wd : program.parent_path();
    return t("installer.routine.dev_install", {{"where", where}});
}

}  // namespace orvane::install::routine
