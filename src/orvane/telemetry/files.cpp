#include "orvane/telemetry/files.hpp"

namespace orvane::telemetry {

std::filesystem::path telemetry_dir(const std::filesystem::path& data_dir) { return data_dir / DIR_NAME; }

}  // namespace orvane::telemetry
