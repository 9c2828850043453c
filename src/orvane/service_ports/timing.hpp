#pragma once
// What the status report reads of the service program's timing: the timebase parameters, the stored
// time-sync health, the wall-slew daemon state and the health evaluation.
#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace orvane::service_ports {

using Json = nlohmann::ordered_json;

// The timebase parameters; `mode` and `state` are kept as stored.
struct TimebaseParams {
    Json mode;
    Json state;
    double f = 0.0;  // frequency offset as a fraction
    double residual_rms_ns = 0.0;
    double window_span_s = 0.0;
    double window_s = 0.0;
    std::int64_t updated_unix_ns = 0;
};

class Timing {
public:
    virtual ~Timing() = default;

    // orvane.timebase: the parameter file's name in the data folder, and its reader.
    virtual std::filesystem::path timebase_filename() = 0;
    virtual std::optional<TimebaseParams> read_params(const std::filesystem::path& path) = 0;

    // orvane.sync_health: the health file's name and its reader (the value is passed on untouched).
    virtual std::filesystem::path sync_health_filename() = 0;
    virtual Json read_health(const std::filesystem::path& path) = 0;

    // orvane.wall_slew: the daemon state file's name and its reader.
    virtual std::filesystem::path wall_slew_daemon_filename() = 0;
    virtual Json read_daemon(const std::filesystem::path& path) = 0;

    // orvane.sync_health: the evaluation, a mapping with "warning" and optionally "warnings".
    virtual Json evaluate(const Json& health, const Json& daemon) = 0;
};

}  // namespace orvane::service_ports
