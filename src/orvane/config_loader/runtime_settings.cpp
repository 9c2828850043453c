// The runtime settings record, its process-wide cache and the phase model switch.
#include "orvane/config_loader.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#if !defined(_WIN32)
#include <sys/random.h>
#endif

#include <nlohmann/json.hpp>

#include "orvane/build_flavor.hpp"
#include "orvane/errors.hpp"
#include "orvane/file_replace.hpp"
#include "orvane/logging.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/config_loader/detail.hpp"

namespace orvane::config_loader {

namespace tf = orvane::text_forms;
using namespace detail;

// Turns the merged TOML table into one typed settings record and shares it across the process.
// Wrong or missing values fall back to defaults, so parsing an empty table yields a complete
// record. A lookup takes the override first, then the cache, and reads the file only when both are
// empty. The noise judge flag goes on to a registered setter, which must be in place before the
// settings are applied. Shared state sits in atomic pointers to constant records.
RecordingConfig detail::_parse_recording(const TomlTable& raw) {
    const TomlTable& rec = detail::_table(raw, "recording");
    RecordingConfig out;
    std::vector<std::int64_t> ids;
    // Anything but an array leaves the list empty, and entries that are not whole numbers are
    // dropped one by one.
    if (const TomlValue* v = rec.find("clock_ids"); v && v->is_array()) {
        for (const auto& item : v->as_array())
            if (auto n = whole_number(item)) ids.push_back(*n);
    }
    std::string format = "flac";
    if (const TomlValue* v = rec.find("format"); v && !is_empty_or_false(*v)) {
        std::string f = tf::lower(tf::strip(toml_text_form(*v)));
        // An unknown format name is ignored without a message and leaves flac in place.
        if (f == "flac" || f == "wav16" || f == "wav32f") format = f;
    }
    out.enabled = detail::_bool(rec.find("enabled"), false);
    out.clock_ids = std::move(ids);
    out.dir = optional_text(rec.find("dir"));
    out.format = format;
    // _float has only a lower limit, so the cap is added here: 0 gives 1 and 5000 gives 1440.
    out.file_minutes = std::min(detail::_float(rec.find("file_minutes"), 60.0, 1.0), 1440.0);
    out.keep_hours = detail::_float(rec.find("keep_hours"), 48.0, 1.0);
    out.max_total_gb = detail::_float(rec.find("max_total_gb"), 20.0, 0.1);
    out.min_free_gb = detail::_float(rec.find("min_free_gb"), 5.0, 0.0);
    return out;
}

// Each section is read through _table, so a missing one behaves like an empty one. The function
// reads no file and touches no shared state.
RuntimeSettings parse_runtime_settings(const TomlTable& raw) {
    const TomlTable& server = detail::_table(raw, "server");
    const TomlTable& control = detail::_table(raw, "control");
    const TomlTable& capture = detail::_table(raw, "capture");
    const TomlTable& debug = detail::_table(raw, "debug");
    const TomlTable& maintenance = detail::_table(raw, "maintenance");
    const TomlTable& processes = detail::_table(raw, "processes");
    const TomlTable& storage = detail::_table(raw, "storage");
    const TomlTable& dsp = detail::_table(raw, "dsp");

    std::optional<std::int64_t> nice;
    if (const TomlValue* v = capture.find("sched_nice")) {
        // Blank text leaves nice unset, which differs from a configured 0.
        if (!tf::strip(toml_text_form(*v)).empty()) nice = whole_number(*v);
    }

    const TomlValue* zfs = maintenance.find("zfs_snapshot_root");

    // The setting is read only to warn about a backend no longer supported; it does not enter the
    // result.
    if (const TomlValue* v = capture.find("backend"); v && !is_empty_or_false(*v)) {
        std::string backend = tf::lower(tf::strip(toml_text_form(*v)));
        if (!backend.empty() && backend != "sounddevice")
            log()->warn("[capture] backend {} is not supported any more (only \"sounddevice\"); ignoring it",
                        tf::quoted(backend));
    }

    std::string log_level = "info";
    if (const TomlValue* v = debug.find("log_level")) log_level = tf::lower(tf::strip(toml_text_form(*v)));
    // The key may be present but blank, so the default is applied a second time. The name is not
    // compared with known levels here.
    if (log_level.empty()) log_level = "info";

    RuntimeSettings out;
    // Without a host the server address is this computer only; a blank host does not change that.
    out.server_host = "127.0.0.1";
    if (const TomlValue* v = server.find("host")) {
        std::string h = tf::strip(toml_text_form(*v));
        if (!h.empty()) out.server_host = h;
    }
    out.server_port = detail::_int(server.find("port"), paths::DEFAULT_SERVER_PORT, 1, 65535);
    if (const TomlValue* v = server.find("allowed_hosts"); v && v->is_array()) {
        for (const auto& item : v->as_array()) {
            // The limit counts accepted names, so blank entries and entries that are not text do
            // not use up any of the 64 places.
            if (out.allowed_hosts.size() >= 64) break;
            const std::string* s = item.if_text();
            if (!s) continue;
            std::string h = tf::strip(*s);
            if (h.empty()) continue;
            out.allowed_hosts.push_back(tf::lower(h));
        }
    }
    // Unlike the server port, 0 is within the limits here and is also the default.
    out.control_port = detail::_int(control.find("port"), 0, 0, 65535);
    out.capture_sched = CaptureSchedConfig{
        .enabled = detail::_bool(capture.find("sched"), false),
        .nice = nice,
        .fifo = detail::_bool(capture.find("sched_fifo"), false),
        .fifo_prio = detail::_int(capture.find("sched_fifo_prio"), 50, 1, 99),
    };
    out.capture_synthetic_input = detail::_bool(capture.find("synthetic_input"), false);
    // 80 would give 1024 and 65000 would give 60000.
    out.capture_audio_ws_base_port = detail::_int(capture.find("audio_ws_base_port"), 18700, 1024, 60000);
    out.debug = DebugConfig{
        .log_level = log_level,
        .uvicorn_access_log = detail::_bool(debug.find("uvicorn_access_log"), false),
        .perf = detail::_bool(debug.find("perf"), false),
        .perf_static = detail::_bool(debug.find("perf_static"), false),
        .perf_slow_http_ms = detail::_float(debug.find("perf_slow_http_ms"), 500.0, 0.0),
        .ws_lock_slow_wait_ms = detail::_float(debug.find("ws_lock_slow_wait_ms"), 25.0, 0.0),
        .ws_lock_slow_hold_ms = detail::_float(debug.find("ws_lock_slow_hold_ms"), 50.0, 0.0),
        .capture_proc_profile = detail::_bool(debug.find("capture_proc_profile"), false),
        .ingest_profile = detail::_bool(debug.find("ingest_profile"), false),
        .live_readout_shadow = detail::_bool(debug.find("live_readout_shadow"), false),
    };
    out.maintenance = MaintenanceConfig{
        .startup_vacuum = detail::_choice(maintenance.find("startup_vacuum"), "smart", _MODE_ALIASES),
        .startup_wal_truncate = detail::_bool(maintenance.find("startup_wal_truncate"), true),
        .db_integrity = detail::_choice(maintenance.find("db_integrity"), "auto", _MODE_ALIASES),
        .zfs_snapshot_root = optional_text(zfs),
    };
    out.processes = ProcessesConfig{
        .timing_gap_fill = detail::_bool(processes.find("timing_gap_fill"), true),
        .worker_monitor = detail::_bool(processes.find("worker_monitor"), true),
    };
    out.recording = detail::_parse_recording(raw);
    out.storage = StorageConfig{
        .beat_store_reads = detail::_bool(storage.find("beat_store_reads"), true),
        .beat_day_files = detail::_bool(storage.find("beat_day_files"), true),
        .beat_seal_grace_s = detail::_int(storage.find("beat_seal_grace_s"), 7200, 600, 604800),
    };
    out.dsp = DspConfig{.noise_judge = detail::_bool(dsp.find("noise_judge"), true)};
    return out;
}

namespace {

// Set only through set_runtime_settings; while it holds a record, neither the cache nor the file
// is consulted.
std::atomic<std::shared_ptr<const RuntimeSettings>> g_override;
// Filled by the first lookup and kept until set_runtime_settings clears it, so later edits of the
// file are not seen before then.
std::atomic<std::shared_ptr<const RuntimeSettings>> g_cache;
std::atomic<std::shared_ptr<const std::function<void(bool)>>> g_noise_judge_setter;

}  // namespace

std::optional<std::string> telemetry_table(const TomlTable& raw) {
    const TomlValue* v = detail::_table(raw, "telemetry").find("endpoint");
    if (!v) return std::nullopt;
    const std::string* s = v->if_text();
    if (!s) return std::nullopt;
    if (s->rfind("http://", 0) == 0 || s->rfind("https://", 0) == 0) return *s;
    return std::nullopt;
}

// Returns a copy, so a caller's record does not change when the shared one is replaced. Once a
// record is cached, deps no longer matters. Two threads may both parse on first use; each gets a
// full record and the last one stored stays.
RuntimeSettings runtime_settings(const Deps& deps) {
    if (auto o = g_override.load()) return *o;
    if (auto c = g_cache.load()) return *c;
    fs::path path = config_path(deps);
    TomlTable raw;
    try {
        raw = load_raw_config(path, deps);
    } catch (const std::exception& e) {
        log()->warn("config {} unreadable ({}); using default runtime settings", path.string(), e.what());
        // An unreadable file gives the defaults, and these are cached too: the file is not tried
        // again until the cache is cleared.
        raw = TomlTable{};
    }
    auto parsed = std::make_shared<const RuntimeSettings>(parse_runtime_settings(raw));
    g_cache.store(parsed);
    return *parsed;
}

void set_runtime_settings(std::optional<RuntimeSettings> settings) {
    if (settings)
        g_override.store(std::make_shared<const RuntimeSettings>(std::move(*settings)));
    else
        g_override.store(nullptr);
    // Without this, removing an override would bring back the record cached before it instead of
    // reading the file again.
    g_cache.store(nullptr);
}

// An empty function is stored as null, so that apply_dsp_settings can tell that no setter exists
// and does not call an empty one.
void register_noise_judge_setter(std::function<void(bool)> setter) {
    if (setter)
        g_noise_judge_setter.store(std::make_shared<const std::function<void(bool)>>(std::move(setter)));
    else
        g_noise_judge_setter.store(nullptr);
}

// Takes the flag from the given settings, else from the given file, else from the process-wide
// record. Reading a given file bypasses override and cache, and its errors reach the caller
// instead of turning into defaults.
void apply_dsp_settings(const std::optional<RuntimeSettings>& settings, const std::optional<fs::path>& path,
                        const Deps& deps) {
    // The loaded pointer keeps the setter alive until the call ends, even if another thread
    // registers a new one meanwhile.
    auto setter = g_noise_judge_setter.load();
    if (!setter) throw LoadError("the phase model orvane.dsp.phase_model is not available");
    bool noise_judge;
    if (settings)
        noise_judge = settings->dsp.noise_judge;
    else if (path)
        noise_judge = parse_runtime_settings(load_raw_config(*path, deps)).dsp.noise_judge;
    else
        noise_judge = runtime_settings(deps).dsp.noise_judge;
    (*setter)(noise_judge);
}

}  // namespace orvane::config_loader
