#pragma once
// Informational texts of every status document: a staged dependency update, and a USB device reset
// that succeeded since the machine last started.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvane/status/deps.hpp"

namespace orvane::status::detail {

// One text while `environment-state.json` in the data folder says an update is staged; silent on a
// missing or broken file.
std::vector<std::string> update_notices(const std::filesystem::path& data_dir);

// One text for a recent successful USB reset after the last boot. `now` and `boot_unix` default to the
// wall clock and the system's boot time.
std::vector<std::string> usb_reset_notices(const std::filesystem::path& data_dir, std::optional<double> now = {},
                                           std::optional<double> boot_unix = {}, const StatusDeps& deps = {});

// "N seconds", "N minutes" or "N hours" for an elapsed time.
std::string ago_text(double seconds);

}  // namespace orvane::status::detail
