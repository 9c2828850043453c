/*
 * Checks the properties derived from an endpoint, the name rules used to match devices, and the
 * listing of capture endpoints from the registry. add_endpoint() builds entries in the fake
 * registry and can leave parts out, then list_capture_endpoints() reads them. The listing tests
 * also count open handles, so a handle kept after a normal return or an exception shows up.
 */
#include "orvane/endpoint/model.hpp"

#include <gtest/gtest.h>

#include "endpoint/fake_endpoint_winapi.hpp"
#include "orvane/errors.hpp"

namespace ep = orvane::endpoint;
using orvane::testing::FakeEndpointWinApi;
using orvane::testing::RegistryValue;

namespace {

const std::string CAP = std::string(ep::CAPTURE_KEY);

// An empty optional leaves its value out of the registry. With properties false the whole subkey
// is left out, and desc and iface are ignored.
void add_endpoint(FakeEndpointWinApi& w, const std::string& guid, std::optional<std::uint32_t> state,
                  std::optional<std::string> desc, std::optional<std::string> iface, bool properties = true) {
    w.add_key(CAP + "\\" + guid);
    if (state) w.set_value(CAP + "\\" + guid, "DeviceState", RegistryValue::dword(*state));
    if (!properties) return;
    w.add_key(CAP + "\\" + guid + "\\Properties");
    if (desc)
        w.set_value(CAP + "\\" + guid + "\\Properties", std::string(ep::PK_DEVICE_DESC), RegistryValue::string(*desc));
    if (iface)
        w.set_value(CAP + "\\" + guid + "\\Properties", std::string(ep::PK_INTERFACE_NAME),
                    RegistryValue::string(*iface));
}

}  // namespace

TEST(Endpoint, DerivedProperties) {
    const ep::Endpoint e{"{G}", "Mic (X)", 1};
    EXPECT_EQ(e.endpoint_id(), "{0.0.1.00000000}.{G}");
    EXPECT_EQ(e.pnp_id(), "SWD\\MMDEVAPI\\{0.0.1.00000000}.{G}");
    struct Row {
        std::int64_t state;
        bool present, hidden;
    };
    const std::int64_t H = ep::STATE_HIDDEN;
    // Hidden is a flag on top of the state, and present depends on the rest being exactly 1 or 2.
    // So 3 is not present though it has both bits, and H | 4 is hidden without being present.
    for (auto [state, present, hidden] : {Row{1, true, false}, Row{2, true, false}, Row{H | 1, true, true},
                                          Row{H | 2, true, true}, Row{0, false, false}, Row{3, false, false},
                                          Row{4, false, false}, Row{8, false, false}, Row{H | 4, false, true}}) {
        const ep::Endpoint x{"{G}", "n", state};
        EXPECT_EQ(x.present(), present) << state;
        EXPECT_EQ(x.hidden(), hidden) << state;
    }
}

TEST(NormalizeName, Table) {
    struct Row {
        const char* in;
        const char* out;
    };
    // Digits, a hyphen and a space right after "(" are removed: "(2- A)" becomes "(a)". "(2-A)"
    // lacks the space and "(- A)" the digits, so both stay. Sharp s turns into "ss", which plain
    // lower-casing would not do.
    for (auto [in, out] : {Row{"  Microphone (2- USB Audio Device) ", "microphone (usb audio device)"},
                           Row{"Mic (2- A) (13- B)", "mic (a) (b)"}, Row{"Mic (2-A)", "mic (2-a)"},
                           Row{"Straße", "strasse"}, Row{"Mic (- A)", "mic (- a)"}, Row{"Mic ((2- A)", "mic ((a)"}}) {
        EXPECT_EQ(ep::normalize_name(in), out) << in;
    }
}

TEST(DeviceName, Table) {
    EXPECT_EQ(ep::device_name("x|Microphone (USB Audio Device)|0"), "Microphone (USB Audio Device)");
    EXPECT_EQ(ep::device_name("x|Microphone (USB Audio Device)"), "Microphone (USB Audio Device)");
    EXPECT_EQ(ep::device_name("Microphone"), "Microphone");
    EXPECT_EQ(ep::device_name("x|"), "");
    // The name is the part between the first and the second bar, with its spaces kept. A text
    // without a bar is used whole.
    EXPECT_EQ(ep::device_name(" a | b "), " b ");
}

TEST(ListCaptureEndpoints, IncompleteEntriesAreSkippedAndHandlesBalanced) {
    auto w = std::make_shared<FakeEndpointWinApi>();
    add_endpoint(*w, "{1}", 1, "Microphone", "USB Audio Device");
    // {2} has no Properties key, {4} no interface name and {5} no DeviceState, so these are left
    // out without an error. {3} stays, as the listing keeps state 2.
    add_endpoint(*w, "{2}", 1, "Line", "Card", /*properties=*/false);
    add_endpoint(*w, "{3}", 2, "Line In", "Card");
    add_endpoint(*w, "{4}", 1, "Mic", std::nullopt);
    add_endpoint(*w, "{5}", std::nullopt, "Mic", "Y");
    auto list = ep::list_capture_endpoints(w);
    EXPECT_EQ(list,
              (std::vector<ep::Endpoint>{{"{1}", "Microphone (USB Audio Device)", 1}, {"{3}", "Line In (Card)", 2}}));
    EXPECT_EQ(w->open_handles(), 0);
    // Besides the capture key no more than one subkey is open at a time.
    EXPECT_EQ(w->max_open_below_root, 1);
}

TEST(ListCaptureEndpoints, EmptyAndMissingCaptureKeys) {
    auto w = std::make_shared<FakeEndpointWinApi>();
    EXPECT_THROW(ep::list_capture_endpoints(w), std::system_error);
    w->add_key(CAP);
    EXPECT_TRUE(ep::list_capture_endpoints(w).empty());
    EXPECT_EQ(w->open_handles(), 0);
}

TEST(ListCaptureEndpoints, ADeviceStateThatIsNoNumberFailsTheListing) {
    auto w = std::make_shared<FakeEndpointWinApi>();
    add_endpoint(*w, "{1}", std::nullopt, "Mic", "X");
    RegistryValue bin;
    bin.kind = RegistryValue::Kind::binary;
    bin.bytes = "\x01";
    w->set_value(CAP + "\\{1}", "DeviceState", bin);
    // An absent DeviceState skips the entry, but one of the wrong kind ends the whole listing. The
    // handles must still be closed while the exception passes through.
    EXPECT_THROW(ep::list_capture_endpoints(w), orvane::TypeError);
    EXPECT_EQ(w->open_handles(), 0);
}
