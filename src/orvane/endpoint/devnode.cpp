/*
 * Reads whether a device node is disabled, enables a node and switches an endpoint's visibility,
 * all through the WinApi object that or_system yields. Both node operations first turn the PnP id
 * into a device instance; a node that cannot be located reads as not disabled, but is an error
 * when it is to be enabled. The visibility change has a fixed order: initialise COM, parse two
 * GUIDs, create the object, call it, then release and uninitialise in reverse, also when a step
 * throws.
 */
#include "orvane/endpoint/devnode.hpp"

#include <fmt/format.h>

#include "orvane/errors.hpp"

namespace orvane::endpoint {

namespace {

[[noreturn]] void hresult_error(std::string_view call, std::int32_t hr) {
    // The cast to unsigned keeps the usual eight hex digits: -2147024891 prints as 0x80070005.
    throw OSError(static_cast<int>(hr),
                  fmt::format("{} failed (HRESULT 0x{:08x})", call, static_cast<std::uint32_t>(hr)));
}

}  // namespace

namespace detail {

std::optional<std::uint32_t> devnode(const std::string& pnp_id, platform::WinApi& winapi) {
    std::uint32_t inst = 0;
    if (winapi.cm_locate_devnode(inst, pnp_id) != 0) return std::nullopt;
    return inst;
}

platform::WinApi::Guid parse_guid(const std::string& text, platform::WinApi& winapi) {
    platform::WinApi::Guid g{};
    const std::int32_t hr = winapi.clsid_from_string(text, g);
    if (hr < 0) hresult_error("CLSIDFromString", hr);
    // A positive HRESULT is formally a success, but only zero counts as a parsed GUID here, so the
    // text itself is reported.
    if (hr != 0) throw ValueError(text);
    return g;
}

}  // namespace detail

bool pnp_disabled(const std::string& pnp_id, const platform::WinApiPtr& given) {
    auto winapi = platform::or_system(given);
    auto inst = detail::devnode(pnp_id, *winapi);
    if (!inst) return false;
    std::uint32_t status = 0, problem = 0;
    if (winapi->cm_get_devnode_status(status, problem, *inst) != 0) return false;
    return problem == CM_PROB_DISABLED;
}

void pnp_enable(const std::string& pnp_id, const platform::WinApiPtr& given) {
    auto winapi = platform::or_system(given);
    auto inst = detail::devnode(pnp_id, *winapi);
    if (!inst) throw OSError(0, "devnode not found: " + pnp_id);
    const std::uint32_t cr = winapi->cm_enable_devnode(*inst);
    if (cr != 0) throw OSError(0, fmt::format("CM_Enable_DevNode failed (CONFIGRET {})", cr));
}

void set_endpoint_visibility(const std::string& endpoint_id, bool visible, const platform::WinApiPtr& given) {
    auto winapi = platform::or_system(given);
    const std::int32_t init = winapi->co_initialize_ex(2);  // apartment-threaded
    // This throws before the guard below exists, so a failed initialise is not paired with an
    // uninitialise.
    if (init < 0) hresult_error("CoInitializeEx", init);
    // Every successful initialise, also "already initialised", is balanced by one uninitialise.
    struct Uninit {
        platform::WinApi& w;
        ~Uninit() {
            try {
                w.co_uninitialize();
            } catch (...) {}
        }
    } uninit{*winapi};
    const auto clsid = detail::parse_guid(std::string(CLSID_POLICY_CONFIG), *winapi);
    const auto iid = detail::parse_guid(std::string(IID_IPOLICY_CONFIG), *winapi);
    std::uintptr_t object = 0;
    const std::int32_t created = winapi->co_create_instance(clsid, 23, iid, object);
    if (created < 0) hresult_error("CoCreateInstance", created);
    // Declared after uninit and therefore destroyed before it: the object is released while COM is
    // still initialised.
    struct Release {
        platform::WinApi& w;
        std::uintptr_t obj;
        ~Release() {
            try {
                w.com_release(obj);
            } catch (...) {}
        }
    } release{*winapi, object};
    const std::int32_t hr = winapi->policy_set_visibility(object, endpoint_id, visible ? 1 : 0);
    if (hr < 0) hresult_error("SetEndpointVisibility", hr);
}

}  // namespace orvane::endpoint
