#pragma once
// What the status report and the endpoint helper read of the service program's capture side: the
// assigned inputs and the recorded audio devices with their input assignments.
#include <cstdint>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::config_loader {
struct WorkerConfig;
}  // namespace orvane::config_loader

namespace orvane::service_ports {

using Json = nlohmann::ordered_json;

class Capture {
public:
    virtual ~Capture() = default;

    // orvane.capture.capture_orchestrator: the ids of the inputs the configuration assigns to capture.
    virtual std::vector<std::int64_t> read_active_input_ids(const config_loader::WorkerConfig& config) = 0;

    // orvane.audio.device_assignment_remap: the device records of "audio_devices.json" (mappings with
    // "key", "state", "info_source", "max_input_channels").
    virtual std::vector<Json> load_audio_devices(const std::filesystem::path& audio_path) = 0;
    // ... the device rows ("input_id", "alsa_device", "channel_index") of the two device files.
    virtual std::vector<Json> load_device_rows(const std::filesystem::path& alsa_path,
                                               const std::filesystem::path& audio_path) = 0;
};

}  // namespace orvane::service_ports
