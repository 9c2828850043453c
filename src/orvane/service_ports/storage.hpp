#pragma once
// What the status report reads of the service program's storage: the warnings of the legacy-beat
// migration and of the archive retirement, and the disk guard's state.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::service_ports {

using Json = nlohmann::ordered_json;

class Storage {
public:
    virtual ~Storage() = default;

    // orvane.storage.legacy_beat_migration: ready-made warning texts.
    virtual std::vector<std::string> legacy_beat_warnings(const std::filesystem::path& data_dir) = 0;
    // orvane.storage.archive_retirement: ready-made warning texts.
    virtual std::vector<std::string> archive_retirement_warnings(const std::filesystem::path& data_dir) = 0;
    // orvane.storage.disk_guard GUARD.status(): a mapping with "recording_stopped".
    virtual Json disk_guard_status() = 0;
};

}  // namespace orvane::service_ports
