#pragma once
// One Windows audio capture endpoint as the system's device store keeps it, the walk that lists them
// from the registry, and the two text rules that make endpoint names and configured device keys
// comparable.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/platform/winapi.hpp"

namespace orvane::endpoint {

// Low four bits: the endpoint's state; STATE_HIDDEN on top.
inline constexpr std::int64_t STATE_ACTIVE = 1;
inline constexpr std::int64_t STATE_DISABLED = 2;
inline constexpr std::int64_t STATE_NOTPRESENT = 4;
inline constexpr std::int64_t STATE_UNPLUGGED = 8;
inline constexpr std::int64_t STATE_HIDDEN = 0x10000000;

// Under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view CAPTURE_KEY =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture";
// The device description and the interface's friendly name.
inline constexpr std::string_view PK_DEVICE_DESC = "{a45c254e-df1c-4efd-8020-67d146a850e0},2";
inline constexpr std::string_view PK_INTERFACE_NAME = "{b3f8fa53-0004-438e-9003-51a46e139bfc},6";

struct Endpoint {
    std::string guid;  // the endpoint's subkey name, a GUID in braces
    std::string name;  // "<description> (<interface name>)"
    std::int64_t state = 0;

    // "{0.0.1.00000000}.<guid>": the audio stack's id of a capture endpoint.
    std::string endpoint_id() const;
    // "SWD\MMDEVAPI\<endpoint id>": the instance id of the endpoint's software device node.
    std::string pnp_id() const;
    bool hidden() const { return (state & STATE_HIDDEN) != 0; }
    bool present() const { return (state & 15) == STATE_ACTIVE || (state & 15) == STATE_DISABLED; }

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Every capture endpoint that can be read completely, in the registry's order. The capture key's own
// error (std::system_error) reaches the caller; an entry with a missing part is left out.
std::vector<Endpoint> list_capture_endpoints(const platform::WinApiPtr& winapi = {});

// Trimmed, Windows' "(2- " duplicate numbers removed, case-folded.
std::string normalize_name(std::string_view name);

// The device-name part of a device key: the second "|" field, or the whole key without one.
std::string device_name(std::string_view device_key);

}  // namespace orvane::endpoint
