// The time-sync plan records and their application, and the Linux backend's time-sync step.
#include "orvane/install/routine/linux/timesync.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "orvane/install/routine/commands.hpp"
#include "orvane/install/routine/linux/backend.hpp"

namespace orvane::install::routine::timesync_linux {

std::string ChronyPlan::status_line() const {
    std::vector<std::string> parts;
    if (chrony_ready()) parts.push_back("chrony is installed and running");
    if (timesyncd_off()) parts.push_back(std::string(TIMESYNCD) + " is off");
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
    return out;
}

std::vector<Step> ChronyPlan::steps(bool install, bool disable_timesyncd) const {
    std::vector<Step> out;
    if (install) out.insert(out.end(), install_steps.begin(), install_steps.end());
    if (disable_timesyncd) out.insert(out.end(), disable_timesyncd_steps.begin(), disable_timesyncd_steps.end());
    if (install) {
        out.insert(out.end(), dropin_steps.begin(), dropin_steps.end());
        out.insert(out.end(), enable_steps.begin(), enable_steps.end());
    }
    return out;
}

std::vector<StepResult> apply(const ChronyPlan& plan, const Runner& runner, bool install, bool disable_timesyncd) {
    std::vector<StepResult> results;
    for (const auto& step : plan.steps(install, disable_timesyncd)) {
        auto [rc, output] = runner(step.argv, step.env);
        results.push_back({step, rc, output});
        if (rc != 0 && !step.optional) break;
    }
    return results;
}

bool succeeded(const std::vector<StepResult>& results) {
    for (const auto& r : results)
        if (r.returncode != 0 && !r.step.optional) return false;
    return true;
}

namespace {

std::string safe_path() {
    std::string out;
    for (std::size_t i = 0; i < SAFE_DIRS.size(); ++i) out += (i ? ":" : "") + SAFE_DIRS[i];
    return out;
}

std::optional<std::string> resolve_command(const std::string& name) {
    auto is_exec = [](const std::string& p) {
        std::error_code ec;
        return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        if (!name.empty() && name[0] == '/' && is_exec(name)) return name;
        return std::nullopt;
    }
    for (const auto& dir : SAFE_DIRS) {
        std::string p = dir + "/" + name;
        if (is_exec(p)) return p;
    }
    return std::nullopt;
}

}  // namespace

std::pair<int, std::string> system_runner(const std::vector<std::string>& argv, const Env& env) {
    if (argv.empty()) return {127, ": not found in " + safe_path()};
    auto program = resolve_command(argv[0]);
    if (!program) return {127, argv[0] + ": not found in " + safe_path()};
    Env full = {{"PATH", safe_path()}, {"LANG", "C"}, {"LC_ALL", "C"}};
    for (const auto& [k, v] : env) full[k] = v;
    std::vector<std::string> resolved = argv;
    resolved[0] = *program;
    auto result = routine::system_execute(resolved, full);
    return {result.code, result.output};
}

ChronyPlan chrony_plan() { return ChronyPlan{}; }

}  // namespace orvane::install::routine::timesync_linux

namespace orvane::install::routine {

timesync_linux::ChronyPlan LinuxBackend::_payload_chrony_plan() { return timesync_linux::chrony_plan(); }

void LinuxBackend::_timesync(const Answers& a) {
    const timesync_linux::ChronyPlan plan = chrony_plan_();
    if (a.install_chrony() && !plan.supported())
        log().warn("unknown distro (" + plan.distro.id + "): install chrony with your package manager");
    const bool install = a.install_chrony() && !plan.chrony_ready();
    const bool disable = a.disable_timesyncd() && !plan.timesyncd_off();
    if (!install && !disable) {
        std::string status = plan.status_line();
        log().info("Time sync already in place (" + (status.empty() ? std::string("nothing to do") : status) +
                   "); left as it is.");
        return;
    }
    const auto results = timesync_linux::apply(plan, chrony_runner, install, disable);
    for (const auto& r : results) {
        std::string line = "  >";
        for (const auto& arg : r.step.argv) line += " " + arg;
        log().info(line + " -> " + std::to_string(r.returncode));
    }
    if (!timesync_linux::succeeded(results))
        log().warn("time sync setup did not finish; Orvane is installed, set up chrony by hand");
}

}  // namespace orvane::install::routine
