// The service worker's configuration record.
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

namespace {

std::optional<std::string> text_rule(const TomlValue* v) { return optional_text(v); }

// An absent value, or one lenient_real cannot read, leaves default_value in place instead of
// throwing, and the result is then clamped to lo..hi. With a default of 24 and a range of 1 to
// 168, 200 becomes 168, 0 becomes 1 and a missing key gives 24.
double number_rule(const TomlValue* v, double default_value, double lo, double hi) {
    double x = default_value;
    if (v) {
        if (auto c = lenient_real(*v)) x = *c;
    }
    // NaN is settled here too: NaN < hi is false, so x becomes hi.
    x = x < hi ? x : hi;
    x = x > lo ? x : lo;
    return x;
}

// Stricter than number_rule: a value that gives no 64-bit integer throws, with the element and key
// named. Flags count as 1 or 0, and reals are cut toward zero, so 44100.9 gives 44100.
std::int64_t integer_rule(const TomlValue& v, std::string_view key, std::size_t index) {
    auto bad = [&]() -> ValueError {
        return ValueError("[[inputs]] element " + std::to_string(index) + ": " + std::string(key) + " " +
                          toml_short_form(v) + " is not a whole number");
    };
    if (auto* b = v.if_flag()) return *b ? 1 : 0;
    if (auto* i = v.if_integer()) return *i;
    if (auto* r = v.if_real()) {
        if (!std::isfinite(*r)) throw bad();
        double t = std::trunc(*r);
        // Both limits are 2^63, which a double holds exactly. Equality is refused at the top
        // because the largest int64 is 2^63 - 1, but allowed at the bottom because -2^63 fits.
        // Casting a value outside this range would be undefined behaviour.
        if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18) throw bad();
        return static_cast<std::int64_t>(t);
    }
    if (auto* s = v.if_text()) {
        int overflow = 0;
        auto n = tf::parse_int(*s, &overflow);
        if (!n || overflow) throw bad();
        return static_cast<std::int64_t>(*n);
    }
    throw bad();
}

// Returns a reference, so callers need no null test; a missing key ends the load with a KeyError.
const TomlValue& required(const TomlTable& el, std::string_view key, std::size_t index) {
    if (const TomlValue* v = el.find(key)) return *v;
    throw KeyError("[[inputs]] element " + std::to_string(index) + " lacks '" + std::string(key) + "'");
}

}  // namespace

// Settles the main database path first, because three other defaults derive from it, and builds
// the record only after the inputs have been read. Bad inputs throw, while archive numbers are
// defaulted or clamped.
WorkerConfig load_config(const fs::path& path, const Deps& deps) {
    TomlTable raw = load_raw_config(path, deps);

    const TomlTable& db = detail::_table(raw, "db");
    std::string db_path;
    const TomlValue* main = db.find("path");
    // Stripping comes before the emptiness test, so a path made only of blanks also gets the
    // default.
    if (main && !is_empty_or_false(*main)) db_path = tf::strip(toml_text_form(*main));
    if (db_path.empty()) db_path = default_db_path(raw, deps);
    std::string spectrogram = text_rule(db.find("spectrogram_path")).value_or("");
    // Needs the final db_path, as do the cache and scope defaults below.
    if (spectrogram.empty()) spectrogram = default_spectrogram_db_path(db_path);
    std::string cache = text_rule(db.find("cache_path")).value_or("");
    if (cache.empty()) cache = default_cache_db_path(db_path);
    std::string scope = text_rule(db.find("structure_scope_path")).value_or("");
    if (scope.empty()) scope = default_structure_scope_db_path(db_path);

    std::string secret = detail::_configured_secret(raw);

    const TomlTable& server = detail::_table(raw, "server");
    std::string timezone = text_rule(server.find("timezone")).value_or("");
    // The system is asked only when the setting is absent or empty.
    if (timezone.empty()) timezone = system_iana_timezone(deps);

    std::vector<InputConfig> inputs;
    if (const TomlValue* v = raw.find("inputs")) {
        if (!v->is_array())
            throw TypeError("inputs must be an array of tables ([[inputs]]), not a " +
                            std::string(toml_kind_name(v->kind())));
        // Counts from zero; it appears in error messages and is also the first value of each
        // InputConfig.
        std::size_t index = 0;
        for (const auto& item : v->as_array()) {
            if (!item.is_table())
                throw TypeError("inputs must be an array of tables ([[inputs]]); element " + std::to_string(index) +
                                " is a " + std::string(toml_kind_name(item.kind())));
            const TomlTable& el = item.as_table();
            // An element with several mistakes reports the first one met in this reading order.
            std::string device = toml_text_form(required(el, "alsa_device", index));
            std::int64_t rate = integer_rule(required(el, "sample_rate_hz", index), "sample_rate_hz", index);
            const TomlValue* ch = el.find("channels");
            // The one optional key of an element: absent means 1, but a present value must still
            // pass integer_rule.
            std::int64_t channels = ch ? integer_rule(*ch, "channels", index) : 1;
            std::int64_t period = integer_rule(required(el, "period_size_frames", index), "period_size_frames", index);
            inputs.emplace_back(static_cast<std::int64_t>(index), device, rate, channels, period);
            ++index;
        }
    }

    const TomlTable& archive = detail::_table(raw, "archive");
    // Stays optional, with no default path derived for it here.
    auto archive_db = text_rule(archive.find("db_path"));

    WorkerConfig out(std::move(inputs), db_path, spectrogram, cache, scope);
    out.audio_stream_secret = secret;
    out.server_timezone = timezone;
    out.archive_db_path = archive_db;
    out.clock_archive_period_gap_days = number_rule(archive.find("clock_archive_period_gap_days"), 28.0, 1.0, 3650.0);
    out.clock_archive_keep_beat_hours = number_rule(archive.find("clock_archive_keep_beat_hours"), 24.0, 1.0, 168.0);
    // The lower bound is 0 here and for the spectro hours, so zero is kept, while the beat hours
    // cannot go below 1.
    out.clock_archive_keep_mp3_hours = number_rule(archive.find("clock_archive_keep_mp3_hours"), 12.0, 0.0, 168.0);
    out.clock_archive_keep_spectro_hours =
        number_rule(archive.find("clock_archive_keep_spectro_hours"), 12.0, 0.0, 168.0);
    out.clock_archive_min_beat_fraction = number_rule(archive.find("clock_archive_min_beat_fraction"), 0.75, 0.05, 1.0);
    out.clock_auto_archive_idle_days = number_rule(archive.find("clock_auto_archive_idle_days"), 28.0, 1.0, 3650.0);

    // Entries under plugins that are not tables are skipped without an error, as is a plugins
    // value that is itself no table.
    if (const TomlValue* p = raw.find("plugins"); p && p->is_table()) {
        for (const auto& [name, v] : p->as_table())
            if (v.is_table()) out.plugins.set(name, v);
    }
    return out;
}

}  // namespace orvane::config_loader
