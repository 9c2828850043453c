// What the undos of a Linux install, upgrade or repair are made of. Each is taken just before the run:
// it observes what the step is about to change (and journals the files it overwrites), and the undo it
// gives puts that back after a failure. Which step carries which undo is in plan.cpp.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <system_error>

#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/linux/update_units.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/errors.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/tree.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine {

namespace {

// The journal of `files`, dropped (its folder with it) when the run ends.
std::shared_ptr<rollback::FileJournal> journal_of(rollback::Plan& plan, const std::vector<fs::path>& files) {
    auto journal = std::make_shared<rollback::FileJournal>(files);
    plan.on_finish([journal] { journal->discard(); });
    return journal;
}

// How systemd has the unit file `name` enabled ("enabled", "disabled", "alias", …), as it says it.
std::string enablement(Commands& cmd, std::string_view name) {
    std::string out = cmd.output({"systemctl", "is-enabled", name});
    out = out.substr(0, out.find('\n'));
    while (!out.empty() && (out.back() == ' ' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

}  // namespace

rollback::Undo LinuxBackend::_undo_stop(rollback::Plan& plan, const fs::path& unit) {
    std::error_code ec;
    const bool was_active = fs::exists(unit, ec) && cmd.try_run({"systemctl", "is-active", "--quiet", UNIT}) == 0;
    auto undone = std::make_shared<bool>(false);
    // "Put back" holds only with the service running as it was.
    plan.expect([this, unit, was_active, undone]() -> std::optional<std::string> {
        std::error_code e;
        if (!*undone || (!was_active && !fs::exists(fs::symlink_status(unit, e)))) return std::nullopt;
        if ((cmd.try_run({"systemctl", "is-active", "--quiet", UNIT}) == 0) == was_active) return std::nullopt;
        return t(was_active ? "installer.rollback.unit_stopped" : "installer.rollback.unit_running",
                 {{"unit", std::string(UNIT)}});
    });
    return [this, was_active, undone] {
        if (was_active) cmd.run({"systemctl", "start", UNIT});
        *undone = true;
    };
}

rollback::Undo LinuxBackend::_undo_copy(rollback::Plan& plan, const fs::path& install,
                                        std::shared_ptr<const MadeFolders> made) {
    const fs::path app = install / "app";
    std::error_code ec;
    const bool install_existed = fs::exists(install, ec);
    const std::array<fs::path, 3> trees = {app, aside_dir(app), older_aside_dir(app)};
    std::array<std::optional<std::pair<std::uint64_t, std::uint64_t>>, 3> before;
    for (std::size_t i = 0; i < trees.size(); ++i) before[i] = folder_identity(trees[i]);
    // The install record changes as the steps make folders and add memberships; it is put back as it was.
    const RecordPlace place = _record_place();
    const std::optional<std::string> record = install_record_text(place);
    // The earlier program copy is kept beside the new one until the whole run has succeeded.
    plan.on_success([app] { rollback::remove_asides(app); });
    auto undo = rollback::app_undo(plan, app, [install, install_existed] {
        if (!install_existed) rollback::remove_tree_quietly(install);
    });
    return [this, install, trees, before, undo, place, record, made] {
        // A folder another user made or swapped in is theirs to change under root's feet: it is left
        // alone. What this run put there (the new program, the earlier one moved aside) then stays, and
        // the roll-back must not call the run undone.
        if (auto reason = program_trust_reason(install, trust_)) {
            std::string left;
            for (std::size_t i = 0; i < trees.size(); ++i)
                if (const auto now = folder_identity(trees[i]); now && now != before[i])
                    left += (left.empty() ? "" : ", ") + trees[i].string();
            if (left.empty()) return;  // the run put nothing there
            throw InstallError(t("installer.rollback.left_untrusted", {{"left", left}, {"reason", *reason}}));
        }
        undo();
        put_back_install_record(place, record);
        remove_made_folders(made->program, trust_.admin);
    };
}

rollback::Undo LinuxBackend::_undo_accounts(const fs::path& data, const std::vector<std::string>& users,
                                            std::shared_ptr<const MadeFolders> made) {
    // Taken through the folder itself: a link at its name counts as no folder, and the undo refuses it.
    std::optional<std::set<std::string>> data_before;
    std::optional<struct stat> data_stat;
    // Held open until the undo is done with, so that the folder's inode cannot go to another folder.
    auto data_held = std::make_shared<posix::UniqueFd>(posix::open_folder(data));
    if (*data_held) {
        struct stat st {};
        if (::fstat(data_held->get(), &st) == 0) data_stat = st;
        try {
            const auto names = posix::list_names(data_held->get(), data);
            data_before = std::set<std::string>(names.begin(), names.end());
        } catch (const std::system_error&) {}
    }
    // A folder an earlier run of this backend made is not this run's.
    made_data_.reset();
    made_data_fd_.reset();
    const bool group_existed = cmd.try_run({"getent", "group", GROUP}) == 0;
    const bool user_existed = cmd.try_run({"id", "-u", SERVICE_USER}) == 0;
    const auto member_list = _group_members();
    const std::set<std::string> members_before(member_list.begin(), member_list.end());
    return [this, users, data, data_before, data_stat, data_held, group_existed, user_existed, members_before, made] {
        (void)data_held;  // kept open only
        // A data folder that cannot be taken back (a link put in its place) does not keep the accounts.
        std::exception_ptr data_failed;
        try {
            _undo_data_folder(data, data_before, data_stat);
        } catch (...) {
            data_failed = std::current_exception();
        }
        remove_made_folders(made->data, trust_.admin);
        if (group_existed) {
            for (const auto& name : users)
                if (!members_before.count(name)) cmd.try_run({"gpasswd", "-d", name, GROUP});
        }
        // The other groups the step added people to, as it noted them while it ran (not from the record,
        // which the copy undo puts back): those who were in them before were never noted.
        for (const auto& m : made->joined) cmd.try_run({"gpasswd", "-d", m.user, m.group});
        if (!user_existed && cmd.try_run({"id", "-u", SERVICE_USER}) == 0) cmd.run({"userdel", SERVICE_USER});
        if (!group_existed && cmd.try_run({"getent", "group", GROUP}) == 0) cmd.run({"groupdel", GROUP});
        if (data_failed) std::rethrow_exception(data_failed);
    };
}

rollback::Undo LinuxBackend::_undo_service(rollback::Plan& plan, const fs::path& install) {
    const std::vector<fs::path> service_files = _service_files();
    auto journal = journal_of(plan, service_files);
    std::error_code ec;
    const bool spool_existed = fs::exists(install / std::string(update_helper::REQUEST_DIR), ec);
    // How systemd had the units the step enables (and starts), where they were there: the undo puts
    // that back once the journal has put their files back.
    struct Held {
        std::string name;
        std::string enabled;
        bool active;
    };
    std::vector<Held> held;
    std::vector<std::pair<std::string, fs::path>> units = {
        {std::string(update_helper::PATH_UNIT), unit_dir / std::string(update_helper::PATH_UNIT)},
        {std::string(UNIT), unit_dir / std::string(UNIT)}};
    // The unit an alias names is the one the step enables.
    if (const UnitTarget target = _unit_target(unit_dir / std::string(UNIT)); target.name != UNIT)
        units.emplace_back(target.name, target.file);
    for (const auto& [name, path] : units) {
        if (!journal->existed(path)) continue;
        // Only the updater's path unit is started here; the service's running state is the stop step's.
        const bool active =
            name == update_helper::PATH_UNIT && cmd.try_run({"systemctl", "is-active", "--quiet", name}) == 0;
        held.push_back({name, enablement(cmd, name), active});
    }
    auto undone = std::make_shared<bool>(false);
    plan.expect([this, journal, service_files, held, undone]() -> std::optional<std::string> {
        if (!*undone) return std::nullopt;
        std::vector<std::string> off;
        for (const auto& p : service_files)
            if (!journal->as_before(p)) off.push_back(t("installer.rollback.file_changed", {{"path", p.string()}}));
        for (const auto& h : held)
            if (const std::string now = enablement(cmd, h.name); now != h.enabled)
                off.push_back(
                    t("installer.rollback.unit_enablement", {{"unit", h.name}, {"now", now}, {"before", h.enabled}}));
        if (off.empty()) return std::nullopt;
        return joined(off);
    });
    return [this, journal, service_files, install, spool_existed, held, undone] {
        for (std::string_view name : {update_helper::PATH_UNIT, UNIT}) {
            const fs::path p = unit_dir / std::string(name);
            std::error_code e;
            if (!journal->existed(p) && fs::exists(fs::symlink_status(p, e))) {
                cmd.try_run({"systemctl", "disable", "--now", name});
                _remove_unit_links(p);
            }
        }
        // A unit that was a link is a link again, and systemd reads what it read before.
        journal->restore(service_files);
        cmd.try_run({"systemctl", "daemon-reload"});
        for (const auto& h : held) {
            if (const std::string now = enablement(cmd, h.name); now != h.enabled) {
                if (h.enabled == "enabled") cmd.try_run({"systemctl", "enable", h.name});
                if (h.enabled == "disabled") cmd.try_run({"systemctl", "disable", h.name});
            }
            if (h.name == update_helper::PATH_UNIT && !h.active) cmd.try_run({"systemctl", "stop", h.name});
        }
        if (!journal->existed(udev_rule_path())) _udev_reload();
        if (!spool_existed) rollback::remove_tree_quietly(install / std::string(update_helper::REQUEST_DIR));
        if (which_("tailscale")) log().info("Left Tailscale's operator setting as it is.");
        *undone = true;
    };
}

rollback::Undo LinuxBackend::_undo_menu(rollback::Plan& plan, const fs::path& install) {
    const std::vector<fs::path> menu_files = _menu_files(install);
    auto journal = journal_of(plan, menu_files);
    // The icon theme, menu and autostart folders that are not there yet, deepest first: the step may make them.
    std::vector<fs::path> missing;
    std::vector<fs::path> made_by_step = _icon_paths();
    made_by_step.push_back(_desktop_entries().menu);
    made_by_step.push_back(_desktop_entries().tray);
    for (const auto& file : made_by_step)
        for (fs::path p = file.parent_path(); p.has_relative_path(); p = p.parent_path()) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(p, ec))) break;
            if (std::find(missing.begin(), missing.end(), p) == missing.end()) missing.push_back(p);
        }
    std::sort(missing.begin(), missing.end(),
              [](const fs::path& x, const fs::path& y) { return x.native().size() > y.native().size(); });
    return [this, journal, menu_files, missing] {
        journal->restore(menu_files);
        // Only an empty one goes, reached through root's folders without passing a link.
        std::vector<MadeFolder> made;
        for (const auto& folder : missing) made.push_back({folder, std::nullopt});
        (void)remove_made_folders(made, trust_.admin);
        cmd.try_run({"update-desktop-database", applications_dir});
        cmd.try_run({"gtk-update-icon-cache", "-f", "-t", icons_dir.string()});
    };
}

rollback::Undo LinuxBackend::_undo_time_sync() {
    return [this] { log().info("Left the time sync settings as they are (chrony stays installed)."); };
}

rollback::Undo LinuxBackend::_undo_start() {
    return [this] { cmd.try_run({"systemctl", "stop", UNIT}); };
}

}  // namespace orvane::install::routine
