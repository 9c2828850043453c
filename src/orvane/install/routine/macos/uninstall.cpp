// The macOS uninstall plan: service and tray agents, launcher app and wrapper, program folder, and the
// data with the accounts (or a note that the data stays).
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/macos/backend.hpp"
#include "orvane/install/routine/macos/plan.hpp"
#include "orvane/install/routine/macos/steps.hpp"
#include "orvane/install/routine/macos/utilities.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/plan_checks.hpp"
#include "orvane/install/routine/user_logs.hpp"

namespace orvane::install::routine::macos_os {

namespace {

bool same_folder(const fs::path& a, const fs::path& b) {
    auto norm = [](const fs::path& p) {
        std::string s = p.lexically_normal().generic_string();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    };
    return norm(a) == norm(b);
}

// Entries only an Orvane data folder holds.
bool holds_data_markers(const fs::path& data) {
    for (const char* name : {"config.toml", "eula.json", "telemetry"})
        if (lexists(data / name)) return true;
    return false;
}

}  // namespace

Steps MacBackend::_uninstall_steps(const RunContext& ctx) {
    const Answers& a = ctx.answers;
    const fs::path install = ctx.folders->install_dir, data = ctx.folders->data_dir;
    // Read before the steps run: the program step deletes it.
    const auto& manifest = ctx.manifest;
    const std::vector<std::string> recorded = manifest_users(manifest);
    std::optional<fs::path> recorded_data;
    if (auto recorded = recorded_data_dir(manifest)) recorded_data = fs::path(*recorded);
    Options installed;
    installed.program_dir = install;
    installed.frozen = true;
    const std::vector<std::string> tray_command = installed.command();

    using namespace macos_steps;
    Steps steps;
    steps.push_back(plan_step(REMOVE_SERVICE, [this, recorded, tray_command] {
        if (lexists(daemon_plist()) || _daemon_loaded()) _bootout_daemon();
        remove_file(daemon_plist());
        for (const auto& [name, uid] : _uids(recorded)) cmd.try_run(bootout_argv(tray_target(uid)));
        remove_file(agent_plist());
        cmd.try_run(stop_trays_argv(tray_command));
    }));
    steps.push_back(plan_step(REMOVE_LAUNCHER, [this] {
        remove_entry_quietly(launcher());
        remove_file(bin_dir / "orvane");
    }));
    steps.push_back(plan_step(REMOVE_APP, [this, install] {
        if (!read_manifest(install) && !lexists(install / "app")) return;
        for (const std::string& name : std::vector<std::string>{"app", "app.old", std::string(INSTALLER_APP)})
            if (lexists(install / name)) remove_entry(install / name);
        remove_file(install / std::string(MANIFEST));
        std::error_code ec;
        if (system_folder(install) || !fs::remove(install, ec) || ec)
            log().info("Left " + detail::_s(install) + ": it still holds other files.");
    }));
    if (a.remove_data()) {
        steps.push_back(plan_step(REMOVE_DATA, [this, data, recorded_data] {
            bool ours = (recorded_data && same_folder(*recorded_data, data)) || holds_data_markers(data);
            if (lexists(data)) {
                if (ours && !system_folder(data))
                    remove_entry_quietly(data);
                else
                    log().warn("Left " + detail::_s(data) +
                               ": it is not recorded as this install's data folder and holds none "
                               "of its files.");
            }
            remove_user_logs(user_logs_(), log());
            for (const auto& argv : delete_account_cmds()) cmd.try_run(argv);
        }));
    } else {
        steps.push_back(plan_step(KEEP_DATA, [this, data] {
            log().info("Kept the data in " + detail::_s(data) +
                       ". To delete it, delete that folder as an administrator.");
        }));
    }
    return steps;
}

}  // namespace orvane::install::routine::macos_os
