/*
 * Checks the device-node, visibility and GUID helpers against a scripted fake of the Windows
 * calls. A test sets result codes on the fake, calls the helper, then reads the fake's counters
 * and recorded calls, so it sees the calls made as well as the outcome. The counters add up over a
 * whole test, so the expected totals depend on the order of the steps.
 */
#include "orvane/endpoint/devnode.hpp"

#include <gtest/gtest.h>

#include "endpoint/fake_endpoint_winapi.hpp"
#include "orvane/errors.hpp"

namespace ep = orvane::endpoint;
using orvane::testing::FakeEndpointWinApi;

namespace {

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(none)";
}

}  // namespace

TEST(DevNode, DisabledAndEnable) {
    auto w = std::make_shared<FakeEndpointWinApi>();
    w->devnodes = {{"A", 7}, {"B", 8}, {"C", 9}};
    // Node 7 has problem 22 and counts as disabled. Node 8 has problem 21 and does not, so having
    // some problem is not enough.
    w->problems = {{7, 22}, {8, 21}};
    w->status_fails = {9};
    EXPECT_TRUE(ep::pnp_disabled("A", w));
    EXPECT_FALSE(ep::pnp_disabled("B", w));
    EXPECT_FALSE(ep::pnp_disabled("C", w)) << "a failing status query";
    EXPECT_FALSE(ep::pnp_disabled("missing", w));
    EXPECT_EQ(ep::detail::devnode("missing", *w), std::nullopt);
    EXPECT_EQ(error_of([&] { ep::pnp_enable("SWD\\MMDEVAPI\\x", w); }), "devnode not found: SWD\\MMDEVAPI\\x");
    EXPECT_NO_THROW(ep::pnp_enable("A", w));
    EXPECT_EQ(w->enabled, std::vector<std::uint32_t>{7});
    w->enable_result = 13;
    EXPECT_EQ(error_of([&] { ep::pnp_enable("A", w); }), "CM_Enable_DevNode failed (CONFIGRET 13)");
    EXPECT_THROW(ep::pnp_enable("A", w), orvane::OSError);
}

TEST(Visibility, ComIsBalancedOnEveryPath) {
    auto w = std::make_shared<FakeEndpointWinApi>();
    ep::set_endpoint_visibility("{0.0.1.00000000}.{G}", false, w);
    ep::set_endpoint_visibility("{0.0.1.00000000}.{G}", true, w);
    EXPECT_EQ(w->visibility_calls, (std::vector<std::pair<std::string, std::int32_t>>{{"{0.0.1.00000000}.{G}", 0},
                                                                                      {"{0.0.1.00000000}.{G}", 1}}));
    EXPECT_EQ(w->initialised, 2);
    EXPECT_EQ(w->uninitialised, 2);
    EXPECT_EQ(w->released, 2);

    w->visibility_result = static_cast<std::int32_t>(0x80070005);
    EXPECT_EQ(error_of([&] { ep::set_endpoint_visibility("e", true, w); }),
              "SetEndpointVisibility failed (HRESULT 0x80070005)");
    // The object exists by the time the visibility call fails, so the error path must still
    // release it and then uninitialise: both go from 2 to 3.
    EXPECT_EQ(w->released, 3);
    EXPECT_EQ(w->uninitialised, 3);

    w->visibility_result = 0;
    // COM is initialised before the create call fails, so the uninitialise count still goes from 3
    // to 4.
    w->create_result = static_cast<std::int32_t>(0x80040154);
    EXPECT_THROW(ep::set_endpoint_visibility("e", true, w), orvane::OSError);
    EXPECT_EQ(w->released, 3) << "nothing created, nothing released";
    EXPECT_EQ(w->uninitialised, 4);

    w->create_result = 0;
    w->init_result = static_cast<std::int32_t>(0x80010106);  // RPC_E_CHANGED_MODE
    EXPECT_THROW(ep::set_endpoint_visibility("e", true, w), orvane::OSError);
    EXPECT_EQ(w->uninitialised, 4) << "no uninitialise after a failed initialise";
    EXPECT_EQ(w->created, 3) << "no object after a failed initialise";
}

TEST(Guid, ParseFailures) {
    FakeEndpointWinApi w;
    EXPECT_EQ(ep::detail::parse_guid(std::string(ep::CLSID_POLICY_CONFIG), w).d1, 0x870af99cu);
    EXPECT_THROW(ep::detail::parse_guid("nonsense", w), orvane::OSError);
}
