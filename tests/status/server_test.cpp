/*
 * Tests the status document that the server gives about itself, from its key order to its
 * warnings. The fixture sets up a nearly healthy server from a real capture pid file and fake
 * ports; each test changes a few of these and calls run(), which builds the document afresh. The
 * fakes are read at call time, so changes made after SetUp take effect and one test can compare
 * several runs. The tests turn on which inputs count as live, missing, busy or starting, because
 * that decides the warnings, the overall status and whether an endpoint run is requested.
 */
#include "orvane/status/server.hpp"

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

std::string missing_w(int i) { return t("service_status.warning.input_missing", {{"input", i}}); }
std::string gone_w(int i) { return t("service_status.warning.input_channel_gone", {{"input", i}}); }
std::string idle_w(int i) { return t("service_status.warning.input_not_capturing", {{"input", i}}); }

// Starts with inputs 1 and 2 live and input 3 not, on one working device with two channels. An
// unchanged run therefore gives exactly one warning, that input 3 is not capturing.
class ServerTest : public orvane::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        deps.ports = fake.ports();
        deps.wall_clock = [] { return 1000.0; };
        deps.process_id = [] { return 4321; };
        // Counts the requests over the whole test, not for each run, so a later expectation
        // includes the earlier runs.
        deps.request_endpoint_run = [this] {
            ++run_requests;
            return true;
        };
        // Returns the member as it is at the call, which lets a test edit helper after SetUp.
        deps.endpoint_summary = [this](const std::filesystem::path&) { return helper; };
        deps.microphone_access = [this] { return mic; };
        // With parameters present the timebase counts as available; a test that resets them gets
        // the timebase_missing warning.
        fake.timing->params = orvane::service_ports::TimebaseParams{"m", "s", 0, 0, 0, 0, 0};
        deps.wall_clock_ns = [] { return 10LL * 1000000000LL; };
        // With the wall clock at 1000, this gives an uptime of 100 seconds.
        options.started_unix = 900.0;
        options.assigned = {1, 2, 3};
        // Each line is an input and the process id of its worker. Only process 100 runs, so the
        // worker of input 3 is dead.
        write_file(root / "run/capture.pid", "1 100\n2 100\n3 300\n");
        fake.processes->running = {100};
        fake.capture->audio_devices = {{{"key", "a"}, {"state", "ok"}, {"max_input_channels", 2}}};
        for (int i = 1; i <= 3; ++i) fake.capture->device_rows.push_back({{"input_id", i}, {"alsa_device", "a"}});
    }
    Json run() { return st::server_status(root, options, deps); }
    static std::vector<std::string> warnings(const Json& doc) {
        return doc["warnings"].get<std::vector<std::string>>();
    }

    FakePorts fake;
    st::StatusDeps deps;
    st::ServerStatusOptions options;
    int run_requests = 0;
    Json helper = {{"installed", false}, {"last_run_unix", nullptr}, {"last_error", nullptr}, {"last_action", nullptr}};
    // Empty adds no warning; "Deny" brings the one about the Windows microphone setting.
    std::optional<std::string> mic;
};

}  // namespace

// The keys are collected by iterating and compared as a sequence, so a moved, added or dropped
// member fails the test even when the values are right.
TEST_F(ServerTest, KeyOrderAndPlainValues) {
    auto doc = run();
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"storage", "status", "capture_paused", "up", "pid", "started_unix",
                                              "uptime_s", "version", "capture", "timebase", "sync", "endpoint_helper",
                                              "usb_reset", "warnings"}));
    EXPECT_EQ(doc["up"], true);
    EXPECT_EQ(doc["pid"], 4321);
    EXPECT_EQ(doc["uptime_s"], 100.0);
    EXPECT_EQ(doc["endpoint_helper"], helper);
    EXPECT_EQ(doc["usb_reset"], fake.usb_reset->summary);
    EXPECT_EQ(doc["storage"], fake.storage->guard);
    std::vector<std::string> ckeys;
    for (auto it = doc["capture"].begin(); it != doc["capture"].end(); ++it) ckeys.push_back(it.key());
    EXPECT_EQ(ckeys, (std::vector<std::string>{"workers", "workers_alive", "assigned_inputs", "live_inputs",
                                               "not_live_inputs", "starting_inputs", "inputs", "paused",
                                               "paused_since_unix", "paused_reason", "device_missing_inputs",
                                               "device_channel_missing_inputs", "device_busy_inputs"}));
    // The capture pid file comes from the process catalogue; its folder is asked for the pause.
    EXPECT_EQ(fake.processes->count("capture_pause " + (root / "run").string()), 1);
    EXPECT_EQ(warnings(doc), (std::vector<std::string>{idle_w(3)}));
    EXPECT_EQ(doc["status"], "warning");
}

// Input 3 moves to the running process 100, so every assigned input is live and nothing is left to
// warn about.
TEST_F(ServerTest, NotPausedWithoutWarningsIsOk) {
    write_file(root / "run/capture.pid", "1 100\n2 100\n3 100\n");
    auto doc = run();
    EXPECT_EQ(doc["status"], "ok");
    EXPECT_EQ(doc["warnings"], Json::array());
    EXPECT_EQ(run_requests, 0);
    // A start later than the clock (2000 against 1000) would give -1000 seconds; the uptime stops
    // at 0 instead.
    options.started_unix = 2000.0;
    EXPECT_EQ(run()["uptime_s"], 0.0);
}

// Input 3 is still not live, but during a pause that is expected, so its warning is left out. The
// pause reason and the full disk are still reported.
TEST_F(ServerTest, PausedSuppressesNotCapturing) {
    fake.processes->pause = Json{{"since_unix", 950.0}, {"reason", "time_sync"}};
    fake.storage->guard = {{"recording_stopped", true}};
    auto doc = run();
    EXPECT_EQ(doc["status"], "paused");
    EXPECT_EQ(doc["capture_paused"], true);
    EXPECT_EQ(doc["capture"]["paused_since_unix"], 950.0);
    EXPECT_EQ(warnings(doc), (std::vector<std::string>{t("service_status.warning.waiting_for_time_sync"),
                                                       t("service_status.warning.disk_full")}));
    // An empty object is still a pause: its presence decides, and the missing time and reason come
    // out as null.
    fake.processes->pause = Json::object();
    doc = run();
    EXPECT_EQ(doc["capture"]["paused"], true);
    EXPECT_EQ(doc["capture"]["paused_since_unix"], nullptr);
    EXPECT_EQ(doc["capture"]["paused_reason"], nullptr);
}

// Raises many warnings at once, so that their order shows. Input 2 has a running worker in the pid
// file and so gets only the missing warning. Input 3 gets two, for its channel and for not
// capturing. Input 4 has no line in the pid file; its busy device is listed but brings no warning
// of its own.
TEST_F(ServerTest, WarningOrder) {
    // 1 live, 2 missing device, 3 not live with its channel gone, 4 not live on a busy device.
    options.assigned = {1, 2, 3, 4};
    // Channel indexes count from zero, so input 3 with index 1 needs two channels and device "a"
    // now has one. Input 1 names no channel and is unaffected.
    fake.capture->audio_devices = {{{"key", "a"}, {"state", "ok"}, {"max_input_channels", 1}},
                                   {{"key", "b"}, {"state", "busy"}}};
    fake.capture->device_rows = {{{"input_id", 1}, {"alsa_device", "a"}},
                                 {{"input_id", 2}, {"alsa_device", "zz"}},
                                 {{"input_id", 3}, {"alsa_device", "a"}, {"channel_index", 1}},
                                 {{"input_id", 4}, {"alsa_device", "b"}}};
    mic = "Deny";
    helper["last_error"] = "CM_Enable_DevNode failed";
    // The message of a failed reset is passed on as it stands. It appears here because inputs 3
    // and 4 are not live.
    fake.usb_reset->summary = {{"recent", true}, {"ok", false}, {"last", nullptr}, {"message", "USB reset failed"}};
    fake.timing->params.reset();
    fake.timing->evaluation = {{"warning", true}, {"warnings", {"drift"}}};
    fake.storage->legacy = {"legacy"};
    fake.storage->archive = {"archive"};
    fake.storage->guard = {{"recording_stopped", true}};
    auto doc = run();
    EXPECT_EQ(
        warnings(doc),
        (std::vector<std::string>{
            missing_w(2), gone_w(3), t("service_status.warning.windows_microphone_off"),
            t("service_status.warning.endpoint_helper", {{"error", "CM_Enable_DevNode failed"}}), "USB reset failed",
            idle_w(3), idle_w(4), t("service_status.warning.time_sync", {{"warning", "drift"}}),
            t("service_status.warning.timebase_missing"), "legacy", "archive", t("service_status.warning.disk_full")}));
    EXPECT_EQ(doc["capture"]["device_missing_inputs"], Json({2}));
    EXPECT_EQ(doc["capture"]["device_channel_missing_inputs"], Json({3}));
    EXPECT_EQ(doc["capture"]["device_busy_inputs"], Json({4}));
    // One run of the report asks for the endpoint helper once, although two inputs have trouble
    // with their device.
    EXPECT_EQ(run_requests, 1);
}

// An input that is not live counts as starting only while its device could still deliver. Inputs 2
// and 3 drop out, for a missing device and a missing channel; input 4 on the busy device stays,
// which also spares it the not-capturing warning.
TEST_F(ServerTest, StartingInputsNarrowedAndRowFlags) {
    // Never advanced, so no time passes for the starts. The clock function refers to this
    // variable, which must therefore outlive starts.
    double clock = 0.0;
    st::InputStarts::Options o;
    o.clock = [&] { return clock; };
    st::InputStarts starts(o);
    // Only the address is stored, so starts has to live until the last run of this test.
    options.starts = &starts;
    options.assigned = {1, 2, 3, 4};
    write_file(root / "run/capture.pid", "1 100\n");
    fake.capture->audio_devices = {{{"key", "a"}, {"state", "ok"}, {"max_input_channels", 1}},
                                   {{"key", "b"}, {"state", "busy"}}};
    fake.capture->device_rows = {{{"input_id", 1}, {"alsa_device", "a"}},
                                 {{"input_id", 2}, {"alsa_device", "zz"}},
                                 {{"input_id", 3}, {"alsa_device", "a"}, {"channel_index", 1}},
                                 {{"input_id", 4}, {"alsa_device", "b"}}};
    auto doc = run();
    EXPECT_EQ(doc["capture"]["starting_inputs"], Json({4})) << "busy inputs stay starting";
    // Rows follow the assigned order from index 0: rows[1] is input 2 and rows[3] is input 4.
    const auto& rows = doc["capture"]["inputs"];
    EXPECT_EQ(rows[1]["device_missing"], true);
    EXPECT_EQ(rows[1]["starting"], false);
    EXPECT_EQ(rows[3]["starting"], true);
    EXPECT_EQ(warnings(doc), (std::vector<std::string>{missing_w(2), gone_w(3), idle_w(3)}));
}

// Input 1 has a running worker but an empty device name. The worker alone does not keep it off the
// missing list; a counter that reports a connection does.
TEST_F(ServerTest, ConnectionsSpareLiveInputsFromMissing) {
    options.assigned = {1, 3};
    fake.capture->device_rows = {{{"input_id", 1}, {"alsa_device", ""}}, {{"input_id", 3}, {"alsa_device", "a"}}};
    write_file(root / "run/capture.pid", "1 100\n3 100\n");
    auto doc = run();
    EXPECT_EQ(doc["capture"]["device_missing_inputs"], Json({1})) << "without a counter a live input can be missing";
    EXPECT_EQ(run_requests, 1);
    options.connections = [](std::int64_t) { return 1; };
    doc = run();
    EXPECT_EQ(doc["capture"]["device_missing_inputs"], Json::array());
    // Still the one request from the first run, since the counter adds up over both.
    EXPECT_EQ(run_requests, 1) << "no run request when nothing is missing";
}

// The same failed reset as in WarningOrder, but with all three inputs on the running worker it has
// no effect worth reporting.
TEST_F(ServerTest, AFailedUsbResetWarnsOnlyWhileSomeInputIsNotLive) {
    write_file(root / "run/capture.pid", "1 100\n2 100\n3 100\n");
    fake.usb_reset->summary = {{"recent", true}, {"ok", false}, {"last", nullptr}, {"message", "USB reset failed"}};
    EXPECT_EQ(run()["warnings"], Json::array());
}

TEST_F(ServerTest, AMissingRequiredMemberFails) {
    fake.storage->guard = Json::object();
    EXPECT_THROW(run(), std::exception);
    // Puts the guard right again, so the second exception can only come from the pause, which has
    // a reason but no since_unix. An entirely empty pause is accepted, as
    // PausedSuppressesNotCapturing shows.
    fake.storage->guard = {{"recording_stopped", false}};
    fake.processes->pause = Json{{"reason", "x"}};
    EXPECT_THROW(run(), std::exception);
}
