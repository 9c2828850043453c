#pragma once
// Inputs with a device problem: the device is not recorded, offers too few channels, or is busy. The
// device files are read through the service program's device-assignment facility on every call.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "orvane/status/capture.hpp"
#include "orvane/status/deps.hpp"

namespace orvane::status {

// Assigned inputs without a device, or whose device is not among the recorded ones; each id once.
std::vector<std::int64_t> missing_device_inputs(const std::filesystem::path& data_dir, const InputIds& assigned,
                                                const StatusDeps& deps = {});
// Assigned inputs whose usable device offers fewer channels than their channel needs; one per row.
std::vector<std::int64_t> channel_missing_inputs(const std::filesystem::path& data_dir, const InputIds& assigned,
                                                 const StatusDeps& deps = {});
// Assigned inputs whose device is busy; one per row.
std::vector<std::int64_t> busy_device_inputs(const std::filesystem::path& data_dir, const InputIds& assigned,
                                             const StatusDeps& deps = {});

}  // namespace orvane::status
