/*
 * Assembles the web server's status document in one pass: it gathers the capture state, the pause
 * record, the device checks and the clock, helper, USB and storage reports, then combines them.
 * Device findings are first reduced by the inputs that are live; the reduced lists then decide the
 * starting inputs, the flags of each input and the warnings, so these steps depend on their order.
 * A missing device also triggers a request for an early helper run, so the call does more than
 * read. The pause and the finished warning list together choose the overall status.
 */
#include "orvane/status/server.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "orvane/endpoint/run_request.hpp"
#include "orvane/endpoint/status_file.hpp"
#include "orvane/status/clock_sync.hpp"
#include "orvane/status/devices.hpp"
#include "orvane/status/values.hpp"
#include "orvane/status/version.hpp"
#include "orvane/text/text.hpp"

namespace orvane::status {

namespace fs = std::filesystem;
namespace sp = orvane::service_ports;

namespace {

bool contains(const std::vector<std::int64_t>& list, std::int64_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

std::vector<std::int64_t> ids_of(const Json& list) {
    std::vector<std::int64_t> out;
    // An element that is not a number makes get throw, so the capture lists must hold numbers
    // only.
    for (const auto& v : list) out.push_back(v.get<std::int64_t>());
    return out;
}

}  // namespace

Json server_status(const fs::path& data_dir, const ServerStatusOptions& options, const StatusDeps& deps) {
    auto ports = detail::ports_of(deps);
    const InputIds assigned = options.assigned;
    fs::path pid_file;
    if (options.capture_pid_file) {
        pid_file = *options.capture_pid_file;
    } else {
        pid_file = data_dir /
                   sp::require(ports->processes, "orvane.process.process_job_catalog").process_spec("capture").pid_file;
    }
    // The copy hands the ports bound above to the capture, device and clock calls, so they need
    // not look up the installed ports again.
    StatusDeps bound = deps;
    bound.ports = ports;

    Json capture = capture_status(pid_file, assigned, options.connections, options.starts, bound);
    const std::optional<Json> pause =
        sp::require(ports->processes, "orvane.process.capture_pause").capture_pause(pid_file.parent_path());
    const auto missing_raw = missing_device_inputs(data_dir, assigned, bound);
    const auto channel_raw = channel_missing_inputs(data_dir, assigned, bound);
    const auto busy_raw = busy_device_inputs(data_dir, assigned, bound);
    const Json clock = clock_sync_status(data_dir, bound);

    const auto live = ids_of(capture["live_inputs"]);
    std::vector<std::int64_t> missing, channel_gone, busy;
    // Without a connection counter the live list does not clear a missing device, whereas the two
    // lists below are filtered either way. With a counter, raw ids 1 and 2 and a live 2 leave only
    // 1.
    for (auto id : missing_raw)
        if (!options.connections || !contains(live, id)) missing.push_back(id);
    for (auto id : channel_raw)
        if (!contains(live, id)) channel_gone.push_back(id);
    for (auto id : busy_raw)
        if (!contains(live, id)) busy.push_back(id);

    // The filtered list decides here, and each status call that still finds a missing input
    // repeats the request; its result is not used.
    if (!missing.empty()) {
        if (deps.request_endpoint_run)
            deps.request_endpoint_run();
        else
            endpoint::request_run();
    }
    Json helper = deps.endpoint_summary ? deps.endpoint_summary(data_dir) : endpoint::status_summary(data_dir);
    const std::optional<std::string> mic =
        deps.microphone_access ? deps.microphone_access() : endpoint::microphone_access();
    const Json usb = sp::require(ports->usb_reset, "orvane.capture.usb_reset").status_summary(data_dir, std::nullopt);
    const auto clock_warnings = detail::clock_sync_warnings(clock);
    auto& storage = sp::require(ports->storage, "orvane.storage.legacy_beat_migration");
    const auto legacy = storage.legacy_beat_warnings(data_dir);
    const auto archive =
        sp::require(ports->storage, "orvane.storage.archive_retirement").archive_retirement_warnings(data_dir);
    const Json guard = sp::require(ports->storage, "orvane.storage.disk_guard").disk_guard_status();

    // The capture object gains the pause and device members; starting inputs lose the missing ones.
    const bool paused = pause.has_value();
    // The presence of a pause record alone means paused, while its members are read only if the
    // record passes truth. In that case since_unix must exist, because at throws without it, but
    // reason may be absent and then becomes null.
    const bool record = pause && truth(*pause);
    capture["paused"] = paused;
    capture["paused_since_unix"] = record ? pause->at("since_unix") : Json(nullptr);
    capture["paused_reason"] =
        record ? (pause->contains("reason") ? (*pause)["reason"] : Json(nullptr)) : Json(nullptr);
    capture["device_missing_inputs"] = missing;
    capture["device_channel_missing_inputs"] = channel_gone;
    capture["device_busy_inputs"] = busy;
    std::vector<std::int64_t> starting;
    // With 1, 2 and 3 starting, 2 missing and the channel of 3 gone, only 1 is still starting. A
    // busy device does not take its input off the list.
    for (auto id : ids_of(capture["starting_inputs"]))
        if (!contains(missing, id) && !contains(channel_gone, id)) starting.push_back(id);
    capture["starting_inputs"] = starting;
    // The rows are changed in place inside capture, so this has to happen before capture is moved
    // into the document.
    for (auto& row : capture["inputs"]) {
        const auto id = row.at("input_id").get<std::int64_t>();
        row["device_missing"] = contains(missing, id);
        row["starting"] = contains(starting, id);
    }

    std::vector<std::string> warnings;
    for (auto id : missing) warnings.push_back(text::t("service_status.warning.input_missing", {{"input", id}}));
    for (auto id : channel_gone)
        warnings.push_back(text::t("service_status.warning.input_channel_gone", {{"input", id}}));
    if (mic && *mic == "Deny") warnings.push_back(text::t("service_status.warning.windows_microphone_off"));
    if (member_truth(helper, "last_error"))
        warnings.push_back(
            text::t("service_status.warning.endpoint_helper", {{"error", text_of(helper["last_error"])}}));
    // A failed recent reset is worth a warning only while some input is not live.
    if (truth(usb.at("recent")) && !truth(usb.at("ok")) && !capture["not_live_inputs"].empty())
        warnings.push_back(text_of(usb.at("message")));
    if (capture["paused_reason"] == "time_sync")
        warnings.push_back(text::t("service_status.warning.waiting_for_time_sync"));
    // A pause already explains why inputs are silent, so the texts for single inputs are left out.
    // Busy devices have no text of their own here: such an input shows up through this one, unless
    // it is starting.
    if (!paused) {
        for (auto id : ids_of(capture["not_live_inputs"]))
            if (!contains(missing, id) && !contains(starting, id))
                warnings.push_back(text::t("service_status.warning.input_not_capturing", {{"input", id}}));
    }
    warnings.insert(warnings.end(), clock_warnings.begin(), clock_warnings.end());
    warnings.insert(warnings.end(), legacy.begin(), legacy.end());
    warnings.insert(warnings.end(), archive.begin(), archive.end());
    if (truth(guard.at("recording_stopped"))) warnings.push_back(text::t("service_status.warning.disk_full"));

    const double now = detail::wall_clock(deps);
    Json doc = Json::object();
    doc["storage"] = guard;
    // The status is chosen after the last warning has been added. A pause wins over warnings:
    // paused with two warnings is still paused, and the warnings stay in the document.
    doc["status"] = std::string(paused ? STATUS_PAUSED : (warnings.empty() ? STATUS_OK : STATUS_WARNING));
    doc["capture_paused"] = paused;
    doc["up"] = true;
    doc["pid"] = detail::process_id(deps);
    doc["started_unix"] = options.started_unix;
    // If the wall clock was set back to before the start time, the uptime is 0 rather than
    // negative.
    doc["uptime_s"] = std::max(0.0, now - options.started_unix);
    doc["version"] = version_info();
    doc["capture"] = std::move(capture);
    doc["timebase"] = clock.at("timebase");
    doc["sync"] = clock.at("sync");
    doc["endpoint_helper"] = std::move(helper);
    doc["usb_reset"] = usb;
    doc["warnings"] = warnings;
    return doc;
}

}  // namespace orvane::status
