#pragma once
// The endpoint helper's status file in the data folder: when it last ran, the error of that run and
// its latest repair attempts. Written once per run, read at any time by the service program.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::endpoint {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view STATUS_FILE = "endpoint_helper.json";
inline constexpr std::size_t KEEP_ACTIONS = 20;

struct StatusFileDeps {
    // Wall clock in seconds since the epoch.
    std::function<double()> wall_clock;
};

// Records a run: its time, its error (null when none) and the stored rows followed by `actions`, the
// last KEEP_ACTIONS of them. Replaces the file atomically; the data folder must exist. Returns the
// document written.
Json write_status(const std::filesystem::path& data_dir, const std::vector<Json>& actions,
                  const std::optional<std::string>& error = std::nullopt, const StatusFileDeps& deps = {});

// The stored document, or an empty object when the file is missing, unreadable or no JSON object.
Json read_status(const std::filesystem::path& data_dir);

// {"installed", "last_run_unix", "last_error", "last_action"} of the stored document.
Json status_summary(const std::filesystem::path& data_dir);

// The stored rows of a document: its "actions" when that is a list, else none.
std::vector<Json> stored_actions(const Json& doc);

// The file's text for a document: indent 1, non-ASCII as \u escapes, no final line break.
std::string status_text(const Json& doc);

}  // namespace orvane::endpoint
