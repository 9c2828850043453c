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
#include "orvane/install/routine/program_folder_names.hpp"
#include "orvane/install/routine/tree.hpp"

namespace orvane::install::routine::macos_os {

namespace {

// Compares the path text alone, so it also works for a folder that no longer exists; symbolic
// links are not resolved.
bool same_folder(const fs::path& a, const fs::path& b) {
    auto norm = [](const fs::path& p) {
        // Normalizing keeps a trailing slash, so it is cut off separately: /a/./b and /a/b/ both
        // become /a/b. The size check below leaves the root as "/".
        std::string s = p.lexically_normal().generic_string();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    };
    return norm(a) == norm(b);
}

// Entries only an Orvane data folder holds.
bool holds_data_markers(const fs::path& data) {
    // One marker is enough, and a dangling link with such a name counts too.
    for (const char* name : {"config.toml", "eula.json", "telemetry"})
        if (lexists(data / name)) return true;
    return false;
}

}  // namespace

// What the uninstall steps of one run share, read before they run: the program step deletes the manifest.
struct mac_plan::UninstallRun {
    fs::path install, data;
    std::vector<std::string> recorded;  // the manifest's users
    // Empty when the manifest gives no data folder; remove_data then has only the markers to go
    // by.
    std::optional<fs::path> recorded_data;
    std::vector<std::string> tray_command;
};

// The step captures copies of the recorded users and the tray command, because the UninstallRun is
// a local of _uninstall_steps. The backend is captured by reference and must outlive the steps.
PlanStep mac_plan::remove_service(MacBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, recorded = r.recorded, tray_command = r.tray_command] {
        // Either sign is enough: a plist on disk, or a job that is still loaded although its plist
        // is gone.
        if (lexists(b.daemon_plist()) || b._daemon_loaded()) b._bootout_daemon();
        remove_file(b.daemon_plist());
        for (const auto& [name, uid] : b._uids(recorded)) b.cmd.try_run(bootout_argv(tray_target(uid)));
        remove_file(b.agent_plist());
        // Also reaches trays that launchd did not start, such as those from the launcher script.
        // The agents are booted out first, since their KeepAlive rule could bring back a tray that
        // ended unsuccessfully.
        b.cmd.try_run(stop_trays_argv(tray_command));
    });
}

PlanStep mac_plan::remove_launcher(MacBackend& b, const UninstallRun&, std::string_view key) {
    return plan_step(key, [&b] {
        remove_entry_quietly(b.launcher());
        remove_file(b.bin_dir / "orvane");
    });
}

PlanStep mac_plan::remove_app(MacBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, install = r.install] {
        // Without a manifest or an app entry nothing shows that this is an install, so a wrongly
        // given folder is left alone.
        if (!read_manifest(install) && !lexists(install / "app")) return;
        std::vector<std::string> names = app_tree_names();
        names.emplace_back(INSTALLER_APP);
        for (const std::string& name : names)
            if (lexists(install / name)) remove_entry(install / name);
        // The manifest goes after the program entries: if remove_entry throws above, it is still
        // there and a second run passes the check at the top.
        remove_file(install / std::string(MANIFEST));
        std::error_code ec;
        // fs::remove deletes a folder only when it is empty, so anything else in it makes the call
        // fail and is kept. For a system folder the removal is not even tried.
        if (system_folder(install) || !fs::remove(install, ec) || ec)
            b.log().info("Left " + detail::_s(install) + ": it still holds other files.");
    });
}

PlanStep mac_plan::remove_data(MacBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, data = r.data, recorded_data = r.recorded_data] {
        bool ours = (recorded_data && same_folder(*recorded_data, data)) || holds_data_markers(data);
        if (lexists(data)) {
            // A recorded folder is still kept when it is a system folder: /Users/Shared as the
            // data folder is left with a warning.
            if (ours && !system_folder(data))
                remove_entry_quietly(data);
            else
                b.log().warn("Left " + detail::_s(data) +
                             ": it is not recorded as this install's data folder and holds none "
                             "of its files.");
        }
        // The logs and accounts are handled even when the data folder was left in place or did not
        // exist.
        remove_user_logs(b._user_log_dirs(), b.log());
        for (const auto& argv : delete_account_cmds()) b.cmd.try_run(argv);
    });
}

PlanStep mac_plan::keep_data(MacBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, data = r.data] {
        b.log().info("Kept the data in " + detail::_s(data) +
                     ". To delete it, delete that folder as an administrator.");
    });
}

Steps MacBackend::_uninstall_steps(const RunContext& ctx) {
    const Answers& a = ctx.answers;
    mac_plan::UninstallRun r{ctx.folders->install_dir, ctx.folders->data_dir, manifest_users(ctx.manifest), {}, {}};
    if (auto recorded = recorded_data_dir(ctx.manifest)) r.recorded_data = fs::path(*recorded);
    // Rebuilds the command of an installed program from its folder, so that remove_service can
    // find the trays that were started with it.
    Options installed;
    installed.program_dir = r.install;
    installed.frozen = true;
    r.tray_command = installed.command();
    return table_steps(macos_steps::UNINSTALL_STEPS, *this, r, a);
}

}  // namespace orvane::install::routine::macos_os
