/*
 * Exercises the helper's main run, its USB restarts and log rotation, the throttled request for a
 * run, and the microphone consent lookup. Fixture tests work under a temporary folder: deps()
 * points the log and data folders there, and each test scripts the operations and fake ports it
 * needs. A main run goes from the endpoint list through the repair and the USB reset to the status
 * file and the log, which the test then reads back. The request and microphone suites use no
 * folder and pass in plain callbacks.
 */
#include "orvane/endpoint/helper.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "orvane/endpoint/run_request.hpp"
#include "orvane/endpoint/status_file.hpp"
#include "support/fake_service_ports.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ep = orvane::endpoint;
using ep::Json;
using orvane::testing::FakePorts;
using orvane::testing::read_file;
using orvane::testing::write_file;

namespace {

class HelperTest : public orvane::testing::TempDirTest {
protected:
    // The callbacks hold this and err points to a member, so the result must not outlive the test.
    // The log folder lies two levels below root, so a run has to create the parent as well.
    ep::HelperDeps deps(const std::string& platform) {
        ep::HelperDeps d;
        d.platform = platform;
        d.log_dir = [this] { return root / "logs" / "deep"; };
        d.data_dir = [this] { return root / "data"; };
        d.err = &err;
        d.ports = fake.ports();
        return d;
    }
    void TearDown() override {
        // Later tests get the module logger back without the file.
        orvane::logger("orvane.audio.endpoint_helper")->sinks().clear();
        // Comes after the sinks are cleared, so the logger no longer writes below root when the
        // base class tears down.
        TempDirTest::TearDown();
    }
    std::ostringstream err;
    FakePorts fake;
};

}  // namespace

TEST_F(HelperTest, OffWindowsSaysSoAndGivesTwo) {
    // The platform check decides the result whatever the arguments are. The log is opened by then,
    // but no status file is written.
    EXPECT_EQ(ep::main({"--anything", "x"}, deps("linux")), 2);
    EXPECT_EQ(err.str(), "endpoint-helper: Windows only\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "logs" / "deep" / "endpoint_helper.log"));
    EXPECT_FALSE(std::filesystem::exists(root / "data" / "endpoint_helper.json"));
}

TEST_F(HelperTest, AWindowsRunRecordsItsRowsAndErrors) {
    // The data folder has to exist beforehand, because write_status() fails on an absent one.
    std::filesystem::create_directories(root / "data");
    auto d = deps("win32");
    d.assigned = [] { return std::vector<Json>{1}; };
    // Input 1 is assigned, and its device text "x|Mic (USB)" gives the name "mic (usb)". That
    // matches the endpoint below, which is hidden but present, so the run shows it.
    fake.capture->device_rows = {{{"input_id", 1}, {"alsa_device", "x|Mic (USB)"}}};
    d.ops.list_endpoints = [] { return std::vector<ep::Endpoint>{{"{1}", "Mic (USB)", ep::STATE_HIDDEN | 1}}; };
    d.ops.pnp_disabled = [](const std::string&) { return false; };
    d.ops.set_visibility = [](const std::string&, bool) {};
    fake.usb_reset->serve = [](const std::set<std::string>& wanted, const orvane::service_ports::LastRestart&) {
        EXPECT_EQ(wanted, std::set<std::string>{"mic (usb)"});
        return std::optional<Json>(Json{
            {"time_unix", 5.0}, {"endpoint", "Mic (USB)"}, {"id", "USB\\VID_1"}, {"how", "usb-restart"}, {"ok", true}});
    };
    EXPECT_EQ(ep::main({}, d), 0);
    auto doc = ep::read_status(root / "data");
    ASSERT_EQ(doc["actions"].size(), 2u);
    EXPECT_EQ(doc["actions"][0]["how"], "show-endpoint");
    EXPECT_EQ(doc["actions"][1]["how"], "usb-restart");
    EXPECT_EQ(doc["last_error"], nullptr);
    const std::string log = read_file(root / "logs" / "deep" / "endpoint_helper.log");
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING endpoint helper: re-enabled Mic \(USB\) )")))
        << log;
    // The row has no "error" field, so the text ends with a space after the "how" value.
    EXPECT_NE(log.find(" WARNING endpoint helper: USB restart of Mic (USB): usb-restart \n"), std::string::npos) << log;

    d.ops.list_endpoints = []() -> std::vector<ep::Endpoint> {
        throw std::system_error(2, std::system_category(), "no key");
    };
    // The failed listing ends the run with 1 and its text goes to last_error. The callback set in
    // serve would still yield a row, so a count of 2 also shows that no USB row was added.
    EXPECT_EQ(ep::main({}, d), 1);
    doc = ep::read_status(root / "data");
    EXPECT_NE(doc["last_error"].get<std::string>().find("no key"), std::string::npos);
    EXPECT_EQ(doc["actions"].size(), 2u) << "the old rows stay";
}

TEST_F(HelperTest, UsbRestartsLogsAndReturnsTheRow) {
    orvane::testing::LogCapture logs("orvane.audio.endpoint_helper");
    // With no serve callback set there is no restart, so no row comes back and nothing is logged.
    EXPECT_TRUE(ep::usb_restarts(root, {"a"}, fake.ports()).empty());
    EXPECT_TRUE(logs.records().empty());
    fake.usb_reset->serve = [](const std::set<std::string>&, const orvane::service_ports::LastRestart&) {
        return std::optional<Json>(
            Json{{"endpoint", "Hub"}, {"how", "usb-restart-port"}, {"ok", false}, {"error", "busy"}});
    };
    auto rows = ep::usb_restarts(root, {"a"}, fake.ports());
    ASSERT_EQ(rows.size(), 1u);
    auto recs = logs.records();
    ASSERT_EQ(recs.size(), 1u);
    // A row with "ok" false is logged as an error, with its "error" text after the "how" value.
    EXPECT_EQ(recs[0].level, spdlog::level::err);
    EXPECT_EQ(recs[0].text, "endpoint helper: USB restart of Hub: usb-restart-port busy");
}

TEST_F(HelperTest, LastRestartTakesTheLatestRowOfTheDevice) {
    ep::write_status(root, {{{"time_unix", 10.0}, {"id", "dev"}, {"how", "usb-restart"}},
                            {{"time_unix", 20.0}, {"id", "other"}, {"how", "usb-restart"}},
                            {{"time_unix", 30.0}, {"id", "dev"}, {"how", "pnp-enable"}},
                            {{"time_unix", 40.0}, {"id", "dev"}, {"how", "usb-restart-hub"}},
                            {{"time_unix", 50.0}, {"id", "dev"}, {"how", "show-endpoint"}},
                            {{"time_unix", nullptr}, {"id", "nul"}, {"how", "usb-restart"}}});
    // The rows of "dev" have the times 10, 30, 40 and 50. Those at 30 and 50 are no USB restarts
    // and do not count, while "usb-restart-hub" at 40 does, so the answer is 40.
    EXPECT_EQ(ep::last_restart(root, "dev"), 40.0);
    EXPECT_EQ(ep::last_restart(root, "other"), 20.0);
    // A null time reads as 0.0, the same answer as for an unknown device or an absent folder.
    EXPECT_EQ(ep::last_restart(root, "nul"), 0.0);
    EXPECT_EQ(ep::last_restart(root, "none"), 0.0);
    EXPECT_EQ(ep::last_restart(root / "absent", "dev"), 0.0);
    // The USB-reset service gets the same answers through its callback.
    fake.usb_reset->serve = [](const std::set<std::string>&, const orvane::service_ports::LastRestart& last) {
        EXPECT_EQ(last("dev"), 40.0);
        return std::optional<Json>();
    };
    ep::usb_restarts(root, {}, fake.ports());
    // Shows that the callback ran; without this check its inner expectation could be skipped
    // unnoticed.
    EXPECT_EQ(fake.usb_reset->served.size(), 1u);
}

TEST_F(HelperTest, TheLogRotatesAtTheLimit) {
    const auto log = root / "endpoint_helper.log";
    write_file(log, std::string(999960, 'x'));
    write_file(root / "endpoint_helper.log.1", "one");
    write_file(root / "endpoint_helper.log.2", "two");
    write_file(root / "endpoint_helper.log.3", "three");
    auto sink = std::make_shared<ep::RotatingLogSink>(log);
    spdlog::logger l("rot", sink);
    l.info("short");  // 999960 + 35 < 1000000: no rotation
    // The 35 bytes are 23 for the time stamp, 6 for " INFO ", 5 for "short" and 1 for the line
    // end, which makes 999995.
    EXPECT_EQ(std::filesystem::file_size(log), 999960u + 35u);
    // This line takes 59 bytes and would bring the file to 1000054, so the sink rotates before it
    // writes. Each file moves up one number, the old number 3 is dropped, and the new log holds
    // just this line.
    l.info("a line that reaches the limit");
    EXPECT_EQ(read_file(root / "endpoint_helper.log.3"), "two");
    EXPECT_EQ(read_file(root / "endpoint_helper.log.2"), "one");
    EXPECT_EQ(std::filesystem::file_size(root / "endpoint_helper.log.1"), 999995u);
    EXPECT_TRUE(std::regex_match(
        read_file(log), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO a line that reaches the limit\n)")));
    l.error("e");
    l.warn("w");
    EXPECT_NE(read_file(log).find(" ERROR e\n"), std::string::npos);
    EXPECT_NE(read_file(log).find(" WARNING w\n"), std::string::npos);
}

TEST(RequestRun, ThrottledOnWindowsAndNeutralElsewhere) {
    // The time of the last request outlives a call and is shared by the process, so it is cleared
    // here and again at the end to keep tests independent.
    ep::reset_request_throttle();
    std::vector<std::vector<std::string>> runs;
    ep::RequestDeps d;
    d.runner = [&](const std::vector<std::string>& argv) {
        runs.push_back(argv);
        return 0;
    };
    d.platform = "linux";
    // A refused call off Windows does not start the waiting time: the next call, also at 100, goes
    // through.
    EXPECT_FALSE(ep::request_run(100.0, d));
    d.platform = "win32";
    EXPECT_TRUE(ep::request_run(100.0, d));
    // The wait is 60 seconds and its end is included: 159 is 59 after the run at 100 and is
    // refused, 160 is accepted.
    EXPECT_FALSE(ep::request_run(159.0, d));
    EXPECT_TRUE(ep::request_run(160.0, d));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"schtasks.exe", "/Run", "/TN", "\\Orvane\\EndpointHelper"}));
    d.runner = [](const std::vector<std::string>&) -> int { throw std::runtime_error("no schtasks"); };
    // 300 is well past the wait that began at 160, so the refusal comes from the throwing runner
    // and not from the throttle. The exception does not reach the caller.
    EXPECT_FALSE(ep::request_run(300.0, d));
    d.runner = [](const std::vector<std::string>&) { return 1; };
    EXPECT_FALSE(ep::request_run(400.0, d));
    double clock = 1000.0;
    d.clock = [&] { return clock; };
    d.runner = [](const std::vector<std::string>&) { return 0; };
    EXPECT_TRUE(ep::request_run(std::nullopt, d));
    clock = 1030.0;
    // Without a time argument the clock is read: 1030 is 30 seconds after the run at 1000, so it
    // is throttled.
    EXPECT_FALSE(ep::request_run(std::nullopt, d));
    ep::reset_request_throttle();
}

TEST(MicrophoneAccess, NoneOffWindowsAndTheStoredTextOnIt) {
    ep::MicrophoneDeps d;
    d.platform = "linux";
    // A text is stored even for the first call, so its empty result comes from the platform check
    // and not from a failed read.
    d.read_registry_text = [](auto, auto, auto) { return std::optional<std::string>("Deny"); };
    EXPECT_EQ(ep::microphone_access(d), std::nullopt);
    d.platform = "win32";
    EXPECT_EQ(ep::microphone_access(d), "Deny");
    d.read_registry_text = [](std::string_view hive, std::string_view key, std::string_view) {
        EXPECT_EQ(key, ep::MIC_CONSENT_KEY);
        // Other hives give nothing, so the answer has to come from HKLM.
        return hive == "HKLM" ? std::optional<std::string>("Allow") : std::nullopt;
    };
    EXPECT_EQ(ep::microphone_access(d), "Allow");
}
