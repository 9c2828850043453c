/*
 * Pins down the notice texts of the status report: how an age is worded, when a staged update is
 * announced and when a USB reset is worth a line. The expected texts come from the same catalogue
 * as the real ones, so the tests fix the choice of text and its numbers, not the wording. Time,
 * boot time and the reset summary are passed in or faked, which keeps the ages exact. The update
 * notices are read from a real file in a temporary folder.
 */
#include "orvane/status/notices.hpp"

#include <gtest/gtest.h>

#include "orvane/text/text.hpp"
#include "support/fake_service_ports.hpp"
#include "support/temp_dir.hpp"

namespace st = orvane::status;
using orvane::t;
using orvane::testing::FakePorts;
using orvane::testing::write_file;
using st::Json;

namespace {

std::string secs(long long n) { return t("service_status.ago.seconds", {{"count", n}}); }
std::string mins(long long n) { return t("service_status.ago.minutes", {{"count", n}}); }
std::string hours(long long n) { return t("service_status.ago.hours", {{"count", n}}); }

}  // namespace

// Seconds are cut to whole numbers, while minutes and hours are rounded with halves going to the
// even number. The unit changes at 90 seconds and at 90 minutes (5400 seconds).
TEST(AgoText, Table) {
    struct Row {
        double seconds;
        std::string text;
    };
    // 150 / 60 = 2.5 gives 2 but 210 / 60 = 3.5 gives 4, and likewise 9000 / 3600 = 2.5 gives 2
    // and 12600 / 3600 = 3.5 gives 4. A negative age reads as 0 seconds.
    const std::vector<Row> rows = {
        {0, secs(0)},     {-3, secs(0)},    {89.9, secs(89)}, {90, mins(2)},    {150, mins(2)},   {210, mins(4)},
        {5370, mins(90)}, {5399, mins(90)}, {5400, hours(2)}, {7200, hours(2)}, {9000, hours(2)}, {12600, hours(4)},
    };
    for (const auto& row : rows) EXPECT_EQ(st::detail::ago_text(row.seconds), row.text) << row.seconds;
    // If a missing text came back as its bare key, both sides of a row could match without any
    // number being checked.
    EXPECT_NE(secs(1), "service_status.ago.seconds") << "the catalogue has the texts";
}

// The member counts when it holds something: a non-empty text gives the notice as true does, while
// false and an empty object do not. Unreadable or wrongly shaped documents give no notice and no
// exception.
TEST(UpdateNotices, OnlyATrueStagedMemberGivesTheNotice) {
    orvane::testing::TempDir dir;
    const std::vector<std::string> notice = {t("service_status.notice.dependency_update_staged")};
    struct Row {
        const char* name;
        std::optional<std::string> text;
        bool notice;
    };
    const std::vector<Row> rows = {
        {"no file", std::nullopt, false},
        {"staged true", R"({"staged": true})", true},
        {"staged text", R"({"staged": "numpy 2"})", true},
        {"staged false", R"({"staged": false})", false},
        {"staged empty object", R"({"staged": {}})", false},
        {"no staged member", R"({"other": 1})", false},
        {"top-level array", R"([{"staged": true}])", false},
        {"broken JSON", R"({"staged": tr)", false},
        {"not UTF-8", "{\"staged\": \"\xff\"}", false},
    };
    for (const auto& row : rows) {
        // Clears the previous row's file, so a row without text really runs without one wherever
        // it stands in the table.
        std::filesystem::remove(dir / "environment-state.json");
        if (row.text) write_file(dir / "environment-state.json", *row.text);
        EXPECT_EQ(st::detail::update_notices(dir.path()), row.notice ? notice : std::vector<std::string>{}) << row.name;
    }
}

TEST(UsbResetNotices, RecentSuccessfulResetsAfterTheBoot) {
    FakePorts fake;
    st::StatusDeps deps;
    deps.ports = fake.ports();
    auto notice = [](const std::string& ago) {
        return std::vector<std::string>{
            t("service_status.warning.usb_reset", {{"message", "Hub reset"}, {"ago", ago}})};
    };
    struct Row {
        const char* name;
        Json summary;
        std::optional<double> boot;
        std::vector<std::string> expected;
    };
    // With the clock at 1000, a reset at 970 is 30 seconds old.
    const Json last = {{"time_unix", 970.0}};
    // A reset at the very moment of the boot still counts (970 against 970), one before it does
    // not (970 against 980). A reset at 1100 lies 100 seconds ahead and reads as 0 seconds.
    // Without a last record the time is 0.0, so the age is 1000 / 60 = 16.7, rounded to 17
    // minutes.
    const std::vector<Row> rows = {
        {"30 s ago",
         {{"recent", true}, {"ok", true}, {"last", last}, {"message", "Hub reset"}},
         900.0,
         notice(secs(30))},
        {"failed", {{"recent", true}, {"ok", false}, {"last", last}, {"message", "Hub reset"}}, 900.0, {}},
        {"not recent", {{"recent", false}, {"ok", true}, {"last", last}, {"message", "Hub reset"}}, 900.0, {}},
        {"before the boot", {{"recent", true}, {"ok", true}, {"last", last}, {"message", "Hub reset"}}, 980.0, {}},
        {"exactly at the boot",
         {{"recent", true}, {"ok", true}, {"last", last}, {"message", "Hub reset"}},
         970.0,
         notice(secs(30))},
        {"in the future",
         {{"recent", true}, {"ok", true}, {"last", {{"time_unix", 1100}}}, {"message", "Hub reset"}},
         0.0,
         notice(secs(0))},
        {"no last record: the reset time is 0.0",
         {{"recent", true}, {"ok", true}, {"last", false}, {"message", "Hub reset"}},
         0.0,
         notice(mins(17))},
    };
    for (const auto& row : rows) {
        fake.usb_reset->summary = row.summary;
        EXPECT_EQ(st::detail::usb_reset_notices("/d", 1000.0, row.boot, deps), row.expected) << row.name;
    }
    EXPECT_EQ(fake.usb_reset->summary_nows.back(), 1000.0);
}

// Both times are left empty here, so the function has to take them from deps. The throwing
// boot_time must not escape: with the boot at 0, the reset at 970 still counts and its notice
// stays.
TEST(UsbResetNotices, AnUnavailableBootTimeCountsAsZero) {
    FakePorts fake;
    fake.usb_reset->summary = {{"recent", true}, {"ok", true}, {"last", {{"time_unix", 970.0}}}, {"message", "m"}};
    st::StatusDeps deps;
    deps.ports = fake.ports();
    deps.boot_time = []() -> double { throw std::runtime_error("no /proc"); };
    deps.wall_clock = [] { return 1000.0; };
    EXPECT_EQ(st::detail::usb_reset_notices("/d", std::nullopt, std::nullopt, deps).size(), 1u);
}
