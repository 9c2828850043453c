#pragma once
// What the status report asks the service program about its processes: the supervisor's control
// interface, its start-up progress, the process catalogue, the process test and the capture pause.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::service_ports {

using Json = nlohmann::ordered_json;

// One process of the catalogue. `pid_file` is relative to the data folder.
struct ProcessSpec {
    std::string key;
    std::string title;
    std::filesystem::path pid_file;
    bool operator==(const ProcessSpec&) const = default;
};

class Processes {
public:
    virtual ~Processes() = default;

    // orvane.process.control_api: asks the running supervisor (method, path). The answer is a JSON
    // value the caller owns; throws ControlError when the supervisor cannot be asked.
    virtual Json control_request(const std::filesystem::path& data_dir, std::string_view method,
                                 std::string_view path) = 0;

    // orvane.process.startup_progress: the start-up progress record ("pid", optionally "blocked"), or
    // nothing while the supervisor is not starting.
    virtual std::optional<Json> startup_progress(const std::filesystem::path& data_dir) = 0;

    // orvane.process.process_job_catalog: the description of "supervisor" or "capture".
    virtual ProcessSpec process_spec(std::string_view name) = 0;
    // ... the supervisor's children in their fixed order (the web server's child has the key "server").
    virtual std::vector<ProcessSpec> supervisor_spawned_processes() = 0;
    // ... whether that child is enabled.
    virtual bool process_enabled(const ProcessSpec& spec) = 0;

    // orvane.process.process_utils: whether a process with this id (above 0) runs.
    virtual bool is_running(std::int64_t pid) = 0;

    // orvane.process.capture_pause: given the folder of the capture pid file, nothing while capture is
    // not paused, else the pause record ("since_unix", optionally "reason").
    virtual std::optional<Json> capture_pause(const std::filesystem::path& folder) = 0;
};

}  // namespace orvane::service_ports
