#pragma once
// The configuration loader: finds the deployment configuration, reads it over the example file, turns it
// into immutable records with lenient readers, and edits single lines of it in place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/paths.hpp"
#include "orvane/toml_tree.hpp"

namespace orvane::config_loader {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------
// Records. Values only: build them with designated initializers (left-out fields take their defaults),
// copy and change the copy for a changed configuration, compare with ==.

struct CaptureSchedConfig {
    bool enabled = false;
    std::optional<std::int64_t> nice;
    bool fifo = false;
    std::int64_t fifo_prio = 50;
    bool operator==(const CaptureSchedConfig&) const = default;
};

struct DebugConfig {
    std::string log_level = "info";
    bool uvicorn_access_log = false;
    bool perf = false;
    bool perf_static = false;
    double perf_slow_http_ms = 500.0;
    double ws_lock_slow_wait_ms = 25.0;
    double ws_lock_slow_hold_ms = 50.0;
    bool capture_proc_profile = false;
    bool ingest_profile = false;
    bool live_readout_shadow = false;
    bool operator==(const DebugConfig&) const = default;
};

struct MaintenanceConfig {
    std::string startup_vacuum = "smart";
    bool startup_wal_truncate = true;
    std::string db_integrity = "auto";
    std::optional<std::string> zfs_snapshot_root;
    bool operator==(const MaintenanceConfig&) const = default;
};

struct ProcessesConfig {
    bool timing_gap_fill = true;
    bool worker_monitor = true;
    bool operator==(const ProcessesConfig&) const = default;
};

struct StorageConfig {
    bool beat_store_reads = true;
    bool beat_day_files = true;
    std::int64_t beat_seal_grace_s = 7200;
    bool operator==(const StorageConfig&) const = default;
};

struct DspConfig {
    bool noise_judge = true;
    bool operator==(const DspConfig&) const = default;
};

struct RecordingConfig {
    bool enabled = false;
    std::vector<std::int64_t> clock_ids;
    std::optional<std::string> dir;
    std::string format = "flac";
    double file_minutes = 60.0;
    double keep_hours = 48.0;
    double max_total_gb = 20.0;
    double min_free_gb = 5.0;
    bool operator==(const RecordingConfig&) const = default;
};

struct RuntimeSettings {
    std::string server_host = "127.0.0.1";
    std::int64_t server_port = paths::DEFAULT_SERVER_PORT;
    std::vector<std::string> allowed_hosts;
    std::int64_t control_port = 0;
    CaptureSchedConfig capture_sched;
    bool capture_synthetic_input = false;
    std::int64_t capture_audio_ws_base_port = 18700;
    DebugConfig debug;
    MaintenanceConfig maintenance;
    ProcessesConfig processes;
    RecordingConfig recording;
    StorageConfig storage;
    DspConfig dsp;
    bool operator==(const RuntimeSettings&) const = default;
};

// One audio capture input; every field must be given.
struct InputConfig {
    InputConfig(std::int64_t input_id, std::string alsa_device, std::int64_t sample_rate_hz, std::int64_t channels,
                std::int64_t period_size_frames)
        : input_id(input_id),
          alsa_device(std::move(alsa_device)),
          sample_rate_hz(sample_rate_hz),
          channels(channels),
          period_size_frames(period_size_frames) {}

    std::int64_t input_id;
    std::string alsa_device;
    std::int64_t sample_rate_hz;
    std::int64_t channels;
    std::int64_t period_size_frames;
    bool operator==(const InputConfig&) const = default;
};

// What the service program's worker needs. The first five fields must be given; the rest have defaults and
// with_... copies.
struct WorkerConfig {
    WorkerConfig(std::vector<InputConfig> inputs, std::string db_path, std::string spectrogram_db_path,
                 std::string cache_db_path, std::string structure_scope_db_path)
        : inputs(std::move(inputs)),
          db_path(std::move(db_path)),
          spectrogram_db_path(std::move(spectrogram_db_path)),
          cache_db_path(std::move(cache_db_path)),
          structure_scope_db_path(std::move(structure_scope_db_path)) {}

    std::vector<InputConfig> inputs;
    std::string db_path;
    std::string spectrogram_db_path;
    std::string cache_db_path;
    std::string structure_scope_db_path;
    std::string audio_stream_secret;
    std::string server_timezone = "UTC";
    std::optional<std::string> archive_db_path;
    double clock_archive_period_gap_days = 28.0;
    double clock_archive_keep_beat_hours = 24.0;
    double clock_archive_keep_mp3_hours = 12.0;
    double clock_archive_keep_spectro_hours = 12.0;
    double clock_archive_min_beat_fraction = 0.75;
    double clock_auto_archive_idle_days = 28.0;
    TomlTable plugins;  // plug-in name -> its settings table (each value a table)

    WorkerConfig with_audio_stream_secret(std::string v) const {
        auto c = *this;
        c.audio_stream_secret = std::move(v);
        return c;
    }
    WorkerConfig with_server_timezone(std::string v) const {
        auto c = *this;
        c.server_timezone = std::move(v);
        return c;
    }
    WorkerConfig with_archive_db_path(std::optional<std::string> v) const {
        auto c = *this;
        c.archive_db_path = std::move(v);
        return c;
    }
    WorkerConfig with_plugins(TomlTable v) const {
        auto c = *this;
        c.plugins = std::move(v);
        return c;
    }
    bool operator==(const WorkerConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------------
// Constants.

// The folder that holds the configuration folder "config" (the program folder, or the source tree root).
const fs::path& default_repo_root();
// REPO_ROOT / "config" / "example.toml": documents every key; never written.
const fs::path& example_config_path();
// default_data_dir()/config.toml when uses_os_data_dir(), else REPO_ROOT/config/local.toml. Fixed once.
const fs::path& default_config_path();
inline constexpr std::string_view PRODUCT_LINUX_CONFIG = "/var/lib/orvane/config.toml";

inline constexpr std::string_view _SECRET_KEY = "audio_stream_secret";
inline constexpr std::string_view _CAPTURE_HEADER = R"(^[ \t]*\[[ \t]*capture[ \t]*\][ \t]*(#.*)?$)";
inline constexpr std::string_view _ANY_HEADER = R"(^[ \t]*\[)";
inline constexpr std::string_view _SECRET_LINE = R"(^[ \t]*audio_stream_secret[ \t]*=)";
inline constexpr std::string_view _NEW_FILE_HEADER =
    "# This machine's Orvane settings (untracked, gitignored). Read on top of\n"
    "# config/example.toml, which documents every key; only list what differs here.\n";

extern const std::vector<std::string> _TRUTHY;
extern const std::vector<std::string> _FALSEY;
using ModeAliases = std::vector<std::pair<std::string, std::vector<std::string>>>;
extern const ModeAliases _MODE_ALIASES;

// Line matchers for the three patterns above (one line, optionally ending in its line feed).
bool header_line_matches(std::string_view line, std::string_view section);  // _CAPTURE_HEADER for "capture"
bool any_header_matches(std::string_view line);                             // _ANY_HEADER
bool key_line_matches(std::string_view line, std::string_view key);         // _SECRET_LINE for the secret key

// ---------------------------------------------------------------------------------------------------
// Collaborators. Every empty member means the real facility.
struct Deps {
    paths::Deps folders;                    // environment, home folders, build flavour, install root
    std::function<fs::path()> current_dir;  // the process's current folder
    std::optional<fs::path> example_config_path;
    std::optional<fs::path> default_config_path;
    std::optional<fs::path> product_linux_config;
    std::function<std::string()> host_timezone;            // the host's IANA zone name; may throw
    std::function<std::string(std::size_t)> random_bytes;  // the secure random source
};

// ---------------------------------------------------------------------------------------------------
// Location and loading.
std::string system_iana_timezone(const Deps& deps = {});
fs::path config_path(const Deps& deps = {});
TomlTable merge_config(const TomlTable& base, const TomlTable& over);
// The file merged over the example file (the example alone when the path is the example file).
TomlTable load_raw_config(const fs::path& path, const Deps& deps = {});

RuntimeSettings parse_runtime_settings(const TomlTable& raw);

// Line-preserving edits.
struct WriteOptions {
    std::optional<fs::path> path;        // empty: config_path()
    std::optional<std::string> comment;  // empty: no comment
};
// Sets one key of the deployment file; the value must be a flag, integer, real or text. Gives the resolved
// path that was written.
fs::path write_deployment_value(std::string_view section, std::string_view key, const TomlValue& value,
                                const WriteOptions& options = {}, const Deps& deps = {});

// Helpers of the loader's sections, reached by its tests too.
namespace detail {
std::optional<fs::path> _product_linux_config(const Deps& deps = {});
bool _same_file(const fs::path& a, const fs::path& b);
// The sub-table under name, or an empty table.
const TomlTable& _table(const TomlTable& raw, std::string_view name);
// Lenient readers; v null means the key is absent.
bool _bool(const TomlValue* v, bool default_value);
std::int64_t _int(const TomlValue* v, std::int64_t default_value, std::int64_t lo, std::int64_t hi);
double _float(const TomlValue* v, double default_value, double lo);
std::string _choice(const TomlValue* v, const std::string& default_value, const ModeAliases& aliases);
RecordingConfig _parse_recording(const TomlTable& raw);
// Secret lines.
std::string _configured_secret(const TomlTable& raw);
std::string _with_secret(std::string_view text, std::string_view secret);
// Line-preserving edits.
std::string _with_key_line(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view line);
void _pin_server_host(const fs::path& target, std::string_view host, std::string_view comment, const Deps& deps = {});
}  // namespace detail

std::string ensure_audio_stream_secret(const std::optional<fs::path>& path = std::nullopt, const Deps& deps = {});

// Runtime settings.
std::optional<std::string> telemetry_table(const TomlTable& raw);
RuntimeSettings runtime_settings(const Deps& deps = {});
void set_runtime_settings(std::optional<RuntimeSettings> settings);
// The service program registers the setter of its phase model's noise-judge switch; an empty function
// unregisters it.
void register_noise_judge_setter(std::function<void(bool)> setter);
// Pushes dsp.noise_judge of the chosen record into the phase model. Without a registered setter it fails
// with orvane::LoadError before looking at its arguments.
void apply_dsp_settings(const std::optional<RuntimeSettings>& settings = std::nullopt,
                        const std::optional<fs::path>& path = std::nullopt, const Deps& deps = {});

// Configured sections.
TomlTable configured_paths(const TomlTable& raw);        // key -> stripped text
TomlTable configured_timebase(const TomlTable& raw);     // values unchanged
TomlTable configured_sync_health(const TomlTable& raw);  // values unchanged

// Data locations.
std::string default_db_path(const Deps& deps = {});
std::string default_db_path(const TomlTable& raw, const Deps& deps = {});
std::string default_spectrogram_db_path(std::string_view main_db_path);
std::string default_cache_db_path(std::string_view main_db_path);
std::string default_structure_scope_db_path(std::string_view main_db_path);
fs::path runtime_data_dir(const fs::path& main_db_path, const Deps& deps = {});
fs::path alsa_devices_json_path(const fs::path& main_db_path, const Deps& deps = {});
fs::path audio_devices_json_path(const fs::path& main_db_path, const Deps& deps = {});

// Worker configuration.
WorkerConfig load_config(const fs::path& path, const Deps& deps = {});

}  // namespace orvane::config_loader
