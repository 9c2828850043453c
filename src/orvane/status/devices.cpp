/*
 * Finds assigned inputs with a device problem by matching two recorded lists: device rows, which
 * tie an input id to a device and a channel, and audio device records, which carry a key, a state
 * and a channel count. The link is the row's stripped alsa_device text, looked up among the
 * records' keys. Each check reads the lists afresh through the capture port, so nothing is kept
 * between calls.
 */
#include "orvane/status/devices.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "orvane/status/values.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::status {

namespace fs = std::filesystem;
namespace sp = orvane::service_ports;
namespace tf = orvane::text_forms;

namespace {

constexpr std::string_view MODULE = "orvane.audio.device_assignment_remap";

std::vector<Json> audio_devices(const fs::path& data_dir, const StatusDeps& deps) {
    // Holding the shared pointer in a local keeps the ports alive while the facility taken from
    // them is in use.
    auto ports = detail::ports_of(deps);
    return sp::require(ports->capture, MODULE).load_audio_devices(data_dir / "audio_devices.json");
}

std::vector<Json> device_rows(const fs::path& data_dir, const StatusDeps& deps) {
    auto ports = detail::ports_of(deps);
    return sp::require(ports->capture, MODULE)
        .load_device_rows(data_dir / "alsa_devices.json", data_dir / "audio_devices.json");
}

// A member read as text, an absent or false one as the empty text.
std::string text_or_empty(const Json& doc, std::string_view key) {
    const Json& v = member(doc, key);
    return truth(v) ? text_of(v) : std::string();
}

std::string row_device(const Json& row) { return tf::strip(text_or_empty(row, "alsa_device")); }

std::optional<std::int64_t> row_int(const Json& row, std::string_view key) {
    const Json& v = member(row, key);
    // A null is turned away before the conversion, so callers can skip a row without an id.
    if (v.is_null()) return std::nullopt;
    return to_integer(v);
}

}  // namespace

std::vector<std::int64_t> missing_device_inputs(const fs::path& data_dir, const InputIds& assigned,
                                                const StatusDeps& deps) {
    std::map<std::int64_t, std::string> device_of;
    for (const auto& row : device_rows(data_dir, deps)) {
        auto id = row_int(row, "input_id");
        if (!id) continue;
        // When two rows carry the same input id, the later one replaces the earlier, so the last
        // row decides the device.
        device_of[*id] = row_device(row);
    }
    std::set<std::string> listed;
    for (const auto& rec : audio_devices(data_dir, deps)) listed.insert(text_or_empty(rec, "key"));
    std::vector<std::int64_t> out;
    for (const std::int64_t id : detail::assigned_list(assigned)) {
        auto it = device_of.find(id);
        const std::string device = it == device_of.end() ? std::string() : it->second;
        // An input without a row or with a blank device is missing in any case. A named device is
        // checked only if some keys are recorded: with the key "hw:1" listed, an input on "hw:2"
        // is missing, but with an empty list it is not.
        if (device.empty() || (!listed.empty() && !listed.count(device))) out.push_back(id);
    }
    return out;
}

std::vector<std::int64_t> channel_missing_inputs(const fs::path& data_dir, const InputIds& assigned,
                                                 const StatusDeps& deps) {
    std::map<std::string, std::int64_t> offered;
    for (const auto& rec : audio_devices(data_dir, deps)) {
        if (member(rec, "state") != "ok") continue;
        const std::string source = member_truth(rec, "info_source") ? text_of(rec["info_source"]) : "portaudio";
        if (source != "portaudio") continue;
        const Json& count_v = member(rec, "max_input_channels");
        // An empty or zero count becomes 0 and is dropped by the test below, so a device without a
        // positive count never leads to a report.
        std::optional<std::int64_t> count = truth(count_v) ? to_integer(count_v) : std::optional<std::int64_t>(0);
        if (!count) continue;
        if (*count > 0) offered[text_or_empty(rec, "key")] = *count;
    }
    if (offered.empty()) return {};
    const auto ids = detail::assigned_list(assigned);
    std::vector<std::int64_t> out;
    for (const auto& row : device_rows(data_dir, deps)) {
        auto id = row_int(row, "input_id");
        const Json& ch_v = member(row, "channel_index");
        std::optional<std::int64_t> channel = truth(ch_v) ? to_integer(ch_v) : std::optional<std::int64_t>(0);
        if (!id || !channel) continue;
        // The binary search needs the assigned ids in ascending order.
        if (!std::binary_search(ids.begin(), ids.end(), *id)) continue;
        auto dev = offered.find(row_device(row));
        // Channel indexes count from zero: a device offering 2 channels serves 0 and 1, so index 2
        // is reported. A device that is not in the map is passed over.
        if (dev != offered.end() && *channel >= dev->second) out.push_back(*id);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::int64_t> busy_device_inputs(const fs::path& data_dir, const InputIds& assigned,
                                             const StatusDeps& deps) {
    std::set<std::string> busy;
    for (const auto& rec : audio_devices(data_dir, deps))
        if (member(rec, "state") == "busy") busy.insert(text_or_empty(rec, "key"));
    if (busy.empty()) return {};
    std::optional<std::vector<std::int64_t>> ids;  // converted only once a row needs them
    std::vector<std::int64_t> out;
    for (const auto& row : device_rows(data_dir, deps)) {
        auto id = row_int(row, "input_id");
        if (!id) continue;
        if (!busy.count(row_device(row))) continue;
        if (!ids) ids = detail::assigned_list(assigned);
        if (std::binary_search(ids->begin(), ids->end(), *id)) out.push_back(*id);
    }
    // Rows arrive in their own order, hence the sort; an id with two matching rows stays in the
    // list twice.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace orvane::status
