#include "orvane/install/routine/linux/installed.hpp"

#include <system_error>

#include "orvane/file_read.hpp"
#include "orvane/install/routine/linux/unit_file.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/plan_checks.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

std::optional<fs::path> unit_program_dir(const fs::path& unit) {
    auto settings = unit_file::read(unit);
    auto wd = settings ? unit_file::working_dir(*settings) : std::nullopt;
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
