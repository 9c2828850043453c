#include "orvane/install/routine/linux/installed.hpp"

#include <system_error>

#include "orvane/file_read.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/plan_checks.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

// The WorkingDirectory= value of the unit's [Service] section, as systemd reads it: a leading "-" only
// marks the folder as optional, and "%%" is one "%".
std::optional<fs::path> working_dir(const fs::path& unit) {
    auto raw = file_read::read_regular(unit, file_read::RECORD_LIMIT, nullptr, true);
    if (!raw) return std::nullopt;
    bool service = false;
    std::optional<std::string> value;
    for (const auto& line : text_forms::splitlines(text_forms::decode_utf8_replace(*raw))) {
        const std::string s = text_forms::strip(line);
        if (s.empty() || s.front() == '#' || s.front() == ';') continue;
        if (s.front() == '[') {
            service = s == "[Service]";
            continue;
        }
        const auto eq = s.find('=');
        if (!service || eq == std::string::npos || text_forms::strip(s.substr(0, eq)) != "WorkingDirectory") continue;
        value = text_forms::strip(s.substr(eq + 1));  // the last one wins, as in systemd
    }
    if (!value) return std::nullopt;
    std::string v = *value;
    if (!v.empty() && v.front() == '-') v.erase(0, 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        out += v[i];
        if (v[i] == '%' && i + 1 < v.size() && v[i + 1] == '%') ++i;
    }
    if (out.empty() || out.front() != '/') return std::nullopt;
    return fs::path(out).lexically_normal();
}

}  // namespace

std::optional<fs::path> unit_program_dir(const fs::path& unit) {
    auto wd = working_dir(unit);
    if (!wd) return std::nullopt;
    fs::path app = *wd;
    if (!app.has_filename()) app = app.parent_path();  // a trailing separator
    if (app.filename() != "app" || app.parent_path() == app) return std::nullopt;
    return app.parent_path();
}

std::optional<Folders> unit_install(const fs::path& unit, const fs::path& default_data) {
    auto install = unit_program_dir(unit);
    if (!install) return std::nullopt;
    auto manifest = read_manifest(*install);
    if (!manifest) return std::nullopt;
    auto data = recorded_data_dir(manifest);
    return Folders{*install, data ? fs::path(*data) : default_data};
}

bool same_folder(const fs::path& a, const fs::path& b) {
    try {
        return paths::resolve_path(a) == paths::resolve_path(b);
    } catch (const std::exception&) {
        return a.lexically_normal() == b.lexically_normal();
    }
}

std::optional<std::string> installed_elsewhere_problem(const fs::path& unit, const fs::path& install,
                                                       const fs::path& default_data) {
    auto other = unit_install(unit, default_data);
    if (!other || same_folder(other->install_dir, install)) return std::nullopt;
    const std::string where = other->install_dir.string();
    return t("installer.routine.installed_elsewhere",
             {{"where", where}, {"path", install.string()}, {"folder", platform::shell_word(where)}});
}

}  // namespace orvane::install::routine
