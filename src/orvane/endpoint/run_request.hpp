#pragma once
// What the service program asks of the endpoint helper between its scheduled runs: an early run when
// assigned inputs are missing, and the Windows microphone consent.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::endpoint {

// Task Scheduler path of the helper's task.
inline constexpr std::string_view TASK_NAME = "\\Orvane\\EndpointHelper";
// Seconds between two run requests of one process.
inline constexpr double REQUEST_MIN_INTERVAL_S = 60.0;
// Registry key (under the current user, then the machine) of the microphone consent.
inline constexpr std::string_view MIC_CONSENT_KEY =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";

struct RequestDeps {
    // "win32" or another platform name; default the running system.
    std::string platform;
    // Seconds of the clock that paces the requests; default a monotonic clock.
    std::function<double()> clock;
    // Starts a quiet child with this argument vector and waits; gives its exit code. Default: the one
    // command seam (the null device as standard input, output captured, no window).
    std::function<int(const std::vector<std::string>& argv)> runner;
};

// Asks Task Scheduler to start the helper's task now, at most once per REQUEST_MIN_INTERVAL_S in this
// process. False off Windows, while throttled, or when the request failed; never throws for the start.
bool request_run(std::optional<double> now = std::nullopt, const RequestDeps& deps = {});

// Forgets the last request (a fresh process).
void reset_request_throttle();

struct MicrophoneDeps {
    std::string platform;
    // Reads a text value (hive "HKCU" or "HKLM", key, value name); nothing when it cannot be read.
    std::function<std::optional<std::string>(std::string_view hive, std::string_view key, std::string_view name)>
        read_registry_text;
};

// The stored microphone consent ("Allow", "Deny", ...), or nothing off Windows or when unreadable.
std::optional<std::string> microphone_access(const MicrophoneDeps& deps = {});

}  // namespace orvane::endpoint
