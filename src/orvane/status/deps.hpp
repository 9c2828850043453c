#pragma once
// Collaborators of the status report. Every empty member means the real facility; the service program's
// facilities are bound at the moment of each call (the installed ports when `ports` is null).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "orvane/service_ports/ports.hpp"

namespace orvane::status {

using Json = nlohmann::ordered_json;

struct StatusDeps {
    std::shared_ptr<const service_ports::ServicePorts> ports;
    // Wall clock in seconds since the epoch, with the fraction.
    std::function<double()> wall_clock;
    // Wall clock in whole nanoseconds since the epoch.
    std::function<std::int64_t()> wall_clock_ns;
    // When the machine last started, seconds since the epoch; may throw.
    std::function<double()> boot_time;
    // Id of this process.
    std::function<std::int64_t()> process_id;
    // The web server's document (port, time-out in seconds); default fetch_server_status.
    std::function<std::optional<Json>(int port, double timeout_s)> fetch_server;
    // The endpoint helper: its status summary, the early-run request and the microphone consent.
    std::function<Json(const std::filesystem::path& data_dir)> endpoint_summary;
    std::function<bool()> request_endpoint_run;
    std::function<std::optional<std::string>()> microphone_access;
};

namespace detail {

// The ports a call binds now.
std::shared_ptr<const service_ports::ServicePorts> ports_of(const StatusDeps& deps);
double wall_clock(const StatusDeps& deps);
std::int64_t wall_clock_ns(const StatusDeps& deps);
std::int64_t process_id(const StatusDeps& deps);
// The system's boot time; any failure gives 0.0.
double boot_time(const StatusDeps& deps);

}  // namespace detail

}  // namespace orvane::status
