#pragma once
// The web server's own status document, the answer to GET /api/status: capture workers and inputs,
// pause, device problems, clock sync, endpoint helper, USB resets, storage, version, uptime, warnings.
#include <filesystem>
#include <optional>

#include "orvane/status/capture.hpp"
#include "orvane/status/deps.hpp"

namespace orvane::status {

struct ServerStatusOptions {
    // When the web server started, seconds since the epoch.
    double started_unix = 0.0;
    // The inputs the configuration assigns to capture.
    InputIds assigned;
    // When given, inputs that are live are not reported as having lost their device.
    ConnectionCounter connections;
    // Default: the data folder joined with the capture process's pid file.
    std::optional<std::filesystem::path> capture_pid_file;
    // The web server's start tracker, kept for its whole life.
    InputStarts* starts = nullptr;
};

Json server_status(const std::filesystem::path& data_dir, const ServerStatusOptions& options,
                   const StatusDeps& deps = {});

}  // namespace orvane::status
