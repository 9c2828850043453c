// The benchmark drivers run without a log. Until the log's own source is in the library, these weak
// stand-ins let them link; the library's definitions take their place once it has them.
#include <string_view>

#include "orvane/install/routine/log.hpp"

namespace orvane::install::routine {
__attribute__((weak)) void Log::info(std::string_view) {}
__attribute__((weak)) void Log::warn(std::string_view) {}
}  // namespace orvane::install::routine
