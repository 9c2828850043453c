#pragma once
// What the person who ran the installer agreed to, recorded in the data folder: the licence agreement's
// acceptance and the data-sharing choices of the answers.
#include <filesystem>
#include <optional>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/log.hpp"

namespace orvane::install::routine {

// Records the acceptance of the payload's agreement text; the record's path, or none without a text.
std::optional<std::filesystem::path> record_eula(const Answers& a, const std::filesystem::path& data,
                                                 const std::optional<std::filesystem::path>& payload, Log& log);

// Records the data-sharing choices; (telemetry folder, consent record) when recorded, else empty.
std::vector<std::filesystem::path> record_consent(const Answers& a, const std::filesystem::path& data, Log& log);

}  // namespace orvane::install::routine
