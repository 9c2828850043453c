/*
 * Pins the values and texts that the install plans share: exit codes, file names, step keys, step
 * explanations and the version text. Expected texts are fetched from the catalogue by key, so a
 * new wording does not break them, but a changed key or choice does. The step keys are compared
 * with a written-out list and then with the tables of the three platforms. The version test passes
 * in its two sources as functions and counts the calls of the second.
 */
#include "orvane/install/routine/constants.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/linux/plan.hpp"
#include "orvane/install/routine/macos/plan.hpp"
#include "orvane/install/routine/windows/plan.hpp"
#include "orvane/text/text.hpp"

using namespace orvane::install::routine;
using orvane::install::Answers;
using orvane::install::AnswersFields;

TEST(PlanConstants, Values) {
    EXPECT_EQ(EXIT_OK, 0);
    EXPECT_EQ(EXIT_FAILED, 1);
    EXPECT_EQ(EXIT_FAILED, EXIT_FAILURE);
    EXPECT_EQ(EXIT_BAD_ANSWERS, 2);
    EXPECT_EQ(EXIT_ELEVATION, 3);
    // Set-user, set-group and the write bits of group and others, 06022 in octal. Taking them off
    // 04775 leaves 0755.
    EXPECT_EQ(STRIP_BITS, static_cast<unsigned>(S_ISUID | S_ISGID | S_IWGRP | S_IWOTH));
    EXPECT_EQ(MANIFEST, "install.json");
    EXPECT_EQ(UNIT, "orvane.service");
    EXPECT_EQ(USER_LOG_FILES.front(), "tray.log");
    EXPECT_EQ(USER_LOG_FILES.back(), "update-seen.json");
    // The rule's last four characters close the script and end its last line, so the 12 line ends
    // below mean 12 whole lines.
    EXPECT_EQ(POLKIT_RULE.substr(POLKIT_RULE.size() - 4), "});\n");
    EXPECT_EQ(std::count(POLKIT_RULE.begin(), POLKIT_RULE.end(), '\n'), 12);
}

TEST(StepText, ByKeyAndTimeSync) {
    EXPECT_EQ(step_text("copy_files"), orvane::t("installer.step_text.copy_files"));
    struct Case {
        bool chrony;
        bool timesyncd;
        const char* key;
    };
    // With answers at hand the time step's text depends on both choices. When neither is chosen it
    // falls back to the timesyncd text, so four combinations share three texts.
    const Case cases[] = {
        {true, true, "installer.step_text.sync_both"},
        {true, false, "installer.step_text.sync_chrony"},
        {false, true, "installer.step_text.sync_timesyncd"},
        {false, false, "installer.step_text.sync_timesyncd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Answers a(AnswersFields{.install_chrony = c.chrony, .disable_timesyncd = c.timesyncd});
        EXPECT_EQ(step_text("time_sync", &a), orvane::t(c.key));
    }
    // Without answers the same key gives its general text, like any other step.
    EXPECT_EQ(step_text("time_sync"), orvane::t("installer.step_text.time_sync"));
    EXPECT_EQ(step_text("mac_network_time"), orvane::t("installer.step_text.mac_network_time"));
    // An unknown key does not throw; the third argument comes back unchanged.
    EXPECT_EQ(step_text("no_step_at_all", nullptr, "A step"), "A step") << "a key of no table: the title given";
}

// Two keys whose titles read alike keep their own explanations: the text follows the key, never the title.
TEST(StepText, EqualTitlesKeepTheirOwnExplanations) {
    for (std::string_view key : STEP_KEYS)
        EXPECT_EQ(step_text(key), orvane::t(step_catalogue_key(key, StepText::explanation))) << key;
}

// The comparison is exact in content and order. A new step in a backend's table needs its key here
// too: 12 keys come from Linux, 5 are added by Windows and 3 by macOS.
TEST(StepText, TheExplainedKeysComeFromTheBackendsStepLists) {
    // The Linux plans' keys, then the Windows plans' that Linux has not, then the macOS plans' own.
    EXPECT_EQ(std::vector<std::string_view>(STEP_KEYS.begin(), STEP_KEYS.end()),
              (std::vector<std::string_view>{"stop_service",
                                             "copy_files",
                                             "service_account",
                                             "service",
                                             "menu_tray",
                                             "time_sync",
                                             "start",
                                             "remove_service",
                                             "remove_menu",
                                             "remove_app",
                                             "remove_data",
                                             "keep_data",
                                             "operators_group",
                                             "service_firewall",
                                             "start_menu",
                                             "windows_time",
                                             "remove_start_menu",
                                             "mac_launcher_tray",
                                             "mac_network_time",
                                             "mac_remove_launcher"}));
    // Every step key of every backend's tables is among them, and each has its title and explanation.
    std::vector<std::string_view> all;
    // A braced list in a loop needs one element type, so the three tables must keep the same type.
    // Keys shared by platforms are gathered more than once, which does no harm as each is only
    // looked up.
    for (const auto& list : {linux_steps::INSTALL, win_steps::INSTALL, macos_steps::INSTALL})
        all.insert(all.end(), list.begin(), list.end());
    for (const auto& list : {linux_steps::UNINSTALL, win_steps::UNINSTALL, macos_steps::UNINSTALL})
        all.insert(all.end(), list.begin(), list.end());
    // These entries are records and not bare keys, so the key is taken from each.
    for (const auto& key : linux_steps::ORPHAN_UNINSTALL_STEPS) all.push_back(key.key);
    for (std::string_view key : all) {
        EXPECT_NE(std::find(STEP_KEYS.begin(), STEP_KEYS.end(), key), STEP_KEYS.end()) << key;
        EXPECT_NO_THROW(orvane::t(step_catalogue_key(key, StepText::explanation))) << key;
    }
    // One key leads to two catalogue entries: the title under installer.steps, which is the
    // default, and the explanation under installer.step_text.
    EXPECT_EQ(step_catalogue_key("copy_files"), "installer.steps.copy_files");
    EXPECT_EQ(step_catalogue_key("copy_files", StepText::explanation), "installer.step_text.copy_files");
    EXPECT_EQ(step_title("copy_files"), orvane::t("installer.steps.copy_files"));
}

TEST(Version, ThreeOutcomes) {
    // The return type is written out because a body that only throws would otherwise give a
    // function returning void, which cannot serve as a source of text.
    auto fails = []() -> std::string { throw std::runtime_error("cannot load"); };
    int status_calls = 0;
    auto status = [&] {
        ++status_calls;
        return std::string("dev");
    };
    EXPECT_EQ(version_text({[] { return std::string("1.4.0-rc1"); }, status}), "1.4.0-rc1");
    // A text from the first source is final, so the second is not asked.
    EXPECT_EQ(status_calls, 0);
    // Empty is not a failure: it hands over to the second source, the one call counted in this
    // test.
    EXPECT_EQ(version_text({[] { return std::string(); }, status}), "dev");
    EXPECT_EQ(version_text({fails, status}), "unknown");
    EXPECT_EQ(status_calls, 1) << "a failed flavour read does not consult the status module";
    // A throw from either source ends in unknown and does not leave version_text.
    EXPECT_EQ(version_text({[] { return std::string(); }, fails}), "unknown");
    // The real sources may give any text in a build, so only its presence is checked.
    EXPECT_FALSE(detail::_version().empty());
}
