// The uninstall of a program folder that the service no longer runs from: an earlier install left behind
// when another one took over the service, the system files and the accounts, which stay with that one.
#include <sys/stat.h>

#include <algorithm>

#include "orvane/file_read.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/linux/folder_traces.hpp"
#include "orvane/install/routine/linux/installed.hpp"
#include "orvane/install/routine/linux/plan.hpp"
#include "orvane/install/routine/linux/program_folder.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/quoting.hpp"

namespace orvane::install::routine {

// What the steps of one uninstall of a folder left behind share.
struct linux_plan::OrphanRun {
    fs::path install, data;
    std::string there;    // the program folder of the install the system files belong to
    bool shared;          // the data folder is that install's too
    MadeFolders made;     // read before the program folder, which holds their record, goes
    std::string command;  // what removes the other install, as a root shell runs it
};

PlanStep linux_plan::orphan_remove_app(LinuxBackend& b, const OrphanRun& r, std::string_view key) {
    return plan_step(key, [&b, install = r.install, data = r.data, there = r.there, made = r.made, command = r.command,
                           shared = r.shared] {
        // The accounts and their memberships are the other install's; this folder's own record stays.
        b._keep_install_record(install, data, made, {}, false);
        // The icons it recorded are the other install's now, and so are the folders made for them; the
        // record goes from here, with the menu entries that still run this folder's program.
        b._hand_icon_folders(install, there);
        fs::remove(install / std::string(ICON_FOLDERS_RECORD));
        for (const fs::path& entry : b._desktop_entries().all())
            if (auto text = file_read::read_regular(entry, file_read::RECORD_LIMIT);
                text && folder_traces::names_program_folder(folder_traces::desktop_exec_words(*text), install))
                fs::remove(entry);
        b._remove_program_files(install, false);
        b._forget_program_folders(install, b._remove_made_folders(made.program));
        if (shared) b._hand_install_record(install, there);
        b.log().info("Left the service, its system files and the " + std::string(SERVICE_USER) +
                     " account in place: they belong to the install in " + there +
                     ", which the service runs from. To remove that install as well: " + command);
    });
}

PlanStep linux_plan::orphan_remove_data(LinuxBackend& b, const OrphanRun& r, std::string_view key) {
    return plan_step(key, [&b, install = r.install, data = r.data, made = r.made.data] {
        std::error_code ec;
        const bool was_there = fs::exists(fs::symlink_status(data, ec));
        b._remove_data_folder(data);
        b._note_data_removed(data, was_there);
        b._remove_made_folders(made);
        b._forget_install(install, false);
    });
}

PlanStep linux_plan::orphan_keep_data(LinuxBackend& b, const OrphanRun& r, std::string_view key) {
    return plan_step(key, [&b, install = r.install, data = r.data, there = r.there, shared = r.shared] {
        // The other install's record keeps a shared data folder.
        if (shared) b._forget_install(install, false);
        if (shared)
            b.log().info("Kept the data in " + data.string() + ": the install in " + there + " uses it.");
        else
            b.log().info("Kept the data in " + data.string() + ". To delete it: sudo rm -r " +
                         platform::shell_word(data.string()));
    });
}

Steps LinuxBackend::_orphan_uninstall_steps(const Answers& a, const fs::path& install, const fs::path& data,
                                            const Folders& other) {
    const bool shared = same_folder(data, other.data_dir);
    // The other install's data is never removed with this folder: kept as if not asked.
    return table_steps(
        linux_steps::ORPHAN_UNINSTALL_STEPS, *this,
        linux_plan::OrphanRun{install, data, other.install_dir.string(), shared, _made_folders(install, data),
                              _uninstall_command(a, other.install_dir, install)},
        shared ? a.with_remove_data(false) : a);
}

void LinuxBackend::_hand_install_record(const fs::path& from, const fs::path& to) {
    if (!read_install_record(_record_place(), from)) return;
    change_install_records(_record_place(), [&](InstallRecords& records) {
        auto it = std::find_if(records.installs.begin(), records.installs.end(),
                               [&](const InstallRecord& r) { return r.program_folder == from.lexically_normal(); });
        if (it == records.installs.end()) return;
        const InstallRecord moved = *it;
        records.installs.erase(it);
        InstallRecord& entry = install_entry(records, to, moved.data_folder);
        if (!entry.data_folder) entry.data_folder = moved.data_folder;
        add_folders(entry.data, moved.data);
    });
}

std::string LinuxBackend::_uninstall_command(const Answers& a, const fs::path& other, const fs::path& removed) const {
    const std::string options = std::string(a.consent_by() == "installer-wizard" ? "" : " --headless") +
                                " --action uninstall --install-dir " + platform::shell_word(other.string());
    auto stays = [&removed](const fs::path& p) {
        const fs::path rel = paths::resolve_path(p).lexically_relative(paths::resolve_path(removed));
        return rel.empty() || *rel.begin() == "..";
    };
    std::vector<fs::path> candidates;
    if (installer_src && installer_src->is_absolute()) candidates.push_back(*installer_src);
    candidates.push_back(other / std::string(INSTALLER_NAME));
    for (const auto& p : candidates) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && stays(p) && !untrusted_program_problem(p, trust_))
            return "sudo " + platform::shell_word(p.string()) + options;
    }
    return "run a copy of the Orvane installer as root with" + options;
}

}  // namespace orvane::install::routine
