// The uninstall of a program folder that the service no longer runs from: an earlier install left behind
// when another one took over the service, the system files and the accounts, which stay with that one.
#include "orvane/file_read.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/linux/folder_traces.hpp"
#include "orvane/install/routine/linux/installed.hpp"
#include "orvane/install/routine/linux/plan.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/platform/quoting.hpp"

namespace orvane::install::routine {

// What the steps of one uninstall of a folder left behind share.
struct linux_plan::OrphanRun {
    fs::path install, data;
    std::string there;  // the program folder of the install the system files belong to
    bool shared;        // the data folder is that install's too
    MadeFolders made;   // read before the program folder, which holds their record, goes
};

PlanStep linux_plan::orphan_remove_app(LinuxBackend& b, const OrphanRun& r, std::string_view key) {
    return plan_step(key, [&b, install = r.install, data = r.data, there = r.there, made = r.made] {
        // The accounts and their memberships are the other install's; this folder's own record stays.
        b._keep_install_record(install, data, made, {}, false);
        // The icons it recorded are the other install's now; only the record goes, with the menu entries
        // that still run this folder's program.
        fs::remove(install / std::string(ICON_FOLDERS_RECORD));
        for (const fs::path& entry : b._exec_entries())
            if (auto text = file_read::read_regular(entry, file_read::RECORD_LIMIT);
                text && folder_traces::names_program_folder(folder_traces::desktop_exec_words(*text), install))
                fs::remove(entry);
        b._remove_program_files(install, false);
        b._forget_program_folders(install, b._remove_made_folders(made.program));
        b.log().info("Left the service, its system files and the " + std::string(SERVICE_USER) +
                     " account in place: they belong to the install in " + there +
                     ", which the service runs from. To remove that install as well: sudo orvane uninstall");
    });
}

PlanStep linux_plan::orphan_remove_data(LinuxBackend& b, const OrphanRun& r, std::string_view key) {
    return plan_step(key, [&b, install = r.install, data = r.data, made = r.made.data] {
        b._remove_data_folder(data);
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
        linux_plan::OrphanRun{install, data, other.install_dir.string(), shared, _made_folders(install, data)},
        shared ? a.with_remove_data(false) : a);
}

}  // namespace orvane::install::routine
