#pragma once
// What the person who ran the installer agreed to, recorded in the data folder: the licence agreement's
// acceptance and the data-sharing choices of the answers.
#include <filesystem>
#include <optional>
#include <vector>

#include "orvane/file_replace.hpp"
#include "orvane/install/answers.hpp"
#include "orvane/install/routine/log.hpp"

namespace orvane::install::routine {

// Records the acceptance of the payload's agreement text; the record's path, or none without a text.
// With `owner`, a new record belongs to it from before it appears under its name. With `data_fd` (POSIX),
// the record is read and written in the data folder open there, whatever stands at `data` now; `data`
// only names it.
std::optional<std::filesystem::path> record_eula(const Answers& a, const std::filesystem::path& data,
                                                 const std::optional<std::filesystem::path>& payload, Log& log,
                                                 const std::optional<Owner>& owner = std::nullopt, int data_fd = -1);

// Records the data-sharing choices; (telemetry folder, consent record) when recorded, else empty. With
// `owner`, a new record belongs to it from the start, and only the folder is left for the caller to hand over.
// `data_fd`: as for record_eula.
std::vector<std::filesystem::path> record_consent(const Answers& a, const std::filesystem::path& data, Log& log,
                                                  const std::optional<Owner>& owner = std::nullopt, int data_fd = -1);

}  // namespace orvane::install::routine
