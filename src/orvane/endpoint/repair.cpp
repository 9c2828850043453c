/*
 * Finds the capture endpoints that belong to assigned inputs and brings them back into use.
 * wanted_names turns input ids into normalised device names, candidates matches those against the
 * listed endpoints, and fix_endpoints runs the needed steps on each match. The name is the only
 * link between an input and an endpoint, so both sides must pass through normalize_name.
 */
#include "orvane/endpoint/repair.hpp"

#include <chrono>
#include <exception>

#include "orvane/endpoint/devnode.hpp"
#include "orvane/logging.hpp"
#include "orvane/status/values.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/wall_clock.hpp"

namespace orvane::endpoint {

namespace sp = orvane::service_ports;

std::set<std::string> wanted_names(const std::filesystem::path& data_dir, const std::vector<Json>& assigned,
                                   std::shared_ptr<const sp::ServicePorts> given) {
    std::set<std::int64_t> ids;
    for (const auto& a : assigned) ids.insert(status::require_integer(a));
    auto ports = sp::bind(std::move(given));
    auto rows = sp::require(ports->capture, "orvane.audio.device_assignment_remap")
                    .load_device_rows(data_dir / "alsa_devices.json", data_dir / "audio_devices.json");
    std::set<std::string> names;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        const Json& id_v = status::member(row, "input_id");
        if (id_v.is_null()) continue;
        // Rows that are no object, or whose id is absent or not convertible, are passed over, so
        // one odd row does not hide the others.
        auto id = status::to_integer(id_v);
        if (!id) continue;
        const Json& dev = status::member(row, "alsa_device");
        // A null or otherwise false device value becomes empty text, which the next test keeps out
        // of the set.
        const std::string key = text_forms::strip(status::truth(dev) ? status::text_of(dev) : std::string());
        if (ids.count(*id) && !key.empty()) names.insert(normalize_name(device_name(key)));
    }
    return names;
}

std::vector<Endpoint> candidates(const std::vector<Endpoint>& endpoints, const std::set<std::string>& wanted) {
    std::vector<Endpoint> out;
    for (const auto& e : endpoints)
        if (e.present() && wanted.count(normalize_name(e.name))) out.push_back(e);
    return out;
}

std::vector<Json> fix_endpoints(const std::set<std::string>& wanted, const Ops& ops) {
    auto log = logger("orvane.audio.endpoint_helper");
    const auto list = ops.list_endpoints ? ops.list_endpoints : [] { return list_capture_endpoints(); };
    const auto disabled = ops.pnp_disabled ? ops.pnp_disabled : [](const std::string& id) { return pnp_disabled(id); };
    const auto enable = ops.pnp_enable ? ops.pnp_enable : [](const std::string& id) { pnp_enable(id); };
    const auto visibility =
        ops.set_visibility ? ops.set_visibility : [](const std::string& id, bool v) { set_endpoint_visibility(id, v); };
    std::vector<Json> rows;
    for (const auto& ep : candidates(list(), wanted)) {
        std::vector<std::string> steps;
        // The steps are chosen before either runs, and the device node is enabled before the
        // endpoint is shown.
        if (disabled(ep.pnp_id())) steps.push_back("pnp-enable");
        // A state of 0x10000001 has active in its low four bits and the hidden bit on top, so such
        // an endpoint passes present() and still gets this step.
        if (ep.hidden()) steps.push_back("show-endpoint");
        for (const auto& how : steps) {
            Json row = Json::object();
            row["time_unix"] = wall_seconds(ops.wall_clock);
            row["endpoint"] = ep.name;
            row["id"] = ep.endpoint_id();
            row["how"] = how;
            // The try covers a single step: a failure becomes a row with its error text, and the
            // next step or endpoint still gets its turn. Interrupted is no std::exception, so it
            // leaves the pass from here.
            try {
                if (how == "pnp-enable")
                    enable(ep.pnp_id());
                else
                    visibility(ep.endpoint_id(), true);
                log->warn("endpoint helper: re-enabled {} ({}, {})", ep.name, how, ep.endpoint_id());
                row["ok"] = true;
            } catch (const std::exception& e) {
                row["ok"] = false;
                row["error"] = std::string(e.what());
                log->error("endpoint helper: could not re-enable {} ({}): {}", ep.name, how, e.what());
            }
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace orvane::endpoint
