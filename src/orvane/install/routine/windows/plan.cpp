// The Windows install plan: its refusals, then five to seven steps. An uninstall is its own plan.
#include <memory>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/folder_checks.hpp"
#include "orvane/install/routine/manifest.hpp"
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

namespace {

// The default installer log of a later uninstall, which its clean-up deletes when the data goes too.
std::string later_default_log(const WindowsBackend& b) {
    const std::string root = b.env("ProgramData").value_or("");
    return (platform::WinPath(root.empty() ? "C:\\ProgramData" : root) / SETUP_LOG_DIR / "installer.log").str();
}

}  // namespace

Steps WindowsBackend::plan(const RunContext& ctx) {
    const Answers& a = ctx.answers;
    const std::shared_ptr<RunOutcome> outcome = ctx.outcome;
    auto o = std::make_shared<const ProductOptions>(options(a));
    if (a.action() == "uninstall") {
        if (runs_from_kept_copy(*this, *o)) {
            if (auto problem = cleanup_refusal(o->program_dir, cleanup_log_file(*this, a)))
                throw AnswersError(*problem);
        }
        return _uninstall_steps(*this, a, *o);
    }

    // Logged before any refusal, so a refused dry run still shows it.
    if (a.lan()) log().warn(lan_no_password_warning());

    if ((a.action() == "upgrade" || a.action() == "repair") && !is_installed(a))
        throw AnswersError(t("installer.routine.not_installed", {{"action", a.action()}, {"where", o->program_dir}}));
    if (auto problem = folder_problem(local(o->program_dir), local(o->data_dir), platform::Os::windows_os))
        throw AnswersError(*problem);
    if (auto problem = winsw_xml_refusal(*o)) throw AnswersError(*problem);
    // The uninstall from the kept copy leaves its folder to a RunOnce command, which must be able to hold it.
    if (auto problem = cleanup_refusal(o->program_dir, later_default_log(*this))) throw AnswersError(*problem);

    const std::optional<fs::path> source = payload ? payload : a.payload();
    std::error_code ec;
    if (!source || !fs::is_regular_file(payload_exe(*source, platform::Os::windows_os), ec))
        throw AnswersError(t("installer.routine.payload_missing",
                             {{"exe", std::string(APP_EXE) + ".exe"}, {"payload", source ? source->string() : ""}}));
    const fs::path src = *source;

    Steps steps;
    steps.push_back(plan_step("stop_service", [this, o] {
        _stop_service(cmd, sleep);
        _stop_holders(*o, cmd, sleep);
    }));
    steps.push_back(
        plan_step("copy_files", in_order({
                                    [this, a, o] { _secure_program_dir(a, *o); },
                                    [this, o, src] {
                                        swap_dir(
                                            src, local(o->app_dir()),
                                            [this](const fs::path& s, const fs::path& d) { _copy_app(s, d); }, true);
                                    },
                                })));
    steps.push_back(
        plan_step("operators_group", in_order({
                                         [this, o] { _group(*this, *o); },
                                         [this, o] { _data(*this, *o); },
                                         [this, a, o, src] { record_eula(a, local(o->data_dir), src, log()); },
                                         [this, a, o] { record_consent(a, local(o->data_dir), log()); },
                                     })));
    steps.push_back(
        plan_step("service_firewall",
                  in_order({
                      [this, o, src] { _service(*this, *o, src); },
                      [this, o] { cmd.powershell(endpoint_task_script(*o, PRODUCT_ENDPOINT_TASK_ARGUMENTS)); },
                      [this, o] {
                          cmd.powershell(update_helper::task_script(o->runtime_exe(), o->app_dir(), OPERATORS_GROUP,
                                                                    o->user.value_or("")));
                      },
                      [this, o] { step_firewall(*o, cmd); },
                  })));
    steps.push_back(plan_step("start_menu", in_order({
                                                [this, o] { _shell(*this, *o); },
                                                [this, a, o] { _uninstaller(*this, a, *o); },
                                            })));
    if (a.w32time()) steps.push_back(plan_step("windows_time", [this, o] { step_w32time(*o, cmd); }));
    if (a.start())
        steps.push_back(plan_step(
            "start",
            in_order({
                [this, o] { step_start(*o, cmd); },
                a.tray().value_or(false) ? StepAction([this, a, o, outcome] { _start_tray(*this, a, *o, *outcome); })
                                         : StepAction{},
            })));
    return steps;
}

}  // namespace orvane::install::routine::windows_os
