// Starting states of the wizard's switches and the port its finish page names.
#include "orvane/install/wizard_logic/starting_values.hpp"

#include <gtest/gtest.h>

#include "orvane/install/routine/manifest.hpp"
#include "orvane/telemetry/consent.hpp"
#include "orvane/text/text.hpp"
#include "shipped_texts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::install;
using namespace orvane::install::wizard_logic;
using orvane::t;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// Each row is asked with the fallback 4242, a number that appears in no row's file, so a result of
// 4242 means that the file's port was turned down. The pairs 0 and 1, and 65535 and 65536, fix the
// accepted range at 1 to 65535 from both sides.
TEST(ConfiguredPort, TakesOnlyAnIntegerInRange) {
    std::string deep_parts;  // a table header of 30,000 parts
    // Each pass adds one ".t", and the deep_header row puts "[t" in front. That row's own port,
    // 3601, is valid and stands before the long header, yet 4242 is wanted: the file counts as a
    // whole or not at all.
    for (int i = 0; i < 30000; ++i) deep_parts += ".t";
    struct Row {
        const char* name;
        std::optional<std::string> file;  // none: no config.toml
        std::int64_t want;
    };
    // Types are not converted: true, "3600" and 3600.0 all give the fallback, although two of them
    // read as a usable number. The dotted key server.port means the same as a port line under
    // [server], so it gives 3601.
    const Row rows[] = {
        {"missing_file", std::nullopt, 4242},
        {"not_toml", "[server\nport = 8000\n", 4242},
        {"not_utf8", "[server]\nname = \"\xff\"\nport = 8000\n", 4242},
        {"no_server_table", "[paths]\ndata = \"/x\"\n", 4242},
        {"server_not_a_table", "server = 8000\n", 4242},
        {"no_port", "[server]\nhost = \"127.0.0.1\"\n", 4242},
        {"zero", "[server]\nport = 0\n", 4242},
        {"too_large", "[server]\nport = 65536\n", 4242},
        {"negative", "[server]\nport = -80\n", 4242},
        {"flag", "[server]\nport = true\n", 4242},
        {"text", "[server]\nport = \"3600\"\n", 4242},
        {"real", "[server]\nport = 3600.0\n", 4242},
        {"legacy_port", "[server]\nhost = \"0.0.0.0\"\nport = 8000\n", 8000},
        {"lowest", "[server]\nport = 1\n", 1},
        {"highest", "[server]\nport = 65535\n", 65535},
        {"dotted_key", "server.port = 3601\n", 3601},
        {"deep_header", "[server]\nport = 3601\n[t" + deep_parts + "]\n", 4242},
    };
    for (const Row& r : rows) {
        // A fresh folder for each row keeps one row's config.toml from being seen by the next.
        TempDir dir;
        if (r.file) write_file(dir / "config.toml", *r.file);
        EXPECT_EQ(configured_port(dir.path(), 4242), r.want) << r.name;
    }
    TempDir dir;
    // The name exists here but cannot be read as a file. The fallback is 3600 this time, which
    // also shows that the caller's number comes back and not a fixed one.
    fs::create_directory(dir / "config.toml");
    EXPECT_EQ(configured_port(dir.path(), 3600), 3600) << "a folder named config.toml";
}

// The first source that has something to say decides: an explicit answer, then the manifest in the
// program folder, then on. The three folders hold a manifest saying no, one saying yes, and one
// that does not parse.
TEST(TrayDefault, AnswerThenManifestThenOn) {
    TempDir off, on, none;
    routine::write_manifest(off.path(), "/var/lib/orvane", Answers().with_tray(false));
    routine::write_manifest(on.path(), "/var/lib/orvane", Answers().with_tray(true));
    write_file(none / "install.json", "not json");
    const Answers unset;
    // Both explicit answers are paired with the manifest that says the opposite, so these two
    // lines fail if the manifest is asked first.
    EXPECT_FALSE(tray_default(Answers().with_tray(false), on.path()));
    EXPECT_TRUE(tray_default(Answers().with_tray(true), off.path()));
    EXPECT_FALSE(tray_default(unset, off.path()));
    EXPECT_TRUE(tray_default(unset, on.path()));
    EXPECT_TRUE(tray_default(unset, none.path())) << "invalid manifest";
    EXPECT_TRUE(tray_default(unset, std::nullopt)) << "no program folder";
    // The manifest in this folder says no, so a result of yes can only come from the action.
    // Without the uninstall action the same call gives no, as checked above.
    EXPECT_TRUE(tray_default(unset.with_action("uninstall"), off.path())) << "uninstall ignores the manifest";
}

// Writes a consent record into data_dir in the form the telemetry code reads back. It starts from
// all_off(), so a kind that is not listed, such as photo in the test below, is stored as off.
void store_consent(const fs::path& data_dir, std::initializer_list<std::pair<const char*, bool>> switches) {
    orvane::telemetry::Consent c = orvane::telemetry::all_off();
    for (const auto& [kind, on] : switches) {
        orvane::telemetry::Switch s = c.switch_(kind);
        s.on = on;
        s.changed = "2026-01-02";
        s.by = "settings";
        // The result has to be assigned back, so that each pass builds on the switches set before
        // it and the record ends up with all of them.
        c = c.with_switch(kind, s);
    }
    write_file(orvane::telemetry::path(data_dir), orvane::telemetry::detail::_to_doc(c).dump());
}

// Each of the four kinds is settled on its own: the answer if one was given, else the stored
// switch, else off. One call can therefore mix sources, as answers_win_over_stored does.
TEST(SharingDefaults, AnswersThenStoredConsentThenOff) {
    TempDir data;
    store_consent(data.path(), {{"crash", true}, {"usage", true}, {"clock", false}});
    // Both answers contradict the stored record: crash is stored on and answered off, clock is
    // stored off and answered on. Usage is left open and falls to the stored on; photo has neither
    // and ends off.
    const Answers base = Answers().with_crash_reports(false).with_clock_data(true);
    struct Row {
        const char* name;
        std::optional<fs::path> data_dir;
        Answers base;
        SharingDefaults want;
    };
    // The last row points at a folder that was not created. Reading it yields all off instead of
    // an error, and the photo answer still counts.
    const Row rows[] = {
        {"no_folder_all_unset",
         std::nullopt,
         Answers(),
         {{"crash", false}, {"usage", false}, {"clock", false}, {"photo", false}}},
        {"no_folder_answers_kept",
         std::nullopt,
         base,
         {{"crash", false}, {"usage", false}, {"clock", true}, {"photo", false}}},
        {"stored_where_unset",
         data.path(),
         Answers(),
         {{"crash", true}, {"usage", true}, {"clock", false}, {"photo", false}}},
        {"answers_win_over_stored",
         data.path(),
         base,
         {{"crash", false}, {"usage", true}, {"clock", true}, {"photo", false}}},
        {"unreadable_record_is_all_off",
         data / "missing",
         Answers().with_gear_photos(true),
         {{"crash", false}, {"usage", false}, {"clock", false}, {"photo", true}}},
    };
    for (const Row& r : rows) EXPECT_EQ(sharing_defaults(r.data_dir, r.base), r.want) << r.name;
}

// Support is expressed through the package manager alone: an unsupported plan leaves that field at
// its default.
ChronyPlan plan(bool installed, bool active, bool timesyncd_active, bool supported) {
    ChronyPlan p;
    p.installed = installed;
    p.active = active;
    p.timesyncd_active = timesyncd_active;
    if (supported) p.distro.package_manager = "apt";
    return p;
}

// The checks run in order. Installed and active together settle the text before support is looked
// at, so ready_on_unsupported_distro still reads as ready. Only then does timesyncd matter, and it
// changes the text and raises the second flag. A plan that is not ready turns on support, and a
// missing plan still raises the first flag.
TEST(LinuxTimeChoices, ReadsThePlanInOrder) {
    struct Row {
        const char* name;
        std::optional<ChronyPlan> plan;
        TimeChoices want;
    };
    const Row rows[] = {
        {"no_plan", std::nullopt, {t("installer.options.time_unknown"), true, false}},
        {"ready_timesyncd_off",
         plan(true, true, false, true),
         {t("installer.options.time_chrony_ready"), false, false}},
        {"ready_on_unsupported_distro",
         plan(true, true, false, false),
         {t("installer.options.time_chrony_ready"), false, false}},
        {"ready_timesyncd_on", plan(true, true, true, true), {t("installer.options.time_two_services"), false, true}},
        {"installed_not_active", plan(true, false, true, true), {t("installer.options.time_offer"), true, false}},
        {"unsupported", plan(false, false, true, false), {t("installer.options.time_unsupported"), false, false}},
        {"supported", plan(false, false, false, true), {t("installer.options.time_offer"), true, false}},
    };
    // The function takes a pointer that may be null, so an empty optional becomes nullptr.
    // Otherwise the pointer refers to the plan inside the row, which outlives the call.
    for (const Row& r : rows) EXPECT_EQ(linux_time_choices(r.plan ? &*r.plan : nullptr), r.want) << r.name;
}

// The rows fix this order: a host that is not Linux gives no, a ready chrony gives no, and both
// hold even when chrony was asked for. After that an explicit yes wins, even on an unsupported
// system. With no answer, a missing or supported plan gives yes and an unsupported one gives no.
TEST(ChronyDefault, Precedence) {
    const Answers wants = Answers().with_install_chrony(true);
    const Answers unset;
    const ChronyPlan ready = plan(true, true, true, true);
    const ChronyPlan unsupported = plan(false, false, true, false);
    const ChronyPlan supported = plan(false, false, true, true);
    struct Row {
        const char* name;
        Answers base;
        // Points at the plans declared above, which must stay alive as long as the rows; null
        // stands for no plan.
        const ChronyPlan* plan;
        bool linux_host;
        bool want;
    };
    const Row rows[] = {
        {"not_linux_even_when_asked", wants, &supported, false, false},
        {"not_linux_without_plan", unset, nullptr, false, false},
        {"ready_even_when_asked", wants, &ready, true, false},
        {"no_plan", unset, nullptr, true, true},
        {"supported", unset, &supported, true, true},
        {"unsupported", unset, &unsupported, true, false},
        {"unsupported_but_asked", wants, &unsupported, true, true},
    };
    for (const Row& r : rows) EXPECT_EQ(chrony_default(r.base, r.plan, r.linux_host), r.want) << r.name;
}

}  // namespace
