// Every text the wizard's plain functions show is in the shipped catalogue, with the fields they pass.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "orvane/text/text.hpp"
#include "shipped_texts.hpp"
#include "support/scoped_env.hpp"

namespace {

using orvane::text::Fields;

// One catalogue key with the fields its caller passes. Empty braces mean that the text is used
// without any fields.
struct Text {
    const char* key;
    // Values may be strings or numbers: by_navigating passes its port as the integer 3600, the
    // others pass strings.
    Fields fields;
};

// The list is kept by hand, and nothing ties it to the code that uses the keys. A key added to the
// wizard is checked only once it has a row here, and a renamed field must be renamed here as well.
// The field names matter, while the values are samples. An empty value, as for data_deleted and
// data_kept, still counts as passing the field.
const Text TEXTS[] = {
    {"installer.wizard.heading_install", {}},
    {"installer.wizard.heading_upgrade", {}},
    {"installer.wizard.heading_repair", {}},
    {"installer.wizard.heading_remove", {}},
    {"installer.wizard.past_installed", {}},
    {"installer.wizard.past_upgraded", {}},
    {"installer.wizard.past_repaired", {}},
    {"installer.wizard.past_removed", {}},
    {"installer.wizard.past_changed", {}},
    {"installer.wizard.quit_prompt", {{"what", "installed"}}},
    {"installer.wizard.install", {}},
    {"installer.wizard.upgrade", {}},
    {"installer.wizard.repair", {}},
    {"installer.wizard.remove", {}},
    {"installer.folders.what_program", {}},
    {"installer.folders.what_data", {}},
    {"installer.folders.enter_path", {{"what", "the data folder"}}},
    {"installer.folders.bad_character", {{"what", "the data folder"}}},
    {"installer.folders.control_character", {{"what", "the data folder"}}},
    {"installer.folders.whole_path", {{"what", "the data folder"}, {"where", "starting with /"}}},
    {"installer.folders.where_windows", {}},
    {"installer.folders.where_unix", {}},
    {"installer.folders.data_inside_program", {}},
    {"installer.options.time_unknown", {}},
    {"installer.options.time_chrony_ready", {}},
    {"installer.options.time_two_services", {}},
    {"installer.options.time_unsupported", {}},
    {"installer.options.time_offer", {}},
    {"installer.licence.missing", {}},
    {"installer.licence.notices_title", {}},
    {"installer.summary.action", {{"verb", "Install"}}},
    {"installer.summary.program_folder", {{"path", "/opt/orvane"}}},
    {"installer.summary.data_folder", {{"path", "/var/lib/orvane"}}},
    {"installer.summary.yes", {}},
    {"installer.summary.no", {}},
    {"installer.summary.tray", {{"answer", "yes"}}},
    {"installer.summary.windows_time", {{"answer", "yes"}}},
    {"installer.summary.mac_time", {{"answer", "yes"}}},
    {"installer.summary.clock_chrony_ready", {}},
    {"installer.summary.clock_left", {}},
    {"installer.summary.install_chrony", {{"answer", "yes"}}},
    {"installer.summary.turn_off_timesyncd", {{"answer", "yes"}}},
    {"installer.summary.sharing_unchanged", {{"label", "Crash reports"}}},
    {"installer.rollback.put_back", {}},
    {"installer.rollback.remove_installed", {}},
    {"installer.rollback.failure_question", {{"step", "Copy"}, {"error", "disk full"}, {"what", "undo"}}},
    {"installer.finish.failed", {}},
    {"installer.finish.stopped", {{"log", "/var/log/orvane-installer.log"}}},
    {"installer.finish.removed", {}},
    {"installer.finish.done", {{"done", "Installed"}}},
    {"installer.finish.open_when_ready", {{"place", "from the menu"}}},
    {"installer.finish.still_starting", {}},
    {"installer.finish.will_open", {}},
    {"installer.finish.open_in_browser", {}},
    {"installer.finish.sign_in", {}},
    {"installer.finish.reopen", {{"ways", "from the menu"}, {"last", "by going there"}}},
    {"installer.finish.by_navigating", {{"port", 3600}}},
    {"installer.finish.from_menu", {{"menu", "Start menu"}}},
    {"installer.finish.menu_start", {}},
    {"installer.finish.menu_applications", {}},
    {"installer.finish.menu_default", {}},
    {"installer.finish.icon_taskbar", {}},
    {"installer.finish.icon_menu_bar", {}},
    {"installer.finish.icon_tray", {}},
    {"installer.finish.in_folder", {{"folder", "/var/lib/orvane"}}},
    {"installer.finish.data_deleted", {{"where", ""}}},
    {"installer.finish.data_kept", {{"where", ""}}},
    {"installer.finish.delete_later_windows", {}},
    {"installer.finish.delete_later_mac", {}},
    {"installer.finish.delete_later_linux", {{"folder", "/var/lib/orvane"}}},
    {"installer.finish.account_kept", {{"user", "orvane"}, {"group", "orvane"}}},
};

// Renders every row against the catalogue of the source tree, which the environment from
// shipped_texts.hpp selects before the first test runs. Each row must pass four checks: no
// exception, not the bare key, not empty, and no open brace left.
TEST(WizardTexts, EveryKeyHasItsTextAndFields) {
    // Strict mode holds for the whole loop, because the object lives until the end of the test.
    const orvane::testing::ScopedEnv strict(orvane::text::STRICT_VARIABLE, "1");
    for (const Text& text : TEXTS) {
        // Declared outside the macro because the checks below read it. If the call throws, it
        // stays empty and the emptiness check fails for that key too.
        std::string rendered;
        // These are EXPECT and not ASSERT checks, so the loop goes on after a failure and one run
        // names every bad key.
        EXPECT_NO_THROW(rendered = orvane::t(text.key, text.fields)) << text.key;
        EXPECT_NE(rendered, text.key) << text.key;
        EXPECT_FALSE(rendered.empty()) << text.key;
        // A brace left in the result is taken as a placeholder that none of the row's fields
        // filled. The rendered text is printed with the key, so the failure shows which one it
        // was.
        EXPECT_EQ(rendered.find('{'), std::string::npos) << text.key << ": " << rendered;
    }
}

}  // namespace
