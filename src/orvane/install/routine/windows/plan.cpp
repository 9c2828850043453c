// The Windows install plan: its refusals, then each step built in one place with its action and its undo.
// An uninstall hands over to the uninstall plan (uninstall.cpp).
#include "orvane/install/routine/windows/plan.hpp"

#include <memory>
#include <stdexcept>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/folder_checks.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/plan_checks.hpp"
#include "orvane/install/routine/records.hpp"
#include "orvane/install/routine/steps.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/install/routine/windows/backend.hpp"
#include "orvane/install/routine/windows/service_control.hpp"
#include "orvane/install/routine/windows/steps.hpp"
#include "orvane/install/routine/windows/tasks.hpp"
#include "orvane/install/routine/windows/texts.hpp"
#include "orvane/install/routine/windows/update_task.hpp"
#include "orvane/install/routine/windows/w32time.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine::windows_os {

namespace win_plan {

// What the steps of one install run share, fixed when its plan is built.
struct Run {
    Answers a;
    std::shared_ptr<const ProductOptions> o;
    fs::path src;  // the payload folder
    std::shared_ptr<RunOutcome> outcome;
};

PlanStep stop_service(WindowsBackend& b, const Run& r, std::string_view key) {
    return plan_step(
        key,
        [&b, o = r.o] {
            _stop_service(b.cmd, b.sleep);
            _stop_holders(*o, b.cmd, b.sleep);
        },
        [&b](rollback::Plan&) { return _undo_stop(b); });
}

PlanStep copy_files(WindowsBackend& b, const Run& r, std::string_view key) {
    return plan_step(key,
                     in_order({
                         [&b, a = r.a, o = r.o] { b._secure_program_dir(a, *o); },
                         [&b, o = r.o, src = r.src] {
                             swap_dir(
                                 src, b.local(o->app_dir()),
                                 [&b](const fs::path& s, const fs::path& d) { b._copy_app(s, d); }, true);
                         },
                     }),
                     [&b, o = r.o](rollback::Plan& plan) { return _undo_copy(b, plan, *o); });
}

PlanStep operators_group(WindowsBackend& b, const Run& r, std::string_view key) {
    return plan_step(key,
                     in_order({
                         [&b, o = r.o] { _group(b, *o); },
                         [&b, o = r.o] { _data(b, *o); },
                         [&b, a = r.a, o = r.o, src = r.src] { record_eula(a, b.local(o->data_dir), src, b.log()); },
                         [&b, a = r.a, o = r.o] { record_consent(a, b.local(o->data_dir), b.log()); },
                     }),
                     [&b, o = r.o](rollback::Plan&) { return _undo_group(b, *o); });
}

PlanStep service_firewall(WindowsBackend& b, const Run& r, std::string_view key) {
    return plan_step(key,
                     in_order({
                         [&b, o = r.o, src = r.src] { _service(b, *o, src); },
                         [&b, o = r.o] { b.cmd.powershell(endpoint_task_script(*o, PRODUCT_ENDPOINT_TASK_ARGUMENTS)); },
                         [&b, o = r.o] {
                             b.cmd.powershell(update_helper::task_script(o->runtime_exe(), o->app_dir(),
                                                                         OPERATORS_GROUP, o->user.value_or("")));
                         },
                         [&b, o = r.o] { step_firewall(*o, b.cmd); },
                     }),
                     [&b, o = r.o, a = r.a](rollback::Plan& plan) { return _undo_service(b, plan, *o, a); });
}

PlanStep start_menu(WindowsBackend& b, const Run& r, std::string_view key) {
    return plan_step(
        key,
        in_order({
            [&b, o = r.o] { _shell(b, *o); },
            [&b, a = r.a, o = r.o, outcome = r.outcome] { outcome->kept_uninstaller = _uninstaller(b, a, *o); },
        }),
        [&b, o = r.o, a = r.a](rollback::Plan& plan) { return _undo_shell(b, plan, *o, a); });
}

PlanStep windows_time(WindowsBackend& b, const Run& r, std::string_view key) {
    return plan_step(
        key, [&b, o = r.o] { step_w32time(*o, b.cmd); }, [&b](rollback::Plan&) { return _undo_time(b); });
}

PlanStep start(WindowsBackend& b, const Run& r, std::string_view key) {
    const bool tray = r.a.tray().value_or(false);
    return plan_step(
        key,
        in_order({
            [&b, o = r.o] { step_start(*o, b.cmd); },
            tray ? StepAction([&b, a = r.a, o = r.o, outcome = r.outcome] { _start_tray(b, a, *o, *outcome); })
                 : StepAction{},
        }),
        [&b](rollback::Plan&) { return _undo_start(b); });
}

bool wants_w32time(const Answers& a) { return a.w32time(); }

}  // namespace win_plan

namespace {

// The default installer log of a later uninstall, which its clean-up deletes when the data goes too.
std::string later_default_log(const WindowsBackend& b) {
    const std::string root = b.env("ProgramData").value_or("");
    return (platform::WinPath(root.empty() ? "C:\\ProgramData" : root) / SETUP_LOG_DIR / "installer.log").str();
}

// The run's shared values, or the refusal of a plan that cannot run.
win_plan::Run settle(WindowsBackend& b, const RunContext& ctx) {
    const Answers& a = ctx.answers;
    auto o = std::make_shared<const ProductOptions>(b.options(ctx));

    // Logged before any refusal, so a refused dry run still shows it.
    if (a.lan()) b.log().warn(lan_no_password_warning());

    refuse_unless_installed(ctx, o->program_dir);
    // One install per machine: another folder's registered install is upgraded or removed first.
    if (auto problem = installed_elsewhere(b, o->program_dir)) throw AnswersError(*problem);
    refuse_folder_problem(b.local(o->program_dir), b.local(o->data_dir), platform::Os::windows_os);
    if (auto problem = winsw_xml_refusal(*o)) throw AnswersError(*problem);
    // The uninstall from the kept copy leaves its folder to a RunOnce command, which must be able to hold it.
    if (auto problem = cleanup_refusal(o->program_dir, later_default_log(b))) throw AnswersError(*problem);

    // A run without any payload names none in the missing-program text.
    const fs::path src = require_payload(b.payload, a, platform::Os::windows_os, NoPayload::missing_blank);
    return win_plan::Run{a, o, src, ctx.outcome};
}

}  // namespace

Steps WindowsBackend::plan(const RunContext& ctx) {
    // context() settles the folders; a plan never guesses them.
    if (!ctx.folders) throw std::logic_error("the run's context holds no folders");
    const Answers& a = ctx.answers;
    if (a.action() == "uninstall") {
        const ProductOptions o = options(ctx);
        // Nothing machine-wide goes for a folder that holds no install and that nothing registered names:
        // the registrations may well be another folder's install.
        if (runs_from_kept_copy(*this, o)) {
            if (auto problem = cleanup_refusal(o.program_dir, cleanup_log_file(*this, a))) throw AnswersError(*problem);
        }
        Registrations regs = read_registrations(*this);
        if (auto nothing = nothing_to_uninstall(*this, o, regs)) throw AnswersError(*nothing);
        return _uninstall_steps(*this, a, o, std::move(regs));
    }
    return table_steps(win_steps::INSTALL_STEPS, *this, settle(*this, ctx), a);
}

std::optional<rollback::Plan> WindowsBackend::undo_steps(const Steps& steps) {
    // Every value an undo needs was settled into its step.
    return undo_plan(steps);
}

}  // namespace orvane::install::routine::windows_os
