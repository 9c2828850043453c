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

Steps LinuxBackend::_orphan_uninstall_steps(const Answers& a, const fs::path& install, const fs::path& data,
                                            const Folders& other) {
    const std::string there = other.install_dir.string();
    Steps steps;
    steps.push_back(plan_step(linux_steps::REMOVE_APP, [this, install, there] {
        // The icons it recorded are the other install's now; only the record goes, with the menu entries
        // that still run this folder's program.
        fs::remove(install / std::string(ICON_FOLDERS_RECORD));
        for (const fs::path& entry :
             {applications_dir / "orvane.desktop", applications_dir / "orvane-uninstall.desktop",
              autostart_dir / "orvane-tray.desktop"})
            if (auto text = file_read::read_regular(entry, file_read::RECORD_LIMIT);
                text && folder_traces::names_program_folder(folder_traces::desktop_exec_words(*text), install))
                fs::remove(entry);
        _remove_program_files(install, false);
        log().info("Left the service, its system files and the " + std::string(SERVICE_USER) +
                   " account in place: they belong to the install in " + there +
                   ", which the service runs from. To remove that install as well: sudo orvane uninstall");
    }));
    const bool shared = same_folder(data, other.data_dir);
    if (a.remove_data() && !shared) {
        steps.push_back(plan_step(linux_steps::REMOVE_DATA, [data] { rollback::remove_tree_quietly(data); }));
    } else {
        steps.push_back(plan_step(linux_steps::KEEP_DATA, [this, data, there, shared] {
            if (shared)
                log().info("Kept the data in " + data.string() + ": the install in " + there + " uses it.");
            else
                log().info("Kept the data in " + data.string() + ". To delete it: sudo rm -r " +
                           platform::shell_single(data.string()));
        }));
    }
    return steps;
}

}  // namespace orvane::install::routine
