#pragma once
// The clock sync state of the status documents: the timebase parameters and the time-sync health,
// converted to the units the documents show, and the warnings they give.
#include <filesystem>
#include <string>
#include <vector>

#include "orvane/status/deps.hpp"

namespace orvane::status {

// Age in seconds above which the timebase counts as stale.
inline constexpr double TIMEBASE_STALE_S = 180.0;

// {"timebase", "sync", "warning"} from the service program's timing facility.
Json clock_sync_status(const std::filesystem::path& data_dir, const StatusDeps& deps = {});

namespace detail {

// The warning texts of a clock sync result: the health's own warnings, then a missing or stale timebase.
std::vector<std::string> clock_sync_warnings(const Json& clock_sync);

}  // namespace detail

}  // namespace orvane::status
