// The Windows test build has no ICU: plain forms of the few text functions the quiet runner's messages and
// the telemetry files use.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orvane/text_forms.hpp"

namespace orvane::text_forms {
std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }
std::string real_text(double v) { return std::to_string(v); }
bool is_valid_utf8(std::string_view) { return true; }
std::string decode_utf8(std::string_view bytes) { return std::string(bytes); }
std::string with_crlf(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
std::optional<double> parse_real(std::string_view s) {
    try {
        return std::stod(std::string(s));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
}  // namespace orvane::text_forms
