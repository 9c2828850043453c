// Where the service step writes the unit when an administrator made orvane.service a link: an alias of
// another unit, or a file linked in with `systemctl link`. systemd reads the file at the end of the link
// and knows the unit by that file's name, so that is the file to write and the name to enable; a link
// left standing and a file of our own beside the unit it names would make two units of one program.
#include <sys/stat.h>

#include <exception>
#include <system_error>

#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/linux/installed.hpp"
#include "orvane/install/routine/linux/program_folder.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine {

std::optional<fs::path> LinuxBackend::_linked_unit_file(const fs::path& unit) {
    struct stat st {};
    if (::lstat(unit.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    return paths::resolve_path(unit);
}

LinuxBackend::UnitTarget LinuxBackend::_unit_target(const fs::path& unit) const {
    UnitTarget u{unit, std::string(UNIT), false};
    const auto file = _linked_unit_file(unit);
    if (!file) return u;
    u.file = *file;
    u.link = true;
    u.name = platform::utf8_text(file->filename());
    // The name systemd has the unit loaded under, where it runs: the alias's unit, or the linked file's.
    if (systemd_runs_()) {
        try {
            const auto shown = execute->run({"systemctl", "show", "-p", "Id", "--value", std::string(UNIT)});
            const std::string id = shown.out.substr(0, shown.out.find('\n'));
            if (shown.code == 0 && !id.empty()) u.name = id;
        } catch (const std::exception&) {}
    }
    return u;
}

std::optional<std::string> LinuxBackend::_unit_link_problem(const fs::path& unit, const fs::path& install) const {
    UnitTarget u;
    try {
        u = _unit_target(unit);
    } catch (const std::exception& e) {
        return t("installer.routine.unit_link_refused", {{"unit", unit.string()},
                                                         {"target", t("installer.routine.unit_link.unresolved")},
                                                         {"why", std::string(e.what())},
                                                         {"word", platform::shell_word(unit.string())}});
    }
    if (!u.link) return std::nullopt;
    auto refused = [&](const std::string& why) {
        return t("installer.routine.unit_link_refused", {{"unit", unit.string()},
                                                         {"target", u.file.string()},
                                                         {"why", why},
                                                         {"word", platform::shell_word(unit.string())}});
    };
    struct stat st {};
    if (::lstat(u.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return refused(t("installer.routine.unit_link.no_file"));
    // Root writes that file: it must be root's alone, and every folder on its way.
    if (st.st_uid != trust_.admin || (st.st_mode & 022) || untrusted_folder(u.file, trust_))
        return refused(t("installer.routine.unit_link.others_change"));
    const auto folder = unit_program_dir(u.file);
    if (!folder || !same_folder(*folder, install))
        return refused(t("installer.routine.unit_link.other_program", {{"install", install.string()}}));
    return std::nullopt;
}

}  // namespace orvane::install::routine
