// The summary page's list of decisions.
#include "orvane/install/wizard_logic/summary.hpp"

#include <gtest/gtest.h>

#include "orvane/telemetry/consent.hpp"
#include "orvane/text/text.hpp"
#include "shipped_texts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::install;
using namespace orvane::install::wizard_logic;
using orvane::t;
using Lines = std::vector<std::string>;

std::string yes_no(bool on) { return t(on ? "installer.summary.yes" : "installer.summary.no"); }
// The expected lines are built from the same catalogue keys as the real ones. The tests therefore
// check which lines appear, in what order and with which values, and do not break when the wording
// changes.
std::string action_line(const char* verb_key) { return t("installer.summary.action", {{"verb", t(verb_key)}}); }
std::string tray(bool on) { return t("installer.summary.tray", {{"answer", yes_no(on)}}); }
std::string chrony(bool on) { return t("installer.summary.install_chrony", {{"answer", yes_no(on)}}); }
std::string timesyncd(bool on) { return t("installer.summary.turn_off_timesyncd", {{"answer", yes_no(on)}}); }
std::string folders(const char* key, const fs::path& p) { return t(key, {{"path", p}}); }
std::string shared(const char* kind, std::optional<bool> on) { return orvane::telemetry::summary_line(kind, on); }
// The kind must be a key of labels(), because the iterator from find is dereferenced directly.
std::string unchanged(const char* kind) {
    return t("installer.summary.sharing_unchanged", {{"label", orvane::telemetry::labels().find(kind)->second}});
}
// The order crash, usage, clock, photo is part of what is tested, since whole lists are compared.
Lines all_off() {
    return {shared("crash", false), shared("usage", false), shared("clock", false), shared("photo", false)};
}

// The first list is taken by value, so it can be extended and returned while the caller's list
// stays as it was.
Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One flag sets both installed and active, so a plan here is either fully ready or not installed;
// the half-way state is covered by the starting values tests.
ChronyPlan plan(bool ready, bool timesyncd_active, bool supported) {
    ChronyPlan p;
    p.installed = ready;
    p.active = ready;
    p.timesyncd_active = timesyncd_active;
    if (supported) p.distro.package_manager = "dnf";
    return p;
}

// The answers also carry a tray choice and remove_data, and neither may add a line. The second
// argument selects Windows, and the result is the same with it on or off.
TEST(SummaryLines, UninstallIsTheActionLineAlone) {
    const Answers a = Answers({.action = "uninstall", .tray = false, .remove_data = true});
    EXPECT_EQ(summary_lines(a, false), Lines{action_line("installer.wizard.remove")});
    EXPECT_EQ(summary_lines(a, true), Lines{action_line("installer.wizard.remove")});
}

// An install lists the action, the program folder, the data folder, the tray, the clock and then
// the four sharing lines. The three full comparisons run this for Linux, Windows and macOS, each
// with its own default folders and its own clock line.
TEST(SummaryLines, InstallFoldersAreThePlatformDefaultsUnlessGiven) {
    const Answers a;
    const Lines sharing = all_off();
    // Builds the four lines that come before the clock line. The tray is shown as yes because none
    // of the answers used with it sets one.
    auto head = [](const fs::path& program, const fs::path& data) {
        return Lines{action_line("installer.wizard.install"), folders("installer.summary.program_folder", program),
                     folders("installer.summary.data_folder", data), tray(true)};
    };
    // With no plan and no chrony answer the line says no. An open Windows time answer, in the next
    // check, says yes.
    EXPECT_EQ(summary_lines(a, false),
              concat(concat(head("/opt/orvane", "/var/lib/orvane"), {chrony(false)}), sharing));
    EXPECT_EQ(summary_lines(a, true), concat(concat(head(default_install_dir("win32"), default_data_dir("win32")),
                                                    {t("installer.summary.windows_time", {{"answer", yes_no(true)}})}),
                                             sharing));
    // The macOS line takes its answer from w32time, the same field that Windows uses, so setting
    // that to false turns this line to no.
    EXPECT_EQ(summary_lines(a.with_w32time(false), false, nullptr, true),
              concat(concat(head("/usr/local/orvane", "/Library/Application Support/Orvane"),
                            {t("installer.summary.mac_time", {{"answer", yes_no(false)}})}),
                     sharing));
    // Only positions 1 and 2 are checked here, the two folder lines after the action. The space in
    // the data folder must come through unchanged.
    const Answers given = a.with_install_dir(fs::path("/opt/orvane")).with_data_dir(fs::path("/srv/orvane data"));
    EXPECT_EQ(summary_lines(given, false).at(1), folders("installer.summary.program_folder", "/opt/orvane"));
    EXPECT_EQ(summary_lines(given, false).at(2), folders("installer.summary.data_folder", "/srv/orvane data"));
}

// Without the folder lines the list has seven entries. Usage and photo were answered and show
// their values, even the explicit off; crash and clock were left open and are reported as
// unchanged, not as off.
TEST(SummaryLines, UpgradeAndRepairShowNoFoldersAndKeepOpenSharingUnchanged) {
    for (const char* action : {"upgrade", "repair"}) {
        const Answers a = Answers({.action = action}).with_usage_statistics(true).with_gear_photos(false);
        // The conversion to std::string makes this compare the characters; two const char pointers
        // would be compared by address.
        const char* verb = std::string(action) == "upgrade" ? "installer.wizard.upgrade" : "installer.wizard.repair";
        EXPECT_EQ(summary_lines(a, false), (Lines{action_line(verb), tray(true), chrony(false), unchanged("crash"),
                                                  shared("usage", true), unchanged("clock"), shared("photo", false)}))
            << action;
    }
}

// Index 3 is the tray line of an install: it follows the action and the two folders. An open
// answer counts as yes.
TEST(SummaryLines, TrayIsNoOnlyWhenExplicitlyOff) {
    EXPECT_EQ(summary_lines(Answers().with_tray(false), false).at(3), tray(false));
    EXPECT_EQ(summary_lines(Answers().with_tray(true), false).at(3), tray(true));
    EXPECT_EQ(summary_lines(Answers(), false).at(3), tray(true));
}

TEST(SummaryLines, WindowsWinsOverMacos) {
    // Both platform flags are set. A repair has no folder lines, so the clock line is at index 2,
    // and the total of 1 action, 1 tray, 1 clock and 4 sharing lines leaves no room for a second,
    // macOS line.
    const Lines lines = summary_lines(Answers({.action = "repair"}), true, nullptr, true);
    EXPECT_EQ(lines.at(2), t("installer.summary.windows_time", {{"answer", yes_no(true)}}));
    EXPECT_EQ(lines.size(), 7u);
}

// Both clock switches are answered yes in every row, so the differences come from the plan alone.
// An answer is shown only where its switch applies: with chrony ready and timesyncd off, neither
// yes appears.
TEST(SummaryLines, LinuxClockLinesFollowTheOfferedSwitches) {
    const Answers a = Answers({.action = "upgrade", .install_chrony = true, .disable_timesyncd = true});
    const ChronyPlan ready_alone = plan(true, false, true);
    const ChronyPlan ready_with_timesyncd = plan(true, true, true);
    const ChronyPlan unsupported = plan(false, true, false);
    const ChronyPlan supported = plan(false, true, true);
    struct Row {
        const char* name;
        const ChronyPlan* plan;
        Lines clock;
    };
    const Row rows[] = {
        {"no_plan", nullptr, {chrony(true)}},
        {"chrony_ready", &ready_alone, {t("installer.summary.clock_chrony_ready")}},
        {"two_services", &ready_with_timesyncd, {timesyncd(true)}},
        {"unsupported", &unsupported, {t("installer.summary.clock_left")}},
        {"supported", &supported, {chrony(true)}},
    };
    for (const Row& r : rows) {
        const Lines lines = summary_lines(a, false, r.plan);
        // Action and tray lines, the clock lines, then the four sharing lines: never two clock states at once.
        ASSERT_EQ(lines.size(), 2 + r.clock.size() + 4) << r.name;
        // The size check above has to stop the test first, because a shorter list would make these
        // two iterators cross. With chrony_ready there are 7 lines, so the slice is the single
        // line at index 2.
        EXPECT_EQ(Lines(lines.begin() + 2, lines.end() - 4), r.clock) << r.name;
    }
}

// An open choice reads as off for an install, which has no earlier setting to keep, and as
// unchanged for a repair. For an uninstall this function still returns its four lines; it is
// summary_lines that leaves them out.
TEST(SharingSummary, InstallShowsOpenChoicesAsOffOthersAsUnchanged) {
    const Answers a = Answers().with_crash_reports(true).with_clock_data(false);
    EXPECT_EQ(sharing_summary(a),
              (Lines{shared("crash", true), shared("usage", false), shared("clock", false), shared("photo", false)}));
    EXPECT_EQ(sharing_summary(a.with_action("repair")),
              (Lines{shared("crash", true), unchanged("usage"), shared("clock", false), unchanged("photo")}));
    EXPECT_EQ(sharing_summary(a.with_action("uninstall")).size(), 4u);
}

TEST(Verbs, OnePerAction) {
    EXPECT_EQ(verbs().at("install"), t("installer.wizard.install"));
    EXPECT_EQ(verbs().at("upgrade"), t("installer.wizard.upgrade"));
    EXPECT_EQ(verbs().at("repair"), t("installer.wizard.repair"));
    // The uninstall action is worded with the key named remove. The size check below catches an
    // action that is added without a line here.
    EXPECT_EQ(verbs().at("uninstall"), t("installer.wizard.remove"));
    EXPECT_EQ(verbs().size(), 4u);
}

}  // namespace
