// The Linux uninstall plan: the service, the system files and menu entries, the program folder, and the
// data with the accounts, or a note on how to remove them by hand.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <climits>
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
#include "orvane/posix/open.hpp"
#include "orvane/posix/tree.hpp"
#include "orvane/text_forms.hpp"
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

// Whether `folder` is `inner` or one of its ancestors (both resolved).
bool holds(const fs::path& folder, const fs::path& inner) {
    const fs::path rel = inner.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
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
    if (!ours)
        if (auto recorded = _recorded_data_folder(install)) ours = paths::resolve_path(*recorded) == target;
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
    // The install record outlives a kept-data uninstall and a --remove-data one stopped before its end: for
    // this data folder, a --remove-data run takes what it keeps (memberships, folders made above).
    auto recorded = [this, &install, &data] {
        const auto folder = _recorded_data_folder(install);
        return folder && same_folder(*folder, data);
    };
    return read_manifest(install) || present(install / "app") || kept_installer() ||
           present(install / std::string(ICON_FOLDERS_RECORD)) || present(install / std::string(MADE_FOLDERS_RECORD)) ||
           _system_files_name(install) ||
           (remove_data && (present(paths::resolve_path(data)) || account_left() || group_left() || recorded()));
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
    MadeFolders made;
    if (auto entry = read_install_record(_record_place(), install)) {
        made.program = entry->program;
        for (const auto& f : entry->data)
            if (holds(f.path, data.lexically_normal()) && f.path != data.lexically_normal()) made.data.push_back(f);
    }
    // A folder on the way that another user could change could hold a record of theirs, and any folder
    // above it could have been put there by them.
    if (untrusted_folder(install, trust_)) {
        made.program.clear();
        return made;
    }
    const MadeFolders earlier = read_made_folders(install, data, trust_.admin);
    add_folders(made.program, earlier.program);
    add_folders(made.data, earlier.data);
    return made;
}

std::vector<AddedMembership> LinuxBackend::_added_memberships(const fs::path& install) const {
    std::vector<AddedMembership> all = read_install_records(_record_place()).memberships;
    if (untrusted_folder(install, trust_)) return all;
    for (const auto& m : read_added_memberships(install, trust_.admin))
        if (std::find(all.begin(), all.end(), m) == all.end()) all.push_back(m);
    return all;
}

std::optional<fs::path> LinuxBackend::_recorded_data_folder(const fs::path& install) const {
    return recorded_data_folder(_record_place(), install);
}

std::vector<fs::path> LinuxBackend::_remove_made_folders(const std::vector<MadeFolder>& folders) const {
    const auto removed = remove_made_folders(folders, trust_.admin);
    for (const auto& folder : removed) log().info("Removed " + folder.string() + ".");
    return removed;
}

namespace {

// The pid a lock file of the account tools holds (they write it in decimal), none when it holds none.
std::optional<pid_t> lock_holder(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string s(text_forms::strip_view(*text));
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const long long pid = std::stoll(s);
    if (pid <= 0 || pid > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(pid);
}

}  // namespace

void LinuxBackend::_clear_account_locks() {
    const posix::UniqueFd folder = posix::open_folder(account_files_dir_);
    if (!folder) return;
    for (const char* file : {"passwd", "shadow", "group", "gshadow", "subuid", "subgid"}) {
        const std::string name = std::string(file) + ".lock";
        const fs::path path = account_files_dir_ / name;
        const posix::UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto pid = lock_holder(file_read::read_rest(fd.get(), 64));
        // As the account tools themselves judge it: a lock whose process is gone is stale.
        const bool runs = !pid || ::kill(*pid, 0) == 0 || errno == EPERM;
        struct stat now {};
        if (!runs && st.st_uid == trust_.admin &&
            ::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino && ::unlinkat(folder.get(), name.c_str(), 0) == 0) {
            log().info("Removed " + path.string() + ", which a stopped account tool left (process " +
                       std::to_string(*pid) + " is gone).");
            continue;
        }
        log().warn(path.string() + " is left" + (pid && runs ? " by process " + std::to_string(*pid) : "") +
                   ": useradd, userdel and the other account tools refuse to work while it is there; once none of "
                   "them runs, remove it (sudo rm " +
                   platform::shell_word(path.string()) + ")");
    }
}

// What the uninstall steps of one run share.
struct linux_plan::UninstallRun {
    fs::path install, data, unit;
    MadeFolders made;                     // read before the program folder, which holds an earlier record, goes
    std::vector<AddedMembership> joined;  // the same
    // No record says what the install made (an earlier version's): the closing lines say what may be left.
    bool unrecorded = false;
    std::vector<std::string> operators;  // the people its manifest names
};

void LinuxBackend::_keep_install_record(const fs::path& install, const fs::path& data, const MadeFolders& made,
                                        const std::vector<AddedMembership>& joined, bool unrecorded) {
    change_install_records(_record_place(), [&](InstallRecords& records) {
        const bool known = std::any_of(records.installs.begin(), records.installs.end(), [&](const InstallRecord& r) {
            return r.program_folder == install.lexically_normal();
        });
        InstallRecord& entry = install_entry(records, install);
        if (!entry.data_folder) entry.data_folder = data.lexically_normal();
        if (!known) entry.earlier = unrecorded;
        add_folders(entry.program, made.program);
        add_folders(entry.data, made.data);
        for (const auto& m : joined)
            if (std::find(records.memberships.begin(), records.memberships.end(), m) == records.memberships.end())
                records.memberships.push_back(m);
    });
}

void LinuxBackend::_forget_program_folders(const fs::path& install, const std::vector<fs::path>& removed) {
    if (removed.empty()) return;
    change_install_records(_record_place(), [&](InstallRecords& records) {
        for (auto& r : records.installs)
            if (r.program_folder == install.lexically_normal())
                r.program.erase(std::remove_if(r.program.begin(), r.program.end(),
                                               [&](const MadeFolder& f) {
                                                   return std::find(removed.begin(), removed.end(), f.path) !=
                                                          removed.end();
                                               }),
                                r.program.end());
    });
}

void LinuxBackend::_forget_install(const fs::path& install, bool memberships) {
    change_install_records(_record_place(), [&](InstallRecords& records) {
        records.installs.erase(
            std::remove_if(records.installs.begin(), records.installs.end(),
                           [&](const InstallRecord& r) { return r.program_folder == install.lexically_normal(); }),
            records.installs.end());
        // They were taken back with the group they came with.
        if (memberships) records.memberships.clear();
    });
}

namespace {

// Folders that are the system's, never one an install made.
bool system_folder(const fs::path& p) {
    for (const char* f : {"/", "/srv", "/opt", "/var", "/var/lib", "/var/opt", "/usr", "/usr/local", "/home", "/mnt",
                          "/media", "/tmp", "/var/tmp", "/etc", "/root"})
        if (p == f) return true;
    return false;
}

}  // namespace

void LinuxBackend::_unrecorded_note(const fs::path& install, const fs::path& data,
                                    const std::vector<std::string>& operators) {
    // The empty folders of root's right above each folder, up to the first that holds anything.
    std::vector<fs::path> empty;
    for (const fs::path& folder : {data, install}) {
        for (fs::path p = folder.lexically_normal().parent_path(); p.has_relative_path() && !system_folder(p);
             p = p.parent_path()) {
            const posix::UniqueFd fd = posix::open_folder(p);
            struct stat st {};
            if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != trust_.admin) break;
            std::vector<std::string> names;
            try {
                names = posix::list_names(fd.get(), p);
            } catch (const std::system_error&) {
                break;
            }
            // Empty once the folders named before it go.
            if (std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                    return std::find(empty.begin(), empty.end(), p / n) == empty.end();
                }))
                break;
            if (std::find(empty.begin(), empty.end(), p) == empty.end()) empty.push_back(p);
        }
    }
    std::stable_sort(empty.begin(), empty.end(), [](const fs::path& x, const fs::path& y) {
        return std::distance(x.begin(), x.end()) > std::distance(y.begin(), y.end());
    });
    const auto journal = operators.empty() ? std::vector<std::string>{} : _group_members(JOURNAL_GROUP);
    std::vector<std::string> left;
    for (const auto& name : operators)
        if (std::find(journal.begin(), journal.end(), name) != journal.end()) left.push_back(name);
    if (empty.empty() && left.empty()) return;
    std::string note =
        "An earlier version of the installer made this install and kept no record of what it made, so "
        "some of it may be left:";
    if (!empty.empty()) {
        std::string words;
        for (const auto& p : empty) words += " " + platform::shell_word(p.string());
        note +=
            " the empty folders of root's above the data and program folders (to remove them: sudo rmdir" + words + ")";
    }
    if (!left.empty()) {
        std::string names, commands;
        for (const auto& name : left) {
            names += (names.empty() ? "" : ", ") + name;
            commands += std::string(commands.empty() ? "" : " && ") + "sudo gpasswd -d " + platform::shell_word(name) +
                        " " + std::string(JOURNAL_GROUP);
        }
        note += std::string(empty.empty() ? "" : ";") + " " + names + " still in " + std::string(JOURNAL_GROUP) +
                ", which lets them read the whole system journal (to take them out, unless they were in it before: " +
                commands + ")";
    }
    log().info(note + ".");
}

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
        const LinuxBackend::DesktopEntries entries = b._desktop_entries();
        std::vector<fs::path> files = {b.polkit_dir / std::string(POLKIT_FILE),
                                       entries.tray,
                                       entries.menu,
                                       b.unit_dir / std::string(update_helper::UNIT),
                                       b.polkit_dir / std::string(update_helper::OLD_POLKIT_FILE),
                                       entries.uninstall};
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
    return plan_step(key, [&b, r] {
        // What the install made besides the program folder is kept in the record before that folder
        // (which may hold an earlier record) goes.
        b._keep_install_record(r.install, r.data, r.made, r.joined, r.unrecorded);
        b._remove_program_files(r.install, true);
        b._forget_program_folders(r.install, b._remove_made_folders(r.made.program));
    });
}

PlanStep linux_plan::remove_data(LinuxBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, r] {
        // The groups the install added people to go back to what they were, while those people are in them.
        for (const auto& m : r.joined) {
            const auto members = b._group_members(m.group);
            if (std::find(members.begin(), members.end(), m.user) != members.end())
                b.cmd.try_run({"gpasswd", "-d", m.user, m.group});
        }
        const bool was_there = present(r.data);
        b._remove_data_folder(r.data);
        b._note_data_removed(r.data, was_there);
        b._remove_made_folders(r.made.data);
        remove_user_logs(b._user_log_dirs(), b.log());
        b._keep_account_while_data_stays(r.data);
        if (b.cmd.try_run({"id", "-u", SERVICE_USER}) == 0) b.cmd.try_run({"userdel", SERVICE_USER});
        b.cmd.try_run({"groupdel", GROUP});
        b._clear_account_locks();
        if (r.unrecorded) b._unrecorded_note(r.install, r.data, r.operators);
        // Last: a run stopped before here finds the record and finishes the rest when run again.
        b._forget_install(r.install, true);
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
    return plan_step(key, [&b, data = r.data, install = r.install, made = r.made.data, joined = r.joined] {
        // Quoted as a shell reads it: a person pastes the command.
        const std::string d = data.string(), user(SERVICE_USER), group(GROUP);
        // userdel takes a same-named group with the account, and groupdel of a missing group fails: the
        // group goes only when it is still there.
        const std::string g = platform::shell_word(group);
        const std::string account = "sudo userdel " + platform::shell_word(user) + " && { ! getent group " + g +
                                    " >/dev/null || sudo groupdel " + g + "; }";
        if (present(data))
            b.log().info("Kept the data in " + d + ". To delete it: sudo rm -r " + platform::shell_word(d) + "; the " +
                         user + " account stays too (" + account + ").");
        else if (b.cmd.try_run({"id", "-u", SERVICE_USER}) == 0)
            // No data folder is known to be left: only the account is kept.
            b.log().info("Kept the " + user + " account (to delete it: " + account + ").");
        // What else stays with them, and the one command that takes all of it with the installer's record.
        std::vector<std::string> parts;
        for (const auto& m : joined) {
            const auto members = b._group_members(m.group);
            if (std::find(members.begin(), members.end(), m.user) != members.end())
                parts.push_back(m.user + " in " + m.group + " (sudo gpasswd -d " + platform::shell_word(m.user) + " " +
                                platform::shell_word(m.group) + ")");
        }
        std::vector<MadeFolder> deepest = made;
        std::stable_sort(deepest.begin(), deepest.end(), [](const MadeFolder& x, const MadeFolder& y) {
            return std::distance(x.path.begin(), x.path.end()) > std::distance(y.path.begin(), y.path.end());
        });
        std::string folders;
        for (const auto& f : deepest)
            if (present(f.path)) folders += " " + platform::shell_word(f.path.string());
        if (!folders.empty()) parts.push_back("the folders made above the data folder (sudo rmdir" + folders + ")");
        std::string stays;
        for (const auto& p : parts) stays += (stays.empty() ? "" : ", ") + p;
        b.log().info((stays.empty() ? std::string() : "Staying with the data: " + stays + ". ") +
                     "The installer keeps its record of them in " + b._record_place().folder.string() +
                     "; to remove all of it, run the installer with --action uninstall --remove-data --install-dir " +
                     platform::shell_word(install.string()) + " --data-dir " + platform::shell_word(d) + ".");
    });
}

Steps LinuxBackend::_uninstall_steps(const Answers& a, const fs::path& install, const fs::path& data,
                                     const fs::path& unit) {
    // The service, the system files and the accounts have fixed names: they belong to the install they
    // name, and only an uninstall of that one (or of any folder when none names one) removes them.
    if (auto owner = _system_files_owner(); owner && !same_folder(*owner, install)) {
        return _orphan_uninstall_steps(a, install, data, Folders{*owner, _known_data_dir(*owner)});
    }
    const auto entry = read_install_record(_record_place(), install);
    const bool unrecorded = (!entry || entry->earlier) && !present(install / std::string(MADE_FOLDERS_RECORD));
    return table_steps(
        linux_steps::UNINSTALL_STEPS, *this,
        linux_plan::UninstallRun{install, data, unit, _made_folders(install, data), _added_memberships(install),
                                 unrecorded, manifest_users(read_manifest(install))},
        a);
}

}  // namespace orvane::install::routine
