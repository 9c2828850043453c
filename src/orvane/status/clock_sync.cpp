/*
 * Builds the clock sync object from the timing port and derives warning texts from it.
 * clock_sync_status converts the stored timebase parameters to display units, then passes the
 * health and the daemon state to the port's evaluation. clock_sync_warnings works only on that
 * finished object, so both must agree on its member names.
 */
#include "orvane/status/clock_sync.hpp"

#include <fmt/format.h>

#include "orvane/status/values.hpp"
#include "orvane/text/text.hpp"

namespace orvane::status {

namespace sp = orvane::service_ports;

Json clock_sync_status(const std::filesystem::path& data_dir, const StatusDeps& deps) {
    auto ports = detail::ports_of(deps);
    auto& timing = sp::require(ports->timing, "orvane.timebase");
    const auto params = timing.read_params(data_dir / timing.timebase_filename());
    Json timebase = Json::object();
    timebase["available"] = params.has_value();
    if (params) {
        timebase["mode"] = params->mode;
        timebase["state"] = params->state;
        // Fraction to parts per million: 0.00002 becomes 20.
        timebase["f_ppm"] = params->f * 1000000.0;
        timebase["residual_rms_ms"] = params->residual_rms_ns / 1000000.0;
        timebase["window_h"] = params->window_span_s / 3600.0;
        timebase["window_target_h"] = params->window_s / 3600.0;
        // Whole nanoseconds until the end, so the age keeps its sub-second part.
        const std::int64_t diff = detail::wall_clock_ns(deps) - params->updated_unix_ns;
        // Seconds and remainder are converted apart because a large nanosecond count would lose
        // digits as a double. 1500000000 gives 1 + 0.5 = 1.5; a timestamp ahead of the clock gives
        // a negative age, as both parts keep the sign.
        const std::int64_t whole = diff / 1000000000;
        const std::int64_t rest = diff % 1000000000;
        timebase["age_s"] = static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
    }
    auto& health_port = sp::require(ports->timing, "orvane.sync_health");
    const Json health = health_port.read_health(data_dir / health_port.sync_health_filename());
    auto& slew = sp::require(ports->timing, "orvane.wall_slew");
    const Json daemon = slew.read_daemon(data_dir / slew.wall_slew_daemon_filename());
    Json sync = health_port.evaluate(health, daemon);
    // The warning flag is copied to the top level below, so an evaluation without it is an error,
    // not "no warning".
    if (!sync.is_object() || !sync.contains("warning")) throw KeyError("'warning'");
    const bool warning = truth(sync["warning"]);
    Json out = Json::object();
    out["timebase"] = std::move(timebase);
    out["sync"] = std::move(sync);
    out["warning"] = warning;
    return out;
}

namespace detail {

std::vector<std::string> clock_sync_warnings(const Json& clock_sync) {
    std::vector<std::string> out;
    const Json& sync = clock_sync.at("sync");
    const Json& items = member(sync, "warnings");
    if (truth(items)) {
        for (const auto& item : items)
            out.push_back(text::t("service_status.warning.time_sync", {{"warning", text_of(item)}}));
    }
    const Json& timebase = clock_sync.at("timebase");
    if (!member_truth(timebase, "available")) {
        out.push_back(text::t("service_status.warning.timebase_missing"));
    } else {
        const Json& age_v = member(timebase, "age_s");
        // An age without a true value counts as 0 and so gives no stale warning.
        const double age = truth(age_v) ? require_number(age_v) : 0.0;
        // Exactly 180 seconds is not yet stale.
        if (age > TIMEBASE_STALE_S)
            out.push_back(text::t("service_status.warning.timebase_stale", {{"age", fmt::format("{:.0f}", age)}}));
    }
    return out;
}

}  // namespace detail

}  // namespace orvane::status
