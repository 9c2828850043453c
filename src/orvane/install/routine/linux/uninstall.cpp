// The Linux uninstall plan: the service, the system files and menu entries, the program folder, and the
// data with the accounts, or a note on how to remove them by hand.
#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane/errors.hpp"
#include "orvane/file_read.hpp"
#include "orvane/install/routine/folder_checks.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/linux/folder_traces.hpp"
#include "orvane/install/routine/linux/installed.hpp"
#include "orvane/install/routine/linux/program_folder.hpp"
#include "orvane/install/routine/linux/plan.hpp"
#include "orvane/install/routine/linux/update_units.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/plan_checks.hpp"
#include "orvane/install/routine/user_logs.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine {

namespace {

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Deletes a file (a link itself, never its target); a missing one is no error.
void remove_file(const fs::path& p) { fs::remove(p); }

// Removes a whole tree without following links or crossing into other file systems; what cannot be
// removed is an error of the step.
void remove_tree(const fs::path& p) {
    if (!present(p)) return;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(p, ec))) {
        fs::remove(p);
        return;
    }
    rollback::remove_tree_quietly(p);
    if (present(p))
        throw fs::filesystem_error("cannot remove the folder", p, std::make_error_code(std::errc::directory_not_empty));
}

// The record of the folders made above it goes with the program folder, when nothing else holds the folder:
// while something does, its parents are not empty either, and a later uninstall still finds the record.
void remove_made_record(const fs::path& install) {
    std::error_code ec;
    for (fs::directory_iterator it(install, ec), end; it != end; it.increment(ec)) {
        if (ec) return;
        if (it->path().filename() != std::string(MADE_FOLDERS_RECORD)) return;
    }
    if (ec) return;
    remove_file(install / std::string(MADE_FOLDERS_RECORD));
}

}  // namespace

std::optional<std::string> LinuxBackend::_data_removal_problem(const fs::path& install, const fs::path& data) {
    const fs::path target = paths::resolve_path(data);
    if (_never_data_folder(target)) return t("installer.routine.remove_data_unsafe", {{"path", data}});

    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) return std::nullopt;  // nothing there to delete
    bool ours = false;
    if (auto m = read_manifest(install)) {
        auto it = m->find("data_dir");
        ours = it != m->end() && it->is_string() && !it->get<std::string>().empty() &&
               paths::resolve_path(fs::path(it->get<std::string>())) == target;
    }
    if (!ours) {
        auto text = file_read::read_regular(target / "config.toml", file_read::RECORD_LIMIT);
        ours = text && has_installer_header(*text);
    }
    if (!ours) return t("installer.routine.remove_data_unproven", {{"path", data}});
    return std::nullopt;
}

bool LinuxBackend::_uninstall_finds(const fs::path& install, const fs::path& data, bool remove_data) {
    // The kept installer counts while it is the one an install left: root's own file, not a link and
    // written by nobody else, so that a downloaded copy in someone's folder never makes that an install.
    auto kept_installer = [&install] {
        struct stat st {};
        const fs::path copy = install / std::string(INSTALLER_NAME);
        return ::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
               (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    // A --remove-data run stopped once the data was gone but before the account leaves only the account,
    // whose home is that data folder: a run again with the same folder takes it. An account kept with its
    // data (a kept-data uninstall) still has its home, and is no install.
    auto account_left = [this, &data] {
        if (present(data)) return false;
        const auto home = _service_home();
        return home && paths::resolve_path(*home) == paths::resolve_path(data);
    };
    // One stopped after the account went (userdel keeps a group that has other members) leaves only the
    // operators group with the people in it: a run again takes it rather than send them looking for data
    // that went.
    auto group_left = [this, &data] {
        return !present(data) && cmd.try_run({"id", "-u", std::string(SERVICE_USER)}) != 0 &&
               cmd.try_run({"getent", "group", std::string(GROUP)}) == 0;
    };
    return read_manifest(install) || present(install / "app") || kept_installer() ||
           present(install / std::string(ICON_FOLDERS_RECORD)) || present(install / std::string(MADE_FOLDERS_RECORD)) ||
           _system_files_name(install) ||
           (remove_data && (present(paths::resolve_path(data)) || account_left() || group_left()));
}

void LinuxBackend::_remove_program_files(const fs::path& install, bool full) {
    // The wrapper and the kept installer it runs go last, so that a run stopped before them can be run
    // again as "orvane uninstall"; the kept installer also stays while another system file that runs it
    // from this folder is left (a menu entry).
    auto last_files = [this, &install, full] {
        // Left behind by another install (not `full`), the updater's units are that install's to remove.
        if (full && _system_files_name(install, false)) return;
        // The wrapper goes when it runs this folder; the full uninstall also takes one that names none.
        const auto named = _wrapper_folder();
        if (named ? same_folder(*named, install) : full) remove_file(bin_dir / "orvane");
        remove_file(install / std::string(INSTALLER_NAME));
    };
    if (!read_manifest(install) && !present(install / "app")) {
        // A run again after an earlier one took the app: what it kept goes, and the folder only when
        // nothing else is in it.
        last_files();
        remove_file(install / copying_name("app"));
        remove_made_record(install);
        ::rmdir(install.c_str());
        return;
    }
    for (const std::string& name : linux_program_files()) remove_tree(install / name);
    remove_file(install / std::string(MANIFEST));
    last_files();
    remove_made_record(install);
    if (::rmdir(install.c_str()) != 0 && errno != ENOENT)
        log().info("Left " + install.string() + ": it still holds other files.");
}

MadeFolders LinuxBackend::_made_folders(const fs::path& install, const fs::path& data) const {
    // A folder on the way that another user could change could hold a record of theirs.
    if (untrusted_folder(install, trust_)) return {};
    return read_made_folders(install, data, trust_.admin);
}

std::vector<AddedMembership> LinuxBackend::_added_memberships(const fs::path& install) const {
    if (untrusted_folder(install, trust_)) return {};
    return read_added_memberships(install, trust_.admin);
}

void LinuxBackend::_remove_made_folders(const std::vector<MadeFolder>& folders) const {
    for (const auto& folder : remove_made_folders(folders, trust_.admin))
        log().info("Removed " + folder.string() + ".");
}

// What the uninstall steps of one run share.
struct linux_plan::UninstallRun {
    fs::path install, data, unit;
    MadeFolders made;                     // read before the program folder, which holds their record, goes
    std::vector<AddedMembership> joined;  // the same
};

PlanStep linux_plan::remove_service(LinuxBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, unit = r.unit] {
        const fs::path path_unit = b.unit_dir / std::string(update_helper::PATH_UNIT);
        if (present(path_unit)) {
            b.cmd.try_run({"systemctl", "disable", "--now", update_helper::PATH_UNIT});
            b._remove_unit_links(path_unit);  // the unit file stays while one is left
            remove_file(path_unit);
        }
        if (present(unit)) {
            b.cmd.try_run({"systemctl", "stop", UNIT});
            b.cmd.try_run({"systemctl", "disable", UNIT});
            b._remove_unit_links(unit);
            remove_file(unit);
            b.cmd.try_run({"systemctl", "daemon-reload"});
        }
    });
}

PlanStep linux_plan::remove_menu(LinuxBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, install = r.install] {
        std::vector<fs::path> files = {b.polkit_dir / std::string(POLKIT_FILE),
                                       b.autostart_dir / "orvane-tray.desktop",
                                       b.applications_dir / "orvane.desktop",
                                       b.unit_dir / std::string(update_helper::UNIT),
                                       b.polkit_dir / std::string(update_helper::OLD_POLKIT_FILE),
                                       b.applications_dir / "orvane-uninstall.desktop"};
        for (auto& p : b._icon_paths()) files.push_back(p);
        for (const auto& p : files) remove_file(p);
        // The record goes with the folders it names; while this step has not got that far it stays, so
        // a run again still finds them.
        b._remove_icon_folders(install);
        remove_file(install / std::string(ICON_FOLDERS_RECORD));
        const fs::path rule = b.udev_rule_path();
        if (present(rule)) {
            remove_file(rule);
            b.cmd.try_run({"udevadm", "control", "--reload-rules"});
        }
        b.cmd.try_run({"gtk-update-icon-cache", "-f", "-t", b.icons_dir.string()});
    });
}

PlanStep linux_plan::remove_app(LinuxBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, install = r.install, made = r.made.program] {
        b._remove_program_files(install, true);
        b._remove_made_folders(made);
    });
}

PlanStep linux_plan::remove_data(LinuxBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, data = r.data, made = r.made.data, joined = r.joined] {
        // The groups the install added people to go back to what they were, while those people are in them.
        for (const auto& m : joined) {
            const auto members = b._group_members(m.group);
            if (std::find(members.begin(), members.end(), m.user) != members.end())
                b.cmd.try_run({"gpasswd", "-d", m.user, m.group});
        }
        const bool was_there = present(data);
        b._remove_data_folder(data);
        b._note_data_removed(data, was_there);
        b._remove_made_folders(made);
        remove_user_logs(b._user_log_dirs(), b.log());
        b._keep_account_while_data_stays(data);
        if (b.cmd.try_run({"id", "-u", SERVICE_USER}) == 0) b.cmd.try_run({"userdel", SERVICE_USER});
        b.cmd.try_run({"groupdel", GROUP});
    });
}

void LinuxBackend::_note_data_removed(const fs::path& data, bool was_there) {
    const bool removed = was_there && !present(data);
    if (uninstall_outcome) uninstall_outcome->data_removed = removed;
    if (!was_there) log().info("There was no data folder " + data.string() + " to delete.");
}

void LinuxBackend::_keep_account_while_data_stays(const fs::path& data) {
    std::optional<fs::path> left;
    if (present(data))
        left = data;
    else if (auto home = _service_home(); home && present(*home) && !_never_data_folder(*home))
        left = home;
    if (!left || cmd.try_run({"id", "-u", SERVICE_USER}) != 0) return;
    throw InstallError(
        t("installer.routine.account_kept_with_data", {{"user", SERVICE_USER},
                                                       {"group", GROUP},
                                                       {"path", left->string()},
                                                       {"folder", platform::shell_word(left->string())}}));
}

PlanStep linux_plan::keep_data(LinuxBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, data = r.data] {
        // Quoted as a shell reads it: a person pastes the command.
        const std::string d = data.string(), user(SERVICE_USER), group(GROUP);
        // userdel takes a same-named group with the account, and groupdel of a missing group fails: the
        // group goes only when it is still there.
        const std::string g = platform::shell_word(group);
        const std::string account = "sudo userdel " + platform::shell_word(user) + " && { ! getent group " + g +
                                    " >/dev/null || sudo groupdel " + g + "; }";
        if (!present(data)) {
            // No data folder is known to be left: only the account is kept.
            if (b.cmd.try_run({"id", "-u", SERVICE_USER}) == 0)
                b.log().info("Kept the " + user + " account (to delete it: " + account + ").");
            return;
        }
        b.log().info("Kept the data in " + d + ". To delete it: sudo rm -r " + platform::shell_word(d) + "; the " +
                     user + " account stays too (" + account + ").");
    });
}

Steps LinuxBackend::_uninstall_steps(const Answers& a, const fs::path& install, const fs::path& data,
                                     const fs::path& unit) {
    // The service, the system files and the accounts have fixed names: they belong to the install they
    // name, and only an uninstall of that one (or of any folder when none names one) removes them.
    if (auto owner = _system_files_owner(); owner && !same_folder(*owner, install)) {
        return _orphan_uninstall_steps(a, install, data, Folders{*owner, _known_data_dir(*owner)});
    }
    return table_steps(
        linux_steps::UNINSTALL_STEPS, *this,
        linux_plan::UninstallRun{install, data, unit, _made_folders(install, data), _added_memberships(install)}, a);
}

}  // namespace orvane::install::routine
