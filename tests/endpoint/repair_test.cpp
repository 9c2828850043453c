/*
 * Tests how assigned inputs become wanted names, how these select endpoints, and how the selected
 * endpoints are repaired. Recorder supplies the system operations: its callbacks write queries,
 * enables and shows into one list, so a test can compare their exact order. Failures are scripted
 * by device id, and the clock moves on with each reading, which makes the times in the rows
 * predictable.
 */
#include "orvane/endpoint/repair.hpp"

#include <gtest/gtest.h>

#include "support/fake_service_ports.hpp"
#include "support/log_capture.hpp"

namespace ep = orvane::endpoint;
using ep::Json;
using orvane::testing::FakePorts;

namespace {

struct Recorder {
    std::vector<std::string> calls;
    std::map<std::string, bool> disabled;
    std::map<std::string, std::string> enable_fails;
    std::vector<ep::Endpoint> endpoints;
    int lists = 0;
    double clock = 100.0;

    // The callbacks hold this, so the Recorder must outlive the returned Ops. Listings are counted
    // in lists and do not appear in calls.
    ep::Ops ops() {
        ep::Ops o;
        o.list_endpoints = [this] {
            ++lists;
            return endpoints;
        };
        o.pnp_disabled = [this](const std::string& id) {
            calls.push_back("disabled? " + id);
            // The query is noted before it throws, so a failing one is still in calls.
            if (id.find("{bad}") != std::string::npos) throw std::runtime_error("cfgmgr32 unusable");
            // An id that was not set reads as false, meaning not disabled.
            return disabled[id];
        };
        o.pnp_enable = [this](const std::string& id) {
            calls.push_back("enable " + id);
            if (enable_fails.count(id)) throw orvane::OSError(0, enable_fails[id]);
        };
        o.set_visibility = [this](const std::string& id, bool v) { calls.push_back("show " + id + (v ? " 1" : " 0")); };
        // Adds before it returns, so the first reading is 101.0 and the second 102.0.
        o.wall_clock = [this] { return clock += 1.0; };
        return o;
    }
};

ep::Endpoint mk(const std::string& guid, const std::string& name, std::int64_t state) { return {guid, name, state}; }

}  // namespace

TEST(WantedNames, FromTheDeviceRowsOfAssignedInputs) {
    FakePorts fake;
    // Ids match as numbers, whether stored as text or not: "3" fits 3, and the assigned "4" fits
    // 4. The rows of 4 have a null and a blank device, so they add no name. A row with the id
    // "three" or with none is skipped, and 9 is not assigned.
    fake.capture->device_rows = {
        {{"input_id", "3"}, {"alsa_device", "  x|Microphone (2- USB Audio Device)  "}},
        {{"input_id", "three"}, {"alsa_device", "x|A"}},
        {{"alsa_device", "x|B"}},
        {{"input_id", 4}, {"alsa_device", nullptr}},
        {{"input_id", 4}, {"alsa_device", "   "}},
        {{"input_id", 9}, {"alsa_device", "x|Other"}},
        {{"input_id", 5}, {"alsa_device", "Line In"}},
    };
    auto names = ep::wanted_names("/d", {3, "4", 5}, fake.ports());
    EXPECT_EQ(names, (std::set<std::string>{"microphone (usb audio device)", "line in"}));
    EXPECT_EQ(fake.capture->calls.back(), "load_device_rows /d/alsa_devices.json /d/audio_devices.json");
    // A bad id in a device row is skipped, but a bad id among the assigned inputs is an error.
    EXPECT_THROW(ep::wanted_names("/d", {"x"}, fake.ports()), orvane::ValueError);
}

TEST(Candidates, PresentAndWantedInOrder) {
    // {1} matches because its "2- " is dropped before the names are compared. {3} has the right
    // name but state 8, which is not present, and {4} has a name nobody asked for.
    const std::vector<ep::Endpoint> list = {mk("{1}", "Microphone (2- USB Audio Device)", 1),
                                            mk("{2}", "Microphone (USB Audio Device)", ep::STATE_HIDDEN | 2),
                                            mk("{3}", "Microphone (USB Audio Device)", 8), mk("{4}", "Line (Card)", 1)};
    auto c = ep::candidates(list, {"microphone (usb audio device)"});
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].guid, "{1}");
    EXPECT_EQ(c[1].guid, "{2}");
}

TEST(FixEndpoints, RowsInOrderWithErrorsRecorded) {
    Recorder r;
    // {1} is hidden and disabled, so it needs two steps; {2} is just hidden; {3} needs nothing;
    // {4} has state 4 and is not present.
    r.endpoints = {mk("{1}", "Microphone (USB Audio Device)", ep::STATE_HIDDEN | 2),
                   mk("{2}", "Microphone (2- USB Audio Device)", ep::STATE_HIDDEN | 1),
                   mk("{3}", "Microphone (USB Audio Device)", 1), mk("{4}", "Microphone (USB Audio Device)", 4)};
    const std::string id1 = r.endpoints[0].endpoint_id(), pnp1 = r.endpoints[0].pnp_id();
    r.disabled[pnp1] = true;
    r.enable_fails[pnp1] = "devnode not found: " + pnp1;
    orvane::testing::LogCapture logs("orvane.audio.endpoint_helper");
    auto rows = ep::fix_endpoints({"microphone (usb audio device)"}, r.ops());
    ASSERT_EQ(rows.size(), 3u);
    // Comparing the dumped text checks the order of the fields too.
    EXPECT_EQ(rows[0].dump(), Json({{"time_unix", 101.0},
                                    {"endpoint", "Microphone (USB Audio Device)"},
                                    {"id", id1},
                                    {"how", "pnp-enable"},
                                    {"ok", false},
                                    {"error", "devnode not found: " + pnp1}})
                                  .dump());
    // The failed enable does not stop the show step of the same endpoint. A row that went well has
    // no "error" field.
    EXPECT_EQ(rows[1].dump(), Json({{"time_unix", 102.0},
                                    {"endpoint", "Microphone (USB Audio Device)"},
                                    {"id", id1},
                                    {"how", "show-endpoint"},
                                    {"ok", true}})
                                  .dump());
    EXPECT_EQ(rows[2]["how"], "show-endpoint");
    EXPECT_EQ(rows[2]["endpoint"], "Microphone (2- USB Audio Device)");
    EXPECT_EQ(r.lists, 1);
    // The steps run endpoint by endpoint. {3} is asked about but not changed, and {4} is not even
    // asked about.
    EXPECT_EQ(r.calls,
              (std::vector<std::string>{
                  "disabled? " + pnp1, "enable " + pnp1, "show " + id1 + " 1", "disabled? " + r.endpoints[1].pnp_id(),
                  "show " + r.endpoints[1].endpoint_id() + " 1", "disabled? " + r.endpoints[2].pnp_id()}));
    auto recs = logs.records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].level, spdlog::level::err);
    EXPECT_EQ(recs[0].text,
              "endpoint helper: could not re-enable Microphone (USB Audio Device) (pnp-enable): devnode "
              "not found: " +
                  pnp1);
    EXPECT_EQ(recs[1].level, spdlog::level::warn);
    EXPECT_EQ(recs[1].text, "endpoint helper: re-enabled Microphone (USB Audio Device) (show-endpoint, " + id1 + ")");
}

TEST(FixEndpoints, EmptyWantedStillListsOnce) {
    Recorder r;
    r.endpoints = {mk("{1}", "A (B)", ep::STATE_HIDDEN | 1)};
    // Nothing can match an empty set, yet the endpoints are still listed, so an empty set is no
    // shortcut around a listing failure.
    EXPECT_TRUE(ep::fix_endpoints({}, r.ops()).empty());
    EXPECT_EQ(r.lists, 1);
}

TEST(FixEndpoints, AFailingDisabledTestEndsThePass) {
    Recorder r;
    r.endpoints = {mk("{1}", "A (B)", ep::STATE_HIDDEN | 1), mk("{bad}", "A (B)", 1)};
    // A failed enable becomes a row, but a failed query leaves fix_endpoints() as an exception.
    // {1} has been handled by then, and its row does not reach the caller.
    EXPECT_THROW(ep::fix_endpoints({"a (b)"}, r.ops()), std::runtime_error);
    EXPECT_EQ(r.calls.front(), "disabled? " + r.endpoints[0].pnp_id());
}
