/*
 * Checks the clock part of the status: stored timing values are converted to display units and
 * joined with a health evaluation, and a second function turns the result into warning texts. The
 * fake timing port supplies the stored values and records its calls, so the tests can check the
 * paths and the order of reading. The warning tests mostly pass hand-written documents straight to
 * the second function.
 */
#include "orvane/status/clock_sync.hpp"

#include <gtest/gtest.h>

#include "orvane/text/text.hpp"
#include "support/fake_service_ports.hpp"

namespace st = orvane::status;
namespace sp = orvane::service_ports;
using orvane::t;
using orvane::testing::FakePorts;
using st::Json;

TEST(ClockSyncStatus, ConvertsTheStoredUnits) {
    FakePorts fake;
    // The conversions are 2.5e-6 to 2.5 ppm, 1500000 to 1.5 ms, 7200 s to 2 h and 86400 s to 24 h.
    // The last value is a time in nanoseconds; the wall clock set below is 2500000000 ns later,
    // which gives an age of 2.5 s.
    fake.timing->params = sp::TimebaseParams{"pll", "locked", 2.5e-6, 1500000.0, 7200.0, 86400.0, 1000000000000LL};
    fake.timing->health = {{"h", 1}};
    fake.timing->daemon = {{"d", 2}};
    // The evaluation is passed on unchanged under sync, so its "yes" stays text, while the
    // top-level warning becomes a plain true.
    fake.timing->evaluation = {{"warning", "yes"}, {"warnings", {"a"}}};
    st::StatusDeps deps;
    deps.ports = fake.ports();
    deps.wall_clock_ns = [] { return 1000000000000LL + 2500000000LL; };
    auto out = st::clock_sync_status("/data", deps);
    EXPECT_EQ(out.dump(), Json::parse(R"({"timebase":{"available":true,"mode":"pll","state":"locked","f_ppm":2.5,
        "residual_rms_ms":1.5,"window_h":2.0,"window_target_h":24.0,"age_s":2.5},
        "sync":{"warning":"yes","warnings":["a"]},"warning":true})")
                              .dump());
    // Health and daemon records must be read before evaluate, which receives both.
    EXPECT_EQ(fake.timing->calls,
              (std::vector<std::string>{"read_params /data/timebase.json", "read_health /data/sync_health.json",
                                        "read_daemon /data/wall_slew_daemon.json", R"(evaluate {"h":1} {"d":2})"}));
}

TEST(ClockSyncStatus, NoParametersGiveOnlyAvailableFalse) {
    FakePorts fake;
    st::StatusDeps deps;
    deps.ports = fake.ports();
    // The fake holds no parameters by default. The other timebase keys are then left out, and the
    // missing timebase shows up as a warning text, not in the warning flag.
    auto out = st::clock_sync_status("/data", deps);
    EXPECT_EQ(out["timebase"].dump(), R"({"available":false})");
    EXPECT_EQ(out["warning"], false);
    EXPECT_EQ(st::detail::clock_sync_warnings(out).back(), t("service_status.warning.timebase_missing"));
}

TEST(ClockSyncStatus, AnEvaluationWithoutWarningFails) {
    FakePorts fake;
    // An evaluation must carry the warning key; its absence throws and is not read as false.
    fake.timing->evaluation = Json::object();
    st::StatusDeps deps;
    deps.ports = fake.ports();
    EXPECT_THROW(st::clock_sync_status("/data", deps), orvane::KeyError);
}

TEST(ClockSyncWarnings, StaleTexts) {
    struct Row {
        const char* name;
        Json age;
        std::optional<std::string> stale;
    };
    // An age warns only above 180 s, and the comparison uses the unrounded value: 180.4 is over
    // the limit although its text says 180. Numeric text is converted first.
    const std::vector<Row> rows = {
        {"exactly the limit", 180.0, std::nullopt},
        {"just over", 180.4, "180"},
        {"a tie rounds to even (down)", 180.5, "180"},
        {"a tie rounds to even (up)", 181.5, "182"},
        {"negative", -5.0, std::nullopt},
        {"missing", nullptr, std::nullopt},
        {"numeric text", "200", "200"},
    };
    for (const auto& row : rows) {
        Json cs = {{"sync", {{"warning", false}}}, {"timebase", {{"available", true}}}};
        // A null age stands for a missing key, so age_s is not written at all.
        if (!row.age.is_null()) cs["timebase"]["age_s"] = row.age;
        auto w = st::detail::clock_sync_warnings(cs);
        if (row.stale) {
            EXPECT_EQ(w, (std::vector<std::string>{t("service_status.warning.timebase_stale", {{"age", *row.stale}})}))
                << row.name;
        } else {
            EXPECT_TRUE(w.empty()) << row.name;
        }
    }
    // Text that is no number throws instead of passing as a fresh timebase.
    Json bad = {{"sync", Json::object()}, {"timebase", {{"available", true}, {"age_s", "old"}}}};
    EXPECT_THROW(st::detail::clock_sync_warnings(bad), orvane::ValueError);
}

TEST(ClockSyncWarnings, HealthWarningsComeFirst) {
    // Each health warning gives its own text in the given order, and the stale timebase follows.
    Json cs = {{"sync", {{"warning", true}, {"warnings", {"one", "two"}}}},
               {"timebase", {{"available", true}, {"age_s", 999}}}};
    EXPECT_EQ(st::detail::clock_sync_warnings(cs),
              (std::vector<std::string>{t("service_status.warning.time_sync", {{"warning", "one"}}),
                                        t("service_status.warning.time_sync", {{"warning", "two"}}),
                                        t("service_status.warning.timebase_stale", {{"age", "999"}})}));
}
