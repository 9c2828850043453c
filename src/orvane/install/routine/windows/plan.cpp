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
#include "orvane/install/routine/windows/steps.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine::windows_os {

namespace {

// A part whose body is not in this build yet fails its step instead of passing for done.
StepAction pending(std::string what) {
    return [what] { throw InstallError("the Windows step part '" + what + "' is not part of this build"); };
}

}  // namespace

Steps WindowsBackend::plan(const Answers& a) {
    auto o = std::make_shared<const ProductOptions>(options(a));
    if (a.action() == "uninstall") return {plan_step("remove_service", pending("uninstall"))};

    // Logged before any refusal, so a refused dry run still shows it.
    if (a.lan()) log().warn(LAN_NO_PASSWORD_WARNING());

    if ((a.action() == "upgrade" || a.action() == "repair") && !is_installed(a))
        throw AnswersError(t("installer.routine.not_installed", {{"action", a.action()}, {"where", o->program_dir}}));
    if (auto problem = folder_problem(local(o->program_dir), local(o->data_dir))) throw AnswersError(*problem);

    const std::optional<fs::path> source = payload ? payload : a.payload();
    std::error_code ec;
    if (!source || !fs::is_regular_file(payload_exe(*source, platform::Os::windows_os), ec))
        throw AnswersError(t("installer.routine.payload_missing",
                             {{"exe", std::string(APP_EXE) + ".exe"}, {"payload", source ? source->string() : ""}}));
    const fs::path src = *source;

    Steps steps;
    steps.push_back(plan_step("stop_service",
                              in_order({pending("stop the service"), pending("stop what holds the program folder")})));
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
                                         pending("operators group"),
                                         pending("data folder"),
                                         [this, a, o, src] { record_eula(a, local(o->data_dir), src, log()); },
                                         [this, a, o] { record_consent(a, local(o->data_dir), log()); },
                                     })));
    steps.push_back(plan_step("service_firewall", in_order({pending("service"), pending("endpoint-helper task"),
                                                            pending("updater task"), pending("firewall rule")})));
    steps.push_back(plan_step("start_menu", in_order({pending("shell entries"), pending("uninstaller")})));
    if (a.w32time()) steps.push_back(plan_step("windows_time", pending("Windows time")));
    if (a.start())
        steps.push_back(plan_step(
            "start",
            in_order({pending("service start"), a.tray().value_or(false) ? pending("tray start") : StepAction{}})));
    return steps;
}

}  // namespace orvane::install::routine::windows_os
