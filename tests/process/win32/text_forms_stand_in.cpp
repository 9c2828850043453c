// The Windows test build has no ICU: plain forms of the few text functions the quiet runner's messages use.
#include <string>
#include <string_view>

#include "orvane/text_forms.hpp"

namespace orvane::text_forms {
std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }
std::string real_text(double v) { return std::to_string(v); }
}  // namespace orvane::text_forms
