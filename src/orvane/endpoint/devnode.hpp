#pragma once
// The three system operations that repair a capture endpoint: is its device node disabled, enable that
// node, and show or hide the endpoint. Windows only; they reach the system through the platform layer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/platform/winapi.hpp"

namespace orvane::endpoint {

inline constexpr std::uint32_t CM_PROB_DISABLED = 22;
inline constexpr std::string_view CLSID_POLICY_CONFIG = "{870af99c-171d-4f9e-af0d-e63df40c2bc9}";
inline constexpr std::string_view IID_IPOLICY_CONFIG = "{f8679f50-850a-41cf-9c72-430f290290c8}";
// Slot of the visibility method in the interface's method table.
inline constexpr int SET_ENDPOINT_VISIBILITY = 14;

// True only when the node exists, its status can be read and its problem is CM_PROB_DISABLED.
bool pnp_disabled(const std::string& pnp_id, const platform::WinApiPtr& winapi = {});
// Enables the node; OSError "devnode not found: <id>" or "CM_Enable_DevNode failed (CONFIGRET <n>)".
void pnp_enable(const std::string& pnp_id, const platform::WinApiPtr& winapi = {});
// Shows (true) or hides the endpoint; OSError with the HRESULT of the failing call.
void set_endpoint_visibility(const std::string& endpoint_id, bool visible, const platform::WinApiPtr& winapi = {});

namespace detail {

// The node's device instance, or nothing when it cannot be located.
std::optional<std::uint32_t> devnode(const std::string& pnp_id, platform::WinApi& winapi);
// A braced GUID text parsed by the system.
platform::WinApi::Guid parse_guid(const std::string& text, platform::WinApi& winapi);

}  // namespace detail

}  // namespace orvane::endpoint
