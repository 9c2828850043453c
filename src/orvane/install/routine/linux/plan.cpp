// The Linux install plan: its refusals, then each step built in one place with its action and its undo.
// An uninstall hands over to the uninstall plan (uninstall.cpp).
#include "orvane/install/routine/linux/plan.hpp"

#include <memory>
#include <stdexcept>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/folder_checks.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/linux/installed.hpp"
#include "orvane/install/routine/linux/program_folder.hpp"
#include "orvane/install/routine/linux/texts.hpp"
#include "orvane/install/routine/linux/update_units.hpp"
#include "orvane/install/routine/plan_checks.hpp"
#include "orvane/install/routine/port.hpp"
#include "orvane/install/routine/steps.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine {

namespace linux_plan {

// What the steps of one install run share, fixed when its plan is built.
struct Run {
    Answers a;
    fs::path install, data, app, unit;
    fs::path src;  // the payload folder
    std::vector<std::string> users, record_users;
    std::shared_ptr<RunOutcome> outcome;
    // The folders the steps make on the way to the program and data folders, for the undos.
    std::shared_ptr<MadeFolders> made = std::make_shared<MadeFolders>();
};

PlanStep stop_service(LinuxBackend& b, const Run& r, std::string_view key) {
    return plan_step(
        key,
        [&b, unit = r.unit] {
            std::error_code e;
            if (fs::exists(unit, e)) b.cmd.try_run({"systemctl", "stop", UNIT});
        },
        [&b, unit = r.unit](rollback::Plan& plan) { return b._undo_stop(plan, unit); });
}

PlanStep copy_files(LinuxBackend& b, const Run& r, std::string_view key) {
    return plan_step(
        key,
        in_order({
            [&b, install = r.install, data = r.data, made = r.made] { b._program_folder(install, data, *made); },
            [&b, src = r.src, app = r.app] {
                swap_dir(
                    src, app, [&b](const fs::path& s, const fs::path& d) { b._copy_app(s, d); }, true);
            },
            [&b, app = r.app] { b._trim_app(app); },
        }),
        [&b, install = r.install, made = r.made](rollback::Plan& plan) { return b._undo_copy(plan, install, made); });
}

PlanStep service_account(LinuxBackend& b, const Run& r, std::string_view key) {
    return plan_step(key,
                     in_order({
                         [&b, a = r.a, install = r.install, data = r.data, users = r.users, made = r.made] {
                             b._record_memberships(install, b._accounts(a, data, users, &made->joined));
                         },
                         [&b, a = r.a, install = r.install, data = r.data, made = r.made] {
                             b._record_data_folders(install, data, b._data(a, data), *made);
                         },
                         [&b, a = r.a, data = r.data, src = r.src] { b._eula(a, data, src); },
                     }),
                     [&b, data = r.data, users = r.users, made = r.made](rollback::Plan&) {
                         return b._undo_accounts(data, users, made);
                     });
}

PlanStep service(LinuxBackend& b, const Run& r, std::string_view key) {
    return plan_step(
        key,
        in_order({
            [&b, install = r.install, app = r.app, data = r.data] { b._update_helper(install, app, data); },
            [&b, a = r.a, app = r.app, data = r.data, unit = r.unit] { b._service(a, app, data, unit); },
            [&b] { b._polkit_rule(); },
            [&b] { b._udev_rule(); },
            [&b] { b._tailscale_operator(); },
        }),
        [&b, install = r.install](rollback::Plan& plan) { return b._undo_service(plan, install); });
}

PlanStep menu_tray(LinuxBackend& b, const Run& r, std::string_view key) {
    return plan_step(
        key,
        in_order({
            [&b, a = r.a, app = r.app, src = r.src, install = r.install] { b._desktop(a, app, src, install); },
            [&b, a = r.a, install = r.install, app = r.app, data = r.data, record = r.record_users] {
                b._uninstaller(a, install, app, data, record);
            },
        }),
        [&b, install = r.install](rollback::Plan& plan) { return b._undo_menu(plan, install); });
}

PlanStep time_sync(LinuxBackend& b, const Run& r, std::string_view key) {
    return plan_step(
        key, [&b, a = r.a] { b._timesync(a); }, [&b](rollback::Plan&) { return b._undo_time_sync(); });
}

PlanStep start(LinuxBackend& b, const Run& r, std::string_view key) {
    const bool tray = r.a.tray().value_or(false);
    return plan_step(key,
                     in_order({
                         [&b] {
                             b.cmd.run({"systemctl", "restart", UNIT});
                         },
                         tray ? StepAction([&b, a = r.a, app = r.app, users = r.users, outcome = r.outcome] {
                             b._start_tray(a, app, users, *outcome);
                         })
                              : StepAction(),
                     }),
                     [&b](rollback::Plan&) { return b._undo_start(); });
}

bool wants_time_sync(const Answers& a) { return a.install_chrony() || a.disable_timesyncd(); }

}  // namespace linux_plan

namespace {

// The run's shared values, or the refusal of a plan that cannot run.
linux_plan::Run settle(LinuxBackend& b, const RunContext& ctx) {
    const Answers& a = ctx.answers;
    linux_plan::Run r{a,
                      ctx.folders->install_dir,
                      ctx.folders->data_dir,
                      ctx.folders->install_dir / "app",
                      b.unit_dir / std::string(UNIT),
                      {},
                      ctx.users,
                      ctx.record_users,
                      ctx.outcome};

    if (a.lan()) b.log().warn(lan_no_password_warning());
    // An install found elsewhere says more than "not installed here", so this comes first.
    if (auto problem = b._machine_folder_problem(r.install, r.data)) throw AnswersError(*problem);
    refuse_unless_installed(ctx, r.install.string());
    if (auto problem = b._unit_link_problem(r.unit, r.install)) throw AnswersError(*problem);
    if (const auto& service = b._service_unit().reading)
        if (auto problem = dev_install_problem(
                service->working_dir, service->programs.empty() ? fs::path() : service->programs.back(), r.install))
            throw AnswersError(*problem);
    refuse_folder_problem(r.install, r.data);
    // The folders go into unit files and config.toml; one that these cannot hold is refused now rather
    // than halfway through the service step.
    try {
        (void)unit_text(r.app, r.data);
        (void)update_helper::unit_text(r.app / std::string(APP_EXE), r.data);
        (void)update_helper::path_unit_text(r.install);
        (void)config_toml("127.0.0.1", a.port(), r.data);
    } catch (const ValueError& e) {
        throw AnswersError(t("installer.routine.folder_unit_unsafe", {{"reason", std::string(e.what())}}));
    }

    r.src = require_payload(b.payload, a, platform::Os::linux_os);
    return r;
}

}  // namespace

Steps LinuxBackend::plan(const RunContext& ctx) {
    // context() settles the folders; a plan never guesses them.
    if (!ctx.folders) throw std::logic_error("the run's context holds no folders");
    const Answers& a = ctx.answers;
    if (a.action() == "uninstall") {
        const fs::path install = ctx.folders->install_dir, data = ctx.folders->data_dir;
        const fs::path unit = unit_dir / std::string(UNIT);
        if (auto problem = dots_problem(install, data)) throw AnswersError(*problem);
        // Whose system files these are must be told before anything goes.
        if (auto problem = _machine_install().problem) throw AnswersError(*problem);
        if (a.remove_data()) {
            if (auto problem = _data_trust_problem(data)) throw AnswersError(*problem);
            if (auto problem = _data_removal_problem(install, data)) throw AnswersError(*problem);
        }
        // Removing the system files of an install that lives elsewhere would leave it broken while the run
        // reported success. A system file that still names this folder, or the record of the icon folders
        // an unfinished menu step leaves, marks a half-removed install, and a data folder --remove-data
        // may delete (proven ours above) is what a kept-data uninstall left: a run again removes the rest.
        const bool left = ctx.manifest || _uninstall_finds(install, data, a.remove_data());
        // A refusal keeps the installer's log: it holds the history of the runs before.
        if (!left) throw AnswersError(_nothing_to_uninstall(a, install, data));
        uninstall_outcome = ctx.outcome;
        return _uninstall_steps(a, install, data, unit);
    }

    const linux_plan::Run r = settle(*this, ctx);
    payload_dir_ = r.src;
    return table_steps(linux_steps::INSTALL_STEPS, *this, r, a);
}

std::string LinuxBackend::_nothing_to_uninstall(const Answers& a, const fs::path& install, const fs::path& data) const {
    // The hint names what a run again needs: the folder of the install the system files belong to, or
    // the data folder a kept-data uninstall left elsewhere.
    if (auto owner = _system_files_owner(); owner && !same_folder(*owner, install))
        return t("installer.routine.nothing_to_uninstall_elsewhere",
                 {{"where", install.string()},
                  {"other", owner->string()},
                  {"folder", platform::shell_word(owner->string())}});
    if (a.remove_data() && !a.data_dir())
        return t("installer.routine.nothing_to_uninstall_data", {{"where", install.string()}, {"data", data.string()}});
    return t("installer.routine.nothing_to_uninstall", {{"where", install.string()}});
}

std::optional<rollback::Plan> LinuxBackend::undo_steps(const Steps& steps) {
    // Every value an undo needs was settled into its step.
    return undo_plan(steps);
}

}  // namespace orvane::install::routine
