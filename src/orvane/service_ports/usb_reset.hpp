#pragma once
// The service program's USB-reset service: its summary of recent resets and, on Windows, the serving
// of one restart request from the endpoint helper.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane::service_ports {

using Json = nlohmann::ordered_json;

// The time of a device's last recorded restart in seconds since the epoch, 0.0 when none.
using LastRestart = std::function<double(const std::string& ident)>;

class UsbReset {
public:
    virtual ~UsbReset() = default;

    // orvane.capture.usb_reset: a mapping with "recent", "ok", "last" (a record with "time_unix", or a
    // false value) and "message". `now` in epoch seconds; nothing means the service's own clock.
    virtual Json status_summary(const std::filesystem::path& data_dir, std::optional<double> now) = 0;

    // orvane.capture.usb_reset.windows: restarts at most one USB audio device named in `wanted` when
    // the service sees need; nothing, or one action row ("endpoint", "how", "ok", "id", "time_unix",
    // and "error" on failure).
    virtual std::optional<Json> serve_request(const std::filesystem::path& data_dir,
                                              const std::set<std::string>& wanted, const LastRestart& last_restart) = 0;
};

}  // namespace orvane::service_ports
