// The uninstall of a program folder that the service no longer runs from: an earlier install left behind
// when another one took over the service, the system files and the accounts, which stay with that one.
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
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
        // The icons it recorded are the other install's now; only the record goes.
        fs::remove(install / std::string(ICON_FOLDERS_RECORD));
        _remove_program_files(install);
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
                           platform::shell_word(data.string()));
        }));
    }
    return steps;
}

}  // namespace orvane::install::routine
