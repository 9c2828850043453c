/*
 * Turns the answers into translated lines, in the order the page shows them. summary_lines checks
 * the action against verbs first, appends folder, tray and time lines as the action and platform
 * call for them, and ends with the lines of sharing_summary. On Linux it asks linux_time_choices
 * which time lines apply.
 */
#include "orvane/install/wizard_logic/summary.hpp"

#include "orvane/errors.hpp"
#include "orvane/telemetry/consent.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::wizard_logic {

const std::map<std::string, std::string, std::less<>>& verbs() {
    // Filled on the first call: the texts t gives then stay for the life of the process.
    static const std::map<std::string, std::string, std::less<>> verbs = {
        {"install", t("installer.wizard.install")},
        {"upgrade", t("installer.wizard.upgrade")},
        {"repair", t("installer.wizard.repair")},
        {"uninstall", t("installer.wizard.remove")},
    };
    return verbs;
}

std::vector<std::string> summary_lines(const Answers& a, bool windows, const ChronyPlan* plan, bool macos) {
    // Serves only the default folders; the time lines below test the two flags themselves.
    const std::string_view platform = windows ? "win32" : macos ? "darwin" : "linux";
    std::vector<std::string> lines;
    const auto verb = verbs().find(a.action());
    if (verb == verbs().end()) throw KeyError(a.action());
    lines.push_back(t("installer.summary.action", {{"verb", verb->second}}));
    if (a.action() == "install") {
        lines.push_back(
            t("installer.summary.program_folder", {{"path", a.install_dir().value_or(default_install_dir(platform))}}));
        lines.push_back(
            t("installer.summary.data_folder", {{"path", a.data_dir().value_or(default_data_dir(platform))}}));
    }
    if (a.action() == "uninstall") return lines;

    const std::string yes = t("installer.summary.yes");
    const std::string no = t("installer.summary.no");
    auto answer = [&](bool on) { return on ? yes : no; };
    lines.push_back(t("installer.summary.tray", {{"answer", answer(a.tray() != false)}}));
    if (windows) {
        lines.push_back(t("installer.summary.windows_time", {{"answer", answer(a.w32time())}}));
    } else if (macos) {
        lines.push_back(t("installer.summary.mac_time", {{"answer", answer(a.w32time())}}));
    } else {
        const TimeChoices choices = linux_time_choices(plan);
        // Reached when chrony is ready with timesyncd off, or when the plan is unsupported. A null
        // plan offers chrony and so takes the next branch.
        if (!choices.chrony && !choices.timesyncd)
            lines.push_back(t(plan != nullptr && plan->chrony_ready() ? "installer.summary.clock_chrony_ready"
                                                                      : "installer.summary.clock_left"));
        if (choices.chrony)
            lines.push_back(t("installer.summary.install_chrony", {{"answer", answer(a.install_chrony())}}));
        if (choices.timesyncd)
            lines.push_back(t("installer.summary.turn_off_timesyncd", {{"answer", answer(a.disable_timesyncd())}}));
    }
    for (std::string& line : sharing_summary(a)) lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> sharing_summary(const Answers& a) {
    std::vector<std::string> lines;
    for (const auto& [field, kind] : CONSENT_FIELDS) {
        const std::optional<bool> value = a.consent_field(field);
        // Upgrade and repair leave an open choice as it is stored; an install has no earlier
        // choice to keep, so the empty value goes on to summary_line.
        if (!value && a.action() != "install") {
            // The lookup is not checked, so each kind in CONSENT_FIELDS needs an entry in
            // telemetry::labels().
            lines.push_back(
                t("installer.summary.sharing_unchanged", {{"label", telemetry::labels().find(kind)->second}}));
        } else {
            lines.push_back(telemetry::summary_line(kind, value));
        }
    }
    return lines;
}

}  // namespace orvane::install::wizard_logic
