/*
 * Checks how status and endpoint code finds the services it depends on. Callers use either the
 * process-wide set given to install or a set passed in StatusDeps, and an absent member surfaces
 * as FacilityMissing carrying a module name. The tests empty or fill those sets, make a call, and
 * compare that name or the result.
 */
#include "orvane/service_ports/ports.hpp"

#include <gtest/gtest.h>

#include "orvane/endpoint/helper.hpp"
#include "orvane/status/collect.hpp"
#include "orvane/status/server.hpp"
#include "orvane/status/version.hpp"
#include "support/fake_service_ports.hpp"
#include "support/temp_dir.hpp"

namespace sp = orvane::service_ports;
namespace st = orvane::status;
using orvane::testing::FakePorts;

namespace {

// Restores an empty set of installed ports after each test.
class PortsTest : public orvane::testing::TempDirTest {
protected:
    void TearDown() override {
        // The installed set outlives the fixture, so a fake left in it would reach the next test.
        sp::install({});
        TempDirTest::TearDown();
    }
};

// Gives the module name from a FacilityMissing, or a text that equals no module name when the call
// succeeds, so the comparison fails readably. Other exceptions pass through.
template <class F>
std::string missing_module(F&& call) {
    try {
        call();
    } catch (const sp::FacilityMissing& e) {
        return e.module();
    }
    return "(no failure)";
}

}  // namespace

TEST_F(PortsTest, NothingInstalledGivesAnEmptySet) {
    auto ports = sp::installed();
    // The set itself exists even when empty; only its members are null, so a caller checks the
    // member it needs.
    ASSERT_NE(ports, nullptr);
    EXPECT_EQ(ports->processes, nullptr);
    EXPECT_EQ(ports->usb_reset, nullptr);
}

TEST_F(PortsTest, VersionNeedsNoFacility) {
    auto info = st::version_info();
    EXPECT_FALSE(info["version"].get<std::string>().empty());
}

TEST_F(PortsTest, CallsBindTheInstalledPortsAtTheMomentOfTheCall) {
    // No dependencies are passed, so the call has to use the installed set, which is still empty
    // here.
    EXPECT_EQ(missing_module([&] { st::collect_status(root, 3600); }), "orvane.process.control_api");
    FakePorts fake;
    // With the error cleared, the control request can give the answer set on the next line.
    fake.processes->control_error.reset();
    fake.processes->control_answer = {{"status", "ok"}};
    sp::install(*fake.ports());
    auto doc = st::collect_status(root, 3600);
    EXPECT_EQ(doc["status"], "ok");
    // Emptying the set again makes the same call fail, which it would not if the ports had been
    // remembered from the successful call.
    sp::install({});
    EXPECT_THROW(st::collect_status(root, 3600), sp::FacilityMissing);
}

TEST_F(PortsTest, AnAbsentFacilityFailsAtTheCallThatNeedsIt) {
    struct Row {
        const char* name;
        std::function<void(sp::ServicePorts&)> drop;
        std::function<void(const st::StatusDeps&)> call;
        const char* module;
    };
    // Each row takes one port out of an otherwise full set and names the module expected in the
    // failure. Dropping usb_reset, for example, must report orvane.capture.usb_reset, although the
    // control request before it has its port.
    const std::vector<Row> rows = {
        {"process for the control request", [](auto& p) { p.processes.reset(); },
         [&](const auto& d) { st::collect_status(root, 3600, d); }, "orvane.process.control_api"},
        {"usb reset for the notices", [](auto& p) { p.usb_reset.reset(); },
         [&](const auto& d) { st::collect_status(root, 3600, d); }, "orvane.capture.usb_reset"},
        {"timing for the local document", [](auto& p) { p.timing.reset(); },
         [&](const auto& d) { st::collect_status(root, 3600, d); }, "orvane.timebase"},
        {"capture for the server document", [](auto& p) { p.capture.reset(); },
         [&](const auto& d) {
             st::ServerStatusOptions o;
             o.assigned = {1};
             st::server_status(root, o, d);
         },
         "orvane.audio.device_assignment_remap"},
        {"storage for the server document", [](auto& p) { p.storage.reset(); },
         [&](const auto& d) {
             st::ServerStatusOptions o;
             o.assigned = {1};
             st::server_status(root, o, d);
         },
         "orvane.storage.legacy_beat_migration"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakePorts fake;
        // A copy of the set, so dropping a member clears only this copy's pointer.
        sp::ServicePorts ports = *fake.ports();
        row.drop(ports);
        st::StatusDeps deps;
        deps.ports = std::make_shared<const sp::ServicePorts>(ports);
        deps.fetch_server = [](int, double) { return std::optional<st::Json>(); };
        deps.endpoint_summary = [](const auto&) { return st::Json::object(); };
        deps.microphone_access = [] { return std::optional<std::string>(); };
        EXPECT_EQ(missing_module([&] { row.call(deps); }), row.module);
    }
}

TEST_F(PortsTest, TheMissingFacilityIsALoadErrorNamingTheModule) {
    sp::FacilityMissing e("orvane.process.control_api");
    // Binding to this reference compiles only while FacilityMissing derives publicly from
    // LoadError, so handlers for the base keep working.
    const orvane::LoadError& base = e;
    EXPECT_NE(std::string(base.what()).find("orvane.process.control_api"), std::string::npos);
}

TEST_F(PortsTest, TheEndpointHelperReachesTheServiceProgramOnlyThroughItsPorts) {
    // Nothing is installed yet, so both helpers must fail, each naming its own module.
    EXPECT_EQ(missing_module([&] { orvane::endpoint::usb_restarts(root, {"a"}); }), "orvane.capture.usb_reset.windows");
    EXPECT_EQ(missing_module([&] { orvane::endpoint::wanted_names(root, {1}); }),
              "orvane.audio.device_assignment_remap");
    FakePorts fake;
    sp::install(*fake.ports());
    EXPECT_NO_THROW(orvane::endpoint::usb_restarts(root, {"a"}));
    // The fake recorded one request, so the call really went through the installed port.
    EXPECT_EQ(fake.usb_reset->served.size(), 1u);
}
