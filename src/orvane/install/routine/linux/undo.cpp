// The undo plan of a Linux install, upgrade or repair: what existed before the run is observed and the
// service and menu files are journaled, so each step can be taken back after a failure.
#include <memory>
#include <set>
#include <system_error>

#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/linux/update_units.hpp"

namespace orvane::install::routine {

std::optional<rollback::Plan> LinuxBackend::undo_steps(const RunContext& ctx, const Steps& steps) {
    (void)steps;
    const Folders folders = *ctx.folders;
    const fs::path install = folders.install_dir, data = folders.data_dir;
    const fs::path app = install / "app";
    const fs::path unit = unit_dir / std::string(UNIT);
    rollback::Plan plan;
    const std::vector<fs::path> service_files = _service_files(install);
    const std::vector<fs::path> menu_files = _menu_files(install);
    std::vector<fs::path> journaled = service_files;
    journaled.insert(journaled.end(), menu_files.begin(), menu_files.end());
    auto journal = std::make_shared<rollback::FileJournal>(journaled);
    // A failure below drops the journal, and its folder goes with it.

    std::error_code ec;
    const bool install_existed = fs::exists(install, ec);
    const bool had_app = fs::exists(app, ec);
    const bool was_active = fs::exists(unit, ec) && cmd.try_run({"systemctl", "is-active", "--quiet", UNIT}) == 0;
    const auto data_before = rollback::entries(data);
    const bool spool_existed = fs::exists(install / std::string(update_helper::REQUEST_DIR), ec);
    const bool group_existed = cmd.try_run({"getent", "group", GROUP}) == 0;
    const bool user_existed = cmd.try_run({"id", "-u", SERVICE_USER}) == 0;
    const auto member_list = _group_members();
    const std::set<std::string> members_before(member_list.begin(), member_list.end());

    plan.add("stop_service", [this, was_active] {
        if (was_active) cmd.run({"systemctl", "start", UNIT});
    });
    plan.add("copy_files", [app, had_app, install, install_existed] {
        rollback::restore_app(app, had_app);
        if (!install_existed) rollback::remove_tree_quietly(install);
    });
    plan.add("service_account", [this, users = ctx.users, data, data_before, group_existed, user_existed,
                                 members_before] {
        rollback::remove_new(data, data_before);
        if (group_existed) {
            for (const auto& name : users)
                if (!members_before.count(name)) cmd.try_run({"gpasswd", "-d", name, GROUP});
        }
        if (!user_existed && cmd.try_run({"id", "-u", SERVICE_USER}) == 0) cmd.run({"userdel", SERVICE_USER});
        if (!group_existed && cmd.try_run({"getent", "group", GROUP}) == 0) cmd.run({"groupdel", GROUP});
    });
    plan.add("service", [this, journal, service_files, install, spool_existed] {
        for (std::string_view name : {update_helper::PATH_UNIT, UNIT}) {
            const fs::path p = unit_dir / std::string(name);
            std::error_code e;
            if (!journal->existed(p) && fs::exists(fs::symlink_status(p, e)))
                cmd.try_run({"systemctl", "disable", "--now", name});
        }
        journal->restore(service_files);
        cmd.try_run({"systemctl", "daemon-reload"});
        if (!journal->existed(udev_rule_path())) _udev_reload();
        if (!spool_existed) rollback::remove_tree_quietly(install / std::string(update_helper::REQUEST_DIR));
        if (which_("tailscale")) log().info("Left Tailscale's operator setting as it is.");
    });
    plan.add("menu_tray", [this, journal, menu_files, install] {
        journal->restore(menu_files);
        _remove_icon_folders(install);
        cmd.try_run({"update-desktop-database", applications_dir});
        cmd.try_run({"gtk-update-icon-cache", "-f", "-t", icons_dir.string()});
    });
    plan.add("time_sync", [this] { log().info("Left the time sync settings as they are (chrony stays installed)."); });
    plan.add("start", [this] { cmd.try_run({"systemctl", "stop", UNIT}); });
    plan.on_finish([journal] { journal->discard(); });
    plan.on_success([app] { rollback::remove_tree_quietly(app.parent_path() / (app.filename().string() + ".old")); });
    return plan;
}

}  // namespace orvane::install::routine
