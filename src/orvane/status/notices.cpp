/*
 * Builds the informational texts for a staged update and a USB reset; each notice function returns
 * either an empty list or exactly one text. The first rests on a state file, the second on the
 * usb_reset port's summary held against the boot time, with ago_text wording the age of the reset.
 */
#include "orvane/status/notices.hpp"

#include <cmath>

#include "orvane/file_read.hpp"
#include "orvane/json_depth.hpp"
#include "orvane/status/values.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::status::detail {

namespace sp = orvane::service_ports;
namespace tf = orvane::text_forms;

std::vector<std::string> update_notices(const std::filesystem::path& data_dir) {
    // A link, FIFO, device, huge or deeply nested file in the group-writable data folder gives no notice.
    auto bytes = file_read::read_regular(data_dir / "environment-state.json", file_read::RECORD_LIMIT);
    // The nesting depth is tested on the raw bytes first, so a document that is too deep never
    // reaches the parser.
    if (!bytes || !json_depth::parsable(*bytes)) return {};
    std::optional<Json> doc = json_depth::parse_whole<Json>(*bytes);
    if (!doc || !doc->is_object()) return {};
    if (!member_truth(*doc, "staged")) return {};
    return {text::t("service_status.notice.dependency_update_staged")};
}

std::vector<std::string> usb_reset_notices(const std::filesystem::path& data_dir, std::optional<double> now,
                                           std::optional<double> boot_unix, const StatusDeps& deps) {
    const double at_now = now ? *now : wall_clock(deps);
    auto ports = ports_of(deps);
    const Json summary = sp::require(ports->usb_reset, "orvane.capture.usb_reset").status_summary(data_dir, at_now);
    if (!(truth(summary.at("recent")) && truth(summary.at("ok")))) return {};
    const Json& last = summary.at("last");
    double at = 0.0;
    // A reset without a time keeps 0.0, which lies before any positive boot time and so gives no
    // notice.
    if (truth(last) && member_truth(last, "time_unix")) at = require_number(last["time_unix"]);
    const double boot = boot_unix ? *boot_unix : boot_time(deps);
    if (at < boot) return {};
    const std::string message = text_of(summary.at("message"));
    return {text::t("service_status.warning.usb_reset", {{"message", message}, {"ago", ago_text(at_now - at)}})};
}

std::string ago_text(double seconds) {
    // NaN and negative ages count as 0, and the cap at 9.0e18 keeps the cast within long long,
    // even for infinity.
    double whole = std::isnan(seconds) ? 0.0 : std::trunc(seconds);
    if (whole < 0) whole = 0;
    const auto s = static_cast<long long>(std::min(whole, 9.0e18));
    if (s < 90) return text::t("service_status.ago.seconds", {{"count", s}});
    // At 90 seconds the text changes to minutes, where 1.5 rounds to the even 2; 5399 seconds give
    // 90 minutes, and 5400, which is 1.5 hours, give 2 hours.
    if (s < 5400)
        return text::t("service_status.ago.minutes",
                       {{"count", static_cast<long long>(tf::round_half_even(static_cast<double>(s) / 60.0))}});
    return text::t("service_status.ago.hours",
                   {{"count", static_cast<long long>(tf::round_half_even(static_cast<double>(s) / 3600.0))}});
}

}  // namespace orvane::status::detail
