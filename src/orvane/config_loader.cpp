/*
 * Finds the deployment's TOML file, lays it over the example file and turns the merged table into
 * typed settings. config_path picks the file, load_raw_config merges, and parse_runtime_settings
 * and load_config read the result through small converters, lenient for most keys and strict for
 * audio inputs. Writing goes the other way: a single line of the text is changed, the whole text
 * is parsed again to prove the edit, and only then is the file replaced. Runtime settings are
 * shared through an override and a cache, the override winning. A noise judge setter must be
 * registered before apply_dsp_settings is called.
 */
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

#include <sys/random.h>

#include <nlohmann/json.hpp>

#include "orvane/build_flavor.hpp"
#include "orvane/errors.hpp"
#include "orvane/file_replace.hpp"
#include "orvane/logging.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::config_loader {

namespace tf = orvane::text_forms;

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto l = orvane::logger("orvane.config_loader");
    return l;
}

// An injected getenv replaces the process environment completely: when it answers nothing,
// std::getenv is not tried. A variable that is set but empty comes back as an empty string, not as
// nullopt, so callers strip and test for emptiness themselves.
std::optional<std::string> env(const Deps& deps, const std::string& name) {
    if (deps.folders.getenv) return deps.folders.getenv(name);
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

fs::path cwd(const Deps& deps) { return deps.current_dir ? deps.current_dir() : fs::current_path(); }

// Only joins; it neither normalises nor resolves links. Callers that compare or replace files pass
// the result through paths::resolve_path.
fs::path absolute_from(const fs::path& p, const Deps& deps) { return p.is_absolute() ? p : cwd(deps) / p; }

fs::path repo_root(const Deps& deps) { return deps.folders.install_root ? *deps.folders.install_root : REPO_ROOT(); }

fs::path example_path(const Deps& deps) {
    if (deps.example_config_path) return *deps.example_config_path;
    if (deps.folders.install_root) return *deps.folders.install_root / "config" / "example.toml";
    return EXAMPLE_CONFIG_PATH();
}

// DEFAULT_CONFIG_PATH fills its static from this function, so it must not call default_config or
// DEFAULT_CONFIG_PATH: that would enter the static's initialiser again while it is still running.
fs::path compute_default_config_path(const Deps& deps) {
    if (paths::uses_os_data_dir(deps.folders)) return paths::default_data_dir(deps.folders) / "config.toml";
    return repo_root(deps) / "config" / "local.toml";
}

// DEFAULT_CONFIG_PATH, or the same rule applied to injected folder collaborators.
fs::path default_config(const Deps& deps) {
    if (deps.default_config_path) return *deps.default_config_path;
    const auto& f = deps.folders;
    // One injected folder collaborator is enough to bypass the process-wide constant, which was
    // computed from the real folders and would ignore the injected ones.
    if (f.install_root || f.is_product_build || f.platform || f.app_data_dir) return compute_default_config_path(deps);
    return DEFAULT_CONFIG_PATH();
}

// stat follows links, so a link to a regular file counts. Every failure, a refused permission
// included, reads as "no such file".
bool regular_file_at(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The host's zone name: /etc/timezone, else the zone the /etc/localtime link points into.
std::string real_host_timezone() {
    std::error_code ec;
    if (regular_file_at("/etc/timezone")) {
        std::string text = read_text_file("/etc/timezone");
        // Only the first line counts. find gives npos when there is no line feed, and substr then
        // takes the whole text. A blank first line falls through to the link.
        std::string first = text.substr(0, text.find('\n'));
        first = tf::strip(first);
        if (!first.empty()) return first;
    }
    fs::path target = fs::read_symlink("/etc/localtime", ec);
    // Both throws below end in the catch of system_iana_timezone, which logs the text and answers
    // UTC.
    if (ec) throw std::system_error(ec, "cannot read the /etc/localtime link");
    std::string t = target.string();
    auto at = t.find("zoneinfo/");
    if (at == std::string::npos) throw ValueError("/etc/localtime does not point into a zoneinfo folder");
    // 9 is the length of "zoneinfo/", so "/usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris".
    return t.substr(at + 9);
}

// Word form for _bool and _choice; none for kinds that never equal a word.
std::optional<std::string> word_form(const TomlValue& v) {
    // Text is stripped and lowered, so " Yes " compares as "yes". Integer 1 becomes "1" and flag
    // true becomes "true", which lets the word lists below serve all three kinds.
    if (auto* s = v.if_text()) return tf::lower(tf::strip(*s));
    if (auto* i = v.if_integer()) return std::to_string(*i);
    if (auto* b = v.if_flag()) return std::string(*b ? "true" : "false");
    return std::nullopt;
}

// Answers whether a value should be treated as not given. Text made only of blanks is not empty
// here, so callers that care strip it and test again. A kind without a test here counts as given.
bool is_empty_or_false(const TomlValue& v) {
    if (auto* b = v.if_flag()) return !*b;
    if (auto* i = v.if_integer()) return *i == 0;
    if (auto* r = v.if_real()) return *r == 0.0;
    if (auto* s = v.if_text()) return s->empty();
    if (auto* a = v.if_array()) return a->empty();
    if (auto* t = v.if_table()) return t->empty();
    return false;
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The range is tested before the cast because converting a double outside the 64-bit range is
// undefined. The upper test uses >= since kMax itself has no exact double and rounds up to 2^63;
// the lower one uses < since -2^63 is exact. A NaN would pass both tests, so the caller must
// reject it first.
std::int64_t saturate(double truncated) {
    if (truncated >= 9.2233720368547758e18) return kMax;
    if (truncated < -9.2233720368547758e18) return kMin;
    return static_cast<std::int64_t>(truncated);
}

// Integer conversion of the lenient readers: flags, integers, finite reals (truncated, saturating) and
// integer texts (saturating); anything else unreadable.
std::optional<std::int64_t> lenient_int(const TomlValue& v) {
    // Examples: true gives 1, 2.9 gives 2, -2.9 gives -2 and 1e30 gives kMax. nullopt tells _int
    // to keep its default.
    if (auto* b = v.if_flag()) return *b ? 1 : 0;
    if (auto* i = v.if_integer()) return *i;
    if (auto* r = v.if_real()) {
        if (!std::isfinite(*r)) return std::nullopt;
        return saturate(std::trunc(*r));
    }
    if (auto* s = v.if_text()) {
        auto n = tf::parse_int(*s);
        if (!n) return std::nullopt;
        return static_cast<std::int64_t>(*n);
    }
    return std::nullopt;
}

// Unlike lenient_int this lets infinities and NaN through; the clamps in _float and number_rule
// decide what becomes of them.
std::optional<double> lenient_real(const TomlValue& v) {
    if (auto* b = v.if_flag()) return *b ? 1.0 : 0.0;
    if (auto* i = v.if_integer()) return static_cast<double>(*i);
    if (auto* r = v.if_real()) return *r;
    if (auto* s = v.if_text()) return tf::parse_real(*s);
    return std::nullopt;
}

// Integer conversion of the nice and identifier rules: values beyond 64 bits are not converted.
std::optional<std::int64_t> whole_number(const TomlValue& v) {
    // Takes the same kinds as lenient_int but refuses where that one saturates: 1e30 gives
    // nullopt, not kMax. A clamped identifier would be a different identifier.
    if (auto* b = v.if_flag()) return *b ? 1 : 0;
    if (auto* i = v.if_integer()) return *i;
    if (auto* r = v.if_real()) {
        if (!std::isfinite(*r)) return std::nullopt;
        double t = std::trunc(*r);
        if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18) return std::nullopt;
        return static_cast<std::int64_t>(t);
    }
    if (auto* s = v.if_text()) {
        int overflow = 0;
        auto n = tf::parse_int(*s, &overflow);
        // parse_int reports overflow apart from its result, so a returned number alone does not
        // prove that the text fitted.
        if (!n || overflow) return std::nullopt;
        return static_cast<std::int64_t>(*n);
    }
    return std::nullopt;
}

// Folds an absent key and a blank value into the same nullopt, so callers need one test for "not
// configured". Values that are not text are taken in their text form.
std::optional<std::string> optional_text(const TomlValue* v) {
    if (!v) return std::nullopt;
    std::string s = tf::strip(toml_text_form(*v));
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

// ----------------------------------------------------------------------------------------------- constants

const fs::path& REPO_ROOT() { return paths::INSTALL_ROOT(); }

// A function-local static is built on first use, so it does not depend on the order in which
// globals of different source files are initialised.
const fs::path& EXAMPLE_CONFIG_PATH() {
    static const fs::path p = REPO_ROOT() / "config" / "example.toml";
    return p;
}

// Worked out once per process from the real folders. A later change of the environment does not
// move it; injected folders go through default_config instead.
const fs::path& DEFAULT_CONFIG_PATH() {
    static const fs::path p = compute_default_config_path(Deps{});
    return p;
}

// The words are compared with the output of word_form, so entries must be lower case and free of
// outer blanks. No word may stand in both this list and _FALSEY, since _bool asks this one first.
const std::vector<std::string>& _TRUTHY() {
    static const std::vector<std::string> words{"yes", "true", "1", "on"};
    return words;
}

const std::vector<std::string>& _FALSEY() {
    static const std::vector<std::string> words{"0", "false", "off", "no"};
    return words;
}

// The first mode whose name or word list matches wins, so the lists must stay disjoint. Words such
// as "smart" and "auto" are not here: _choice returns them only as the caller's default.
const ModeAliases& _MODE_ALIASES() {
    static const ModeAliases aliases{
        {"always", {"1", "true", "yes", "on", "force", "all"}},
        {"skip", {"0", "false", "no", "off", "none"}},
    };
    return aliases;
}

namespace {
std::string_view without_final_lf(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}
// Returns at most s.size() when given an index within the text, which keeps the substr calls of
// the matchers valid: substr throws only for a start beyond the end.
std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}
}  // namespace

// Matches one plain table header with optional blanks and a trailing comment. For section
// "capture", "  [ capture ] # note" matches, while "[capture.extra]" fails at the dot and
// "[[capture]]" at the second bracket.
bool header_line_matches(std::string_view line, std::string_view section) {
    std::string_view s = without_final_lf(line);
    std::size_t i = skip_blanks(s, 0);
    if (i >= s.size() || s[i] != '[') return false;
    i = skip_blanks(s, i + 1);
    // substr is cut off at the end of the line, so a line shorter than the section name simply
    // compares unequal.
    if (s.substr(i, section.size()) != section) return false;
    i = skip_blanks(s, i + section.size());
    if (i >= s.size() || s[i] != ']') return false;
    i = skip_blanks(s, i + 1);
    if (i == s.size()) return true;
    if (s[i] != '#') return false;
    return s.find('\n', i) == std::string_view::npos;
}

// Looser than header_line_matches on purpose of use: it marks where a section ends, so "[other]",
// "[a.b]" and "[[inputs]]" must all count.
bool any_header_matches(std::string_view line) {
    std::size_t i = skip_blanks(line, 0);
    return i < line.size() && line[i] == '[';
}

// Requiring "=" after the key keeps "host" from matching "host_name = 1". A commented line such as
// "# host = 1" fails at its first character and is left alone by edits.
bool key_line_matches(std::string_view line, std::string_view key) {
    std::size_t i = skip_blanks(line, 0);
    if (line.substr(i, key.size()) != key) return false;
    i = skip_blanks(line, i + key.size());
    return i < line.size() && line[i] == '=';
}

// ----------------------------------------------------------------------------------------------- location

std::string system_iana_timezone(const Deps& deps) {
    // TZ wins over the host's own setting. Leading colons are dropped, so ":Europe/Paris" gives
    // "Europe/Paris"; a TZ that is blank or only colons counts as unset. The name is not checked
    // against a zone list.
    std::string tz = tf::strip(env(deps, "TZ").value_or(""));
    std::size_t i = 0;
    while (i < tz.size() && tz[i] == ':') ++i;
    if (i < tz.size()) return tz.substr(i);
    std::string name;
    try {
        name = deps.host_timezone ? deps.host_timezone() : real_host_timezone();
    } catch (const std::exception& e) {
        // A host without a readable zone must not stop the caller, so the failure is logged and
        // UTC stands in. An empty name ends as UTC too, but without a log line.
        log()->warn("host time zone not found ({}); using UTC", e.what());
        return "UTC";
    }
    return name.empty() ? "UTC" : name;
}

std::optional<fs::path> _product_linux_config(const Deps& deps) {
    // Both tests come before any file is touched: systems with their own data folder and builds
    // that are not product builds use the other rules of config_path.
    if (paths::uses_os_data_dir(deps.folders)) return std::nullopt;
    if (!paths::is_product_build(deps.folders)) return std::nullopt;
    try {
        fs::path manifest = paths::install_root(deps.folders).parent_path() / "install.json";
        auto doc = nlohmann::json::parse(read_text_file(manifest));
        if (!doc.is_object() || !doc.contains("data_dir")) throw KeyError("data_dir");
        const auto& dd = doc.at("data_dir");
        // A data_dir that is not text is still given a text form. null becomes "None", true "True"
        // and 5 "5"; none of these is an absolute path, so the test below turns them down and the
        // fixed location is tried.
        std::string text;
        if (dd.is_string())
            text = dd.get<std::string>();
        else if (dd.is_null())
            text = "None";
        else if (dd.is_boolean())
            text = dd.get<bool>() ? "True" : "False";
        else
            text = dd.dump();
        fs::path candidate = fs::path(text) / "config.toml";
        if (candidate.is_absolute() && regular_file_at(candidate)) return candidate;
    } catch (const std::exception&) {
        // A missing, unreadable or malformed manifest falls through to the fixed location.
    }
    // Reached when the manifest gave no usable file. The fixed file must exist as well, else
    // config_path goes on to the default location.
    fs::path fixed = deps.product_linux_config ? *deps.product_linux_config : fs::path(PRODUCT_LINUX_CONFIG);
    if (regular_file_at(fixed)) return fixed;
    return std::nullopt;
}

fs::path config_path(const Deps& deps) {
    // Order of choice: WORKER_CONFIG, then the product location, then the default. A blank
    // variable counts as unset. The path returned from the variable or the default need not exist;
    // reading or writing it decides what happens then.
    std::string raw = tf::strip(env(deps, "WORKER_CONFIG").value_or(""));
    if (raw.empty()) {
        if (auto p = _product_linux_config(deps)) return *p;
        return default_config(deps);
    }
    fs::path p = paths::expand_user(fs::path(raw), deps.folders);
    return absolute_from(p, deps);
}

// Tables merge key by key and anything else in over replaces the base value whole. With base
// server {host a, port 1} and over server {port 2} the result is {host a, port 2}. Arrays are not
// joined, so a deployment file that has [[inputs]] drops all inputs of the example.
TomlTable merge_config(const TomlTable& base, const TomlTable& over) {
    TomlTable out = base;
    for (const auto& [k, v] : over) {
        TomlValue* mine = out.find(k);
        if (mine && mine->is_table() && v.is_table()) {
            *mine = TomlValue(merge_config(mine->as_table(), v.as_table()));
        } else {
            out.set(k, v);
        }
    }
    return out;
}

// Compares resolved paths, so a link to the example file is recognised as the example file. When a
// path cannot be resolved the answer is false rather than an error.
bool _same_file(const fs::path& a, const fs::path& b) {
    try {
        return paths::resolve_path(a) == paths::resolve_path(b);
    } catch (const std::system_error&) {
        return false;
    }
}

TomlTable load_raw_config(const fs::path& path, const Deps& deps) {
    // The path is made absolute only when a current folder is injected; otherwise the system
    // resolves a relative path against the real one by itself.
    fs::path p = deps.current_dir ? absolute_from(path, deps) : path;
    // The deployment file is parsed before the example, so its errors surface first. Either file
    // failing to load makes the whole call fail.
    TomlTable mine = parse_toml_file(p);
    fs::path example = example_path(deps);
    if (_same_file(p, example)) return mine;
    TomlTable base = parse_toml_file(example);
    return merge_config(base, mine);
}

// Returns a reference into raw, or to one shared empty table when the name is absent or holds
// something other than a table. raw must outlive the reference, so do not pass a temporary and
// keep the result.
const TomlTable& _table(const TomlTable& raw, std::string_view name) {
    static const TomlTable empty;
    const TomlValue* v = raw.find(name);
    if (v && v->is_table()) return v->as_table();
    return empty;
}

// ----------------------------------------------------------------------------------------------- readers

bool _bool(const TomlValue* v, bool default_value) {
    // Words outside both lists, such as "maybe" or the integer 2, give the default, and so do
    // kinds without a word form, such as reals.
    if (!v) return default_value;
    if (auto* b = v->if_flag()) return *b;
    auto w = word_form(*v);
    if (!w) return default_value;
    for (const auto& t : _TRUTHY())
        if (*w == t) return true;
    for (const auto& f : _FALSEY())
        if (*w == f) return false;
    return default_value;
}

// The default passes through the same bounds as a configured value. With bounds 1 to 65535, 70000
// gives 65535 and 0 gives 1, while an unreadable value gives the default.
std::int64_t _int(const TomlValue* v, std::int64_t default_value, std::int64_t lo, std::int64_t hi) {
    std::int64_t n = default_value;
    if (v) {
        if (auto c = lenient_int(*v)) n = *c;
    }
    return std::max(lo, std::min(hi, n));
}

double _float(const TomlValue* v, double default_value, double lo) {
    double x = default_value;
    if (v) {
        if (auto c = lenient_real(*v)) x = *c;
    }
    // The comparison is false for NaN, so NaN ends as lo. There is no upper bound here; a caller
    // that needs one adds it.
    return x > lo ? x : lo;
}

std::string _choice(const TomlValue* v, const std::string& default_value, const ModeAliases& aliases) {
    // An absent key is treated as the empty word, which matches nothing in _MODE_ALIASES and so
    // ends at the default.
    std::optional<std::string> word = v ? word_form(*v) : std::optional<std::string>("");
    if (!word) return default_value;
    for (const auto& [mode, words] : aliases) {
        if (*word == mode) return mode;
        for (const auto& w : words)
            if (*word == w) return mode;
    }
    return default_value;
}

// ----------------------------------------------------------------------------------------------- runtime settings

RecordingConfig _parse_recording(const TomlTable& raw) {
    const TomlTable& rec = _table(raw, "recording");
    RecordingConfig out;
    std::vector<std::int64_t> ids;
    if (const TomlValue* v = rec.find("clock_ids"); v && v->is_array()) {
        // Elements that are not whole numbers are skipped and the rest keep their order and their
        // duplicates.
        for (const auto& item : v->as_array())
            if (auto n = whole_number(item)) ids.push_back(*n);
    }
    std::string format = "flac";
    if (const TomlValue* v = rec.find("format"); v && !is_empty_or_false(*v)) {
        std::string f = tf::lower(tf::strip(toml_text_form(*v)));
        // An unknown format name leaves "flac" in place without a log line.
        if (f == "flac" || f == "wav16" || f == "wav32f") format = f;
    }
    out.enabled = _bool(rec.find("enabled"), false);
    out.clock_ids = std::move(ids);
    out.dir = optional_text(rec.find("dir"));
    out.format = format;
    // The upper bound is applied outside _float, which has only a lower one: 0 gives 1, 5000 and
    // infinity give 1440.
    out.file_minutes = std::min(_float(rec.find("file_minutes"), 60.0, 1.0), 1440.0);
    out.keep_hours = _float(rec.find("keep_hours"), 48.0, 1.0);
    out.max_total_gb = _float(rec.find("max_total_gb"), 20.0, 0.1);
    out.min_free_gb = _float(rec.find("min_free_gb"), 5.0, 0.0);
    return out;
}

// Reads each section through the lenient readers, so a value of the wrong kind falls back to its
// default instead of raising. The section references point into raw, but everything kept is copied
// into the result, which may outlive raw.
RuntimeSettings parse_runtime_settings(const TomlTable& raw) {
    const TomlTable& server = _table(raw, "server");
    const TomlTable& control = _table(raw, "control");
    const TomlTable& capture = _table(raw, "capture");
    const TomlTable& debug = _table(raw, "debug");
    const TomlTable& maintenance = _table(raw, "maintenance");
    const TomlTable& processes = _table(raw, "processes");
    const TomlTable& storage = _table(raw, "storage");
    const TomlTable& dsp = _table(raw, "dsp");

    std::optional<std::int64_t> nice;
    if (const TomlValue* v = capture.find("sched_nice")) {
        // Blank text means that no nice value is set. A readable number is passed on without a
        // range check, and an unreadable one also leaves it unset.
        if (!tf::strip(toml_text_form(*v)).empty()) nice = whole_number(*v);
    }

    const TomlValue* zfs = maintenance.find("zfs_snapshot_root");

    // The key has no effect on the settings any more; it is read only to tell the user that
    // another backend name is being ignored.
    if (const TomlValue* v = capture.find("backend"); v && !is_empty_or_false(*v)) {
        std::string backend = tf::lower(tf::strip(toml_text_form(*v)));
        if (!backend.empty() && backend != "sounddevice")
            log()->warn("[capture] backend {} is not supported any more (only \"sounddevice\"); ignoring it",
                        tf::quoted(backend));
    }

    std::string log_level = "info";
    // The level is lowered and stripped but not checked against a list, so an unknown name reaches
    // the user of the settings as it stands.
    if (const TomlValue* v = debug.find("log_level")) log_level = tf::lower(tf::strip(toml_text_form(*v)));
    if (log_level.empty()) log_level = "info";

    RuntimeSettings out;
    out.server_host = "127.0.0.1";
    if (const TomlValue* v = server.find("host")) {
        std::string h = tf::strip(toml_text_form(*v));
        if (!h.empty()) out.server_host = h;
    }
    out.server_port = _int(server.find("port"), paths::DEFAULT_SERVER_PORT, 1, 65535);
    if (const TomlValue* v = server.find("allowed_hosts"); v && v->is_array()) {
        for (const auto& item : v->as_array()) {
            // The limit counts accepted entries, so blank or non-text elements before them do not
            // use it up. Further hosts are dropped silently.
            if (out.allowed_hosts.size() >= 64) break;
            const std::string* s = item.if_text();
            if (!s) continue;
            std::string h = tf::strip(*s);
            if (h.empty()) continue;
            out.allowed_hosts.push_back(tf::lower(h));
        }
    }
    out.control_port = _int(control.find("port"), 0, 0, 65535);
    // Designated initialisers must follow the order in which the struct declares its fields; a
    // field moved there has to move here too.
    out.capture_sched = CaptureSchedConfig{
        .enabled = _bool(capture.find("sched"), false),
        .nice = nice,
        .fifo = _bool(capture.find("sched_fifo"), false),
        .fifo_prio = _int(capture.find("sched_fifo_prio"), 50, 1, 99),
    };
    out.capture_synthetic_input = _bool(capture.find("synthetic_input"), false);
    out.capture_audio_ws_base_port = _int(capture.find("audio_ws_base_port"), 18700, 1024, 60000);
    out.debug = DebugConfig{
        .log_level = log_level,
        .uvicorn_access_log = _bool(debug.find("uvicorn_access_log"), false),
        .perf = _bool(debug.find("perf"), false),
        .perf_static = _bool(debug.find("perf_static"), false),
        .perf_slow_http_ms = _float(debug.find("perf_slow_http_ms"), 500.0, 0.0),
        .ws_lock_slow_wait_ms = _float(debug.find("ws_lock_slow_wait_ms"), 25.0, 0.0),
        .ws_lock_slow_hold_ms = _float(debug.find("ws_lock_slow_hold_ms"), 50.0, 0.0),
        .capture_proc_profile = _bool(debug.find("capture_proc_profile"), false),
        .ingest_profile = _bool(debug.find("ingest_profile"), false),
        .live_readout_shadow = _bool(debug.find("live_readout_shadow"), false),
    };
    out.maintenance = MaintenanceConfig{
        .startup_vacuum = _choice(maintenance.find("startup_vacuum"), "smart", _MODE_ALIASES()),
        .startup_wal_truncate = _bool(maintenance.find("startup_wal_truncate"), true),
        .db_integrity = _choice(maintenance.find("db_integrity"), "auto", _MODE_ALIASES()),
        .zfs_snapshot_root = optional_text(zfs),
    };
    out.processes = ProcessesConfig{
        .timing_gap_fill = _bool(processes.find("timing_gap_fill"), true),
        .worker_monitor = _bool(processes.find("worker_monitor"), true),
    };
    out.recording = _parse_recording(raw);
    out.storage = StorageConfig{
        .beat_store_reads = _bool(storage.find("beat_store_reads"), true),
        .beat_day_files = _bool(storage.find("beat_day_files"), true),
        .beat_seal_grace_s = _int(storage.find("beat_seal_grace_s"), 7200, 600, 604800),
    };
    out.dsp = DspConfig{.noise_judge = _bool(dsp.find("noise_judge"), true)};
    return out;
}

namespace {

// Each pointer holds an immutable snapshot that is replaced whole. A reader that loaded one keeps
// it alive through its own reference while another thread stores the next, so no mutex is needed.
std::atomic<std::shared_ptr<const RuntimeSettings>> g_override;
std::atomic<std::shared_ptr<const RuntimeSettings>> g_cache;
std::atomic<std::shared_ptr<const std::function<void(bool)>>> g_noise_judge_setter;

}  // namespace

std::optional<std::string> telemetry_table(const TomlTable& raw) {
    const TomlValue* v = _table(raw, "telemetry").find("endpoint");
    if (!v) return std::nullopt;
    const std::string* s = v->if_text();
    if (!s) return std::nullopt;
    if (s->rfind("http://", 0) == 0 || s->rfind("https://", 0) == 0) return *s;
    return std::nullopt;
}

RuntimeSettings runtime_settings(const Deps& deps) {
    // The override is asked first, then the cache. Once either is filled, deps and the files on
    // disk no longer matter until set_runtime_settings clears the cache.
    if (auto o = g_override.load()) return *o;
    if (auto c = g_cache.load()) return *c;
    fs::path path = config_path(deps);
    TomlTable raw;
    // Only the loading is guarded. The defaults used after a failure are cached like a good
    // result, so a repaired file is not noticed until the cache is cleared.
    try {
        raw = load_raw_config(path, deps);
    } catch (const std::exception& e) {
        log()->warn("config {} unreadable ({}); using default runtime settings", path.string(), e.what());
        raw = TomlTable{};
    }
    auto parsed = std::make_shared<const RuntimeSettings>(parse_runtime_settings(raw));
    g_cache.store(parsed);
    // Hands out the settings just parsed rather than reading the cache again, which another thread
    // may have replaced or cleared in between.
    return *parsed;
}

// Passing nullopt removes the override. The cache is emptied in both cases, so after the removal
// the next runtime_settings call reads the file afresh.
void set_runtime_settings(std::optional<RuntimeSettings> settings) {
    if (settings)
        g_override.store(std::make_shared<const RuntimeSettings>(std::move(*settings)));
    else
        g_override.store(nullptr);
    g_cache.store(nullptr);
}

void register_noise_judge_setter(std::function<void(bool)> setter) {
    if (setter)
        g_noise_judge_setter.store(std::make_shared<const std::function<void(bool)>>(std::move(setter)));
    else
        g_noise_judge_setter.store(nullptr);
}

void apply_dsp_settings(const std::optional<RuntimeSettings>& settings, const std::optional<fs::path>& path,
                        const Deps& deps) {
    // The local copy of the pointer keeps the function alive through the call even if another
    // thread registers a new setter meanwhile.
    auto setter = g_noise_judge_setter.load();
    // Checked before anything is loaded, so without a setter no file is read and the cache is not
    // filled as a side effect.
    if (!setter) throw LoadError("the phase model orvane.dsp.phase_model is not available");
    // Given settings win over a given path, and the shared runtime settings come last. The path
    // branch reads the file anew, leaves the cache alone and lets load errors through, while
    // runtime_settings turns them into defaults.
    bool noise_judge;
    if (settings)
        noise_judge = settings->dsp.noise_judge;
    else if (path)
        noise_judge = parse_runtime_settings(load_raw_config(*path, deps)).dsp.noise_judge;
    else
        noise_judge = runtime_settings(deps).dsp.noise_judge;
    (*setter)(noise_judge);
}

// ----------------------------------------------------------------------------------------------- sections

TomlTable configured_paths(const TomlTable& raw) {
    const TomlTable& t = _table(raw, "paths");
    TomlTable out;
    // Only these keys are passed on, as stripped text. A blank value is dropped, so it reads the
    // same as an absent key.
    for (const char* key : {"data_dir", "log_dir", "plugins_dir", "web_bundle_dir"}) {
        const TomlValue* v = t.find(key);
        if (!v) continue;
        std::string s = tf::strip(toml_text_form(*v));
        if (!s.empty()) out.set(key, s);
    }
    return out;
}

TomlTable configured_timebase(const TomlTable& raw) {
    const TomlTable& t = _table(raw, "timebase");
    TomlTable out;
    // Values are copied in their own kind and unchecked; whoever uses the table has to validate
    // them.
    for (const char* key : {"mode", "window_hours"})
        if (const TomlValue* v = t.find(key)) out.set(key, *v);
    return out;
}

TomlTable configured_sync_health(const TomlTable& raw) {
    const TomlTable& t = _table(raw, "sync_health");
    TomlTable out;
    if (const TomlValue* v = t.find("server")) out.set("server", *v);
    return out;
}

// ----------------------------------------------------------------------------------------------- locations

std::string default_db_path(const Deps& deps) {
    return (paths::data_dir(deps.folders) / "db" / "orvane.sqlite3").string();
}

std::string default_db_path(const TomlTable& raw, const Deps& deps) {
    return (paths::data_dir(raw, deps.folders) / "db" / "orvane.sqlite3").string();
}

namespace {

// Puts the ending between stem and suffix of the last path part. "/data//db/./orvane.sqlite3" with
// "_cache" gives "/data/db/orvane_cache.sqlite3".
std::string sibling(std::string_view main_db_path, std::string_view ending) {
    // Lexical clean-up: repeated separators, "." parts and a trailing separator go; ".." stays.
    std::string s(main_db_path);
    bool absolute = !s.empty() && s[0] == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The bound includes s.size() so that the piece after the last separator is handled, even when
    // it is empty. i then becomes s.size() + 1 and ends the loop.
    while (i <= s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string part = s.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    // Texts such as "", "/" and "." leave no part to rename.
    if (parts.empty()) throw ValueError(tf::quoted(std::string(main_db_path)) + " has an empty name");
    std::string name = parts.back();
    std::string stem = name, suffix;
    auto dot = name.rfind('.');
    // A dot in first or last place starts no suffix: ".orvane" becomes ".orvane_cache" and
    // "orvane." becomes "orvane._cache". Only the last dot counts, so "a.b.c" becomes
    // "a.b_cache.c".
    if (dot != std::string::npos && dot > 0 && dot < name.size() - 1) {
        stem = name.substr(0, dot);
        suffix = name.substr(dot);
    }
    parts.back() = stem + std::string(ending) + suffix;
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out;
}

}  // namespace

std::string default_spectrogram_db_path(std::string_view main_db_path) { return sibling(main_db_path, "_spectrogram"); }
std::string default_cache_db_path(std::string_view main_db_path) { return sibling(main_db_path, "_cache"); }
std::string default_structure_scope_db_path(std::string_view main_db_path) {
    return sibling(main_db_path, "_structure_scope");
}

// Both "/srv/db/orvane.sqlite3" and "/srv/orvane.sqlite3" give "/srv". Links are resolved before
// the parent is taken, so the files go beside the real database and not beside a link to it.
fs::path runtime_data_dir(const fs::path& main_db_path, const Deps& deps) {
    fs::path p = absolute_from(paths::expand_user(main_db_path, deps.folders), deps);
    fs::path folder = paths::resolve_path(p).parent_path();
    if (folder.filename() == "db") return folder.parent_path();
    return folder;
}

fs::path alsa_devices_json_path(const fs::path& main_db_path, const Deps& deps) {
    return runtime_data_dir(main_db_path, deps) / "alsa_devices.json";
}

fs::path audio_devices_json_path(const fs::path& main_db_path, const Deps& deps) {
    return runtime_data_dir(main_db_path, deps) / "audio_devices.json";
}

// ----------------------------------------------------------------------------------------------- worker config

namespace {

std::optional<std::string> text_rule(const TomlValue* v) { return optional_text(v); }

double number_rule(const TomlValue* v, double default_value, double lo, double hi) {
    double x = default_value;
    if (v) {
        if (auto c = lenient_real(*v)) x = *c;
    }
    // Upper bound first, then lower. The first comparison is false for NaN, so NaN ends as hi,
    // whereas _float ends as lo. With bounds 0.05 to 1, a value of 0.01 gives 0.05.
    x = x < hi ? x : hi;
    x = x > lo ? x : lo;
    return x;
}

// Converts like whole_number but raises instead of answering nullopt, because an input with a
// guessed rate or period would be wrong. 48000.7 gives 48000; text that is no number raises with
// the element's position, counted from 0, and the key.
std::int64_t integer_rule(const TomlValue& v, std::string_view key, std::size_t index) {
    auto bad = [&]() -> ValueError {
        return ValueError("[[inputs]] element " + std::to_string(index) + ": " + std::string(key) + " " +
                          toml_debug_form(v) + " is not a whole number");
    };
    if (auto* b = v.if_flag()) return *b ? 1 : 0;
    if (auto* i = v.if_integer()) return *i;
    if (auto* r = v.if_real()) {
        if (!std::isfinite(*r)) throw bad();
        double t = std::trunc(*r);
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

// Tests presence only; the conversion rules judge the value. The reference points into el and
// lives as long as that table.
const TomlValue& required(const TomlTable& el, std::string_view key, std::size_t index) {
    if (const TomlValue* v = el.find(key)) return *v;
    throw KeyError("[[inputs]] element " + std::to_string(index) + " lacks '" + std::string(key) + "'");
}

}  // namespace

// Strict where the runtime settings are lenient: an unreadable file or a malformed [[inputs]]
// element raises. Other sections still fall back to defaults or are clamped.
WorkerConfig load_config(const fs::path& path, const Deps& deps) {
    TomlTable raw = load_raw_config(path, deps);

    const TomlTable& db = _table(raw, "db");
    std::string db_path;
    const TomlValue* main = db.find("path");
    // false, 0 and "" count as no path, and the strip then turns blanks into an empty text as
    // well, so the default on the next line covers both cases.
    if (main && !is_empty_or_false(*main)) db_path = tf::strip(toml_text_form(*main));
    if (db_path.empty()) db_path = default_db_path(raw, deps);
    std::string spectrogram = text_rule(db.find("spectrogram_path")).value_or("");
    // The companion paths are derived from the final db_path, so this has to come after its
    // default is settled. Moving the main database moves each companion that has no path of its
    // own.
    if (spectrogram.empty()) spectrogram = default_spectrogram_db_path(db_path);
    std::string cache = text_rule(db.find("cache_path")).value_or("");
    if (cache.empty()) cache = default_cache_db_path(db_path);
    std::string scope = text_rule(db.find("structure_scope_path")).value_or("");
    if (scope.empty()) scope = default_structure_scope_db_path(db_path);

    // May be empty: this function only reads the secret. ensure_audio_stream_secret is the one
    // that creates it.
    std::string secret = _configured_secret(raw);

    const TomlTable& server = _table(raw, "server");
    std::string timezone = text_rule(server.find("timezone")).value_or("");
    if (timezone.empty()) timezone = system_iana_timezone(deps);

    std::vector<InputConfig> inputs;
    if (const TomlValue* v = raw.find("inputs")) {
        if (!v->is_array())
            throw TypeError("inputs must be an array of tables ([[inputs]]), not a " +
                            std::string(toml_kind_name(v->kind())));
        std::size_t index = 0;
        for (const auto& item : v->as_array()) {
            if (!item.is_table())
                throw TypeError("inputs must be an array of tables ([[inputs]]); element " + std::to_string(index) +
                                " is a " + std::string(toml_kind_name(item.kind())));
            const TomlTable& el = item.as_table();
            std::string device = toml_text_form(required(el, "alsa_device", index));
            std::int64_t rate = integer_rule(required(el, "sample_rate_hz", index), "sample_rate_hz", index);
            const TomlValue* ch = el.find("channels");
            // channels is the only optional number of an input. It defaults to 1 when absent, but
            // a value that is present and unreadable still raises.
            std::int64_t channels = ch ? integer_rule(*ch, "channels", index) : 1;
            std::int64_t period = integer_rule(required(el, "period_size_frames", index), "period_size_frames", index);
            // The first argument is the element's place in the array, so reordering [[inputs]] in
            // the file changes the numbers.
            inputs.emplace_back(static_cast<std::int64_t>(index), device, rate, channels, period);
            ++index;
        }
    }

    const TomlTable& archive = _table(raw, "archive");
    auto archive_db = text_rule(archive.find("db_path"));

    WorkerConfig out(std::move(inputs), db_path, spectrogram, cache, scope);
    out.audio_stream_secret = secret;
    out.server_timezone = timezone;
    out.archive_db_path = archive_db;
    out.clock_archive_period_gap_days = number_rule(archive.find("clock_archive_period_gap_days"), 28.0, 1.0, 3650.0);
    out.clock_archive_keep_beat_hours = number_rule(archive.find("clock_archive_keep_beat_hours"), 24.0, 1.0, 168.0);
    out.clock_archive_keep_mp3_hours = number_rule(archive.find("clock_archive_keep_mp3_hours"), 12.0, 0.0, 168.0);
    out.clock_archive_keep_spectro_hours =
        number_rule(archive.find("clock_archive_keep_spectro_hours"), 12.0, 0.0, 168.0);
    out.clock_archive_min_beat_fraction = number_rule(archive.find("clock_archive_min_beat_fraction"), 0.75, 0.05, 1.0);
    out.clock_auto_archive_idle_days = number_rule(archive.find("clock_auto_archive_idle_days"), 28.0, 1.0, 3650.0);

    if (const TomlValue* p = raw.find("plugins"); p && p->is_table()) {
        for (const auto& [name, v] : p->as_table())
            if (v.is_table()) out.plugins.set(name, v);
    }
    return out;
}

// ----------------------------------------------------------------------------------------------- secret lines

std::string _configured_secret(const TomlTable& raw) {
    // An absent key and a blank value both give "", which callers take as "no secret yet".
    const TomlValue* v = _table(raw, "capture").find(_SECRET_KEY);
    if (!v) return "";
    return tf::strip(toml_text_form(*v));
}

std::string _with_key_line(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view line) {
    // The lines keep their endings, so joining them again reproduces every line that is not
    // edited. line itself must end with a line feed, or it would run into the line after it.
    std::vector<std::string> lines = tf::splitlines(text, true);
    std::size_t start = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (header_line_matches(lines[i], section)) {
            start = i;
            break;
        }
    }
    // No such section: a final line feed is added if needed, then an empty line unless the text is
    // blank, then the section. "a = 1" with section server becomes "a = 1", an empty line,
    // "[server]" and the new line.
    if (start == lines.size()) {
        std::string out(text);
        if (!out.empty() && out.back() != '\n') out += '\n';
        if (!tf::is_blank(text)) out += '\n';
        out += "[" + std::string(section) + "]\n";
        out += line;
        return out;
    }
    // The section runs to the next header of any kind, or to the end of the text. A key of the
    // same name beyond it belongs to another table and must not be touched.
    std::size_t end = lines.size();
    for (std::size_t i = start + 1; i < lines.size(); ++i) {
        if (any_header_matches(lines[i])) {
            end = i;
            break;
        }
    }
    bool replaced = false;
    for (std::size_t i = start + 1; i < end; ++i) {
        if (key_line_matches(lines[i], key)) {
            // The whole line is replaced, including any comment the user had behind the value.
            // Only the first match is changed.
            lines[i] = std::string(line);
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        // The header may be the last line and lack a line feed; without this the new line would be
        // glued to it. Inserting right below the header keeps the key inside this table, ahead of
        // any header that follows.
        if (lines[start].empty() || lines[start].back() != '\n') lines[start] += '\n';
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(start) + 1, std::string(line));
    }
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
}

// The secret goes between the quotes without escaping, so it must hold no quote, backslash or
// control character. The output of base64url meets this.
std::string _with_secret(std::string_view text, std::string_view secret) {
    std::string line =
        std::string(_SECRET_KEY) + " = \"" + std::string(secret) + "\"  # generated on first start; keep private\n";
    return _with_key_line(text, "capture", _SECRET_KEY, line);
}

// ----------------------------------------------------------------------------------------------- edits

namespace {

// Compares against ASCII ranges directly, so the answer does not depend on the locale, and bytes
// of other characters are refused. Empty names are refused too. This is what lets
// write_deployment_value place names into the text unquoted.
bool is_bare_key(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Works on decoded characters, not bytes, because a line break may lie outside ASCII. A break
// inside a comment would turn the rest of it into TOML of its own.
bool holds_line_break(std::string_view s) {
    for (char32_t c : tf::to_u32(s))
        if (tf::is_line_break(c)) return true;
    return false;
}

std::string toml_string_literal(const std::string& s) {
    if (!tf::is_valid_utf8(s)) throw ValueError("unsupported TOML value: text that is not valid UTF-8");
    std::string out = "\"";
    for (char32_t c : tf::to_u32(s)) {
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\b':
                out += "\\b";
                break;
            case U'\f':
                out += "\\f";
                break;
            default:
                if (c >= 0x20 && c <= 0x7e) {
                    out += static_cast<char>(c);
                } else if (c > 0xFFFF) {
                    // Beyond the basic plane the character is written as itself: TOML reads it back
                    // unchanged, while a pair of UTF-16 escapes would not parse.
                    out += tf::to_utf8(c);
                } else {
                    // The escape takes six characters and a terminating zero, which fits because
                    // this branch sees no value above 0xFFFF.
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                }
        }
    }
    out += "\"";
    return out;
}

// Only the four scalar kinds can be written. Arrays, tables and the remaining kinds raise, since
// the editing below handles a value on a single line.
std::string render_value(const TomlValue& value) {
    switch (value.kind()) {
        case TomlKind::flag:
            return value.as_flag() ? "true" : "false";
        case TomlKind::integer:
            return std::to_string(value.as_integer());
        case TomlKind::real:
            return tf::real_text(value.as_real());
        case TomlKind::text:
            return toml_string_literal(value.as_text());
        default:
            throw TypeError("unsupported TOML value " + toml_debug_form(value));
    }
}

// A file-not-found error whose text is exactly the message (a filesystem_error would decorate it).
[[noreturn]] void config_not_found(const fs::path& chosen) {
    throw OSError(ENOENT, "config not found: " + chosen.string() + " (set WORKER_CONFIG or create the file)");
}

// Existence following links; errors other than absence are raised.
bool target_exists(const fs::path& p, struct stat* st) {
    if (::stat(p.c_str(), st) == 0) return true;
    // errno is saved at once, before another call can change it. ENOTDIR means that a parent in
    // the path is a plain file, which also counts as absent. st is filled only when the answer is
    // true.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    throw fs::filesystem_error("cannot examine file", p, std::error_code(err, std::generic_category()));
}

// Writes each three bytes as four characters and adds no "=" padding. 32 bytes make ten full
// groups, 40 characters, and the two bytes left over make three more: 43 in all.
std::string base64url(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Read as unsigned, since a negative char would spread its sign bits over the neighbouring
    // bytes when shifted and combined.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned v = b[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = (b[i] << 16) | (b[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

std::string real_random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the remainder. Any other error raises; a partly filled buffer is never returned.
    while (got < n) {
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "secure random source");
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

// Whether a file ends every line with CR LF: its edits then keep that style, so no other byte changes.
bool uses_crlf(const fs::path& p) {
    // Binary mode shows the line endings as they are on disk. One bare line feed, or no line feed
    // at all, answers false.
    std::ifstream in(p, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool any = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\n') continue;
        if (i == 0 || raw[i - 1] != '\r') return false;
        any = true;
    }
    return any;
}

// Expects bare line feeds only; a CR LF already in the text would gain a second CR. The reserve is
// just a size estimate, and the string grows if there are more lines.
std::string with_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Both texts end up as comments in the file, so they must not hold a line break:
// write_deployment_value refuses one.
constexpr std::string_view kLegacyHostComment = "kept from before Orvane defaulted to this computer only";
constexpr std::string_view kLocalHostComment = "this computer only; App settings > Remote Access changes it";

}  // namespace

fs::path write_deployment_value(std::string_view section, std::string_view key, const TomlValue& value,
                                const WriteOptions& options, const Deps& deps) {
    // The value, the names and the comment are all checked before the file system is touched, so a
    // bad argument changes nothing.
    std::string rendered = render_value(value);
    if (!is_bare_key(section))
        throw ValueError("section name " + tf::quoted(std::string(section)) +
                         " is not a bare TOML key (letters, digits, '_' and '-' only)");
    if (!is_bare_key(key))
        throw ValueError("key " + tf::quoted(std::string(key)) +
                         " is not a bare TOML key (letters, digits, '_' and '-' only)");
    std::string comment = options.comment.value_or("");
    if (holds_line_break(comment))
        throw ValueError("a comment for [" + std::string(section) + "] " + std::string(key) +
                         " must not hold a line break");
    std::string line = std::string(key) + " = " + rendered;
    if (!comment.empty()) line += "  # " + comment;
    line += "\n";

    fs::path chosen = options.path ? *options.path : config_path(deps);
    // Resolving first means that the file behind a link is replaced and the link itself survives.
    fs::path target = paths::resolve_path(absolute_from(chosen, deps));
    fs::path example = example_path(deps);
    if (_same_file(target, example))
        throw ValueError(example.string() + " is never written; point WORKER_CONFIG at a deployment file");

    std::string text;
    mode_t mode;
    bool crlf = false;
    struct stat st;
    if (target_exists(target, &st)) {
        text = read_text_file(target);
        // Keeps the permission bits and the set-id and sticky bits of the existing file and drops
        // the file type bits.
        mode = st.st_mode & 07777;
        crlf = uses_crlf(target);
    } else if (_same_file(absolute_from(chosen, deps), default_config(deps))) {
        // Only the default location may be created. With any other absent path the call raises, so
        // a mistyped WORKER_CONFIG does not quietly start a second file. The new file is readable
        // by its owner alone.
        text = std::string(_NEW_FILE_HEADER);
        mode = 0600;
        fs::create_directories(target.parent_path());
    } else {
        config_not_found(chosen);
    }

    std::string edited = _with_key_line(text, section, key, line);
    const std::string where = "[" + std::string(section) + "] " + std::string(key) + " in " + target.string();
    TomlTable parsed;
    try {
        // The edit works line by line and knows little TOML, so the complete result is parsed
        // before anything is written. A result that does not parse raises, with the parser's error
        // nested inside, and the file stays as it was.
        parsed = parse_toml(edited);
    } catch (const ValueError& e) {
        std::throw_with_nested(ValueError("could not set " + where + ": " + e.what()));
    }
    const TomlValue* back = _table(parsed, section).find(key);
    // Parsing alone is not proof: the value must also be found under its section and equal the one
    // asked for.
    if (!back || !(*back == value))
        throw ValueError("could not set " + where + " (read back " + (back ? toml_debug_form(*back) : "None") + ")");
    // Editing and parsing use plain line feeds; the CR LF style is put back only here, after the
    // checks.
    atomic_write_text(target, crlf ? with_crlf(edited) : edited, mode, true);
    return target;
}

void _pin_server_host(const fs::path& target, std::string_view host, std::string_view comment, const Deps& deps) {
    try {
        // Reads the file by itself, not merged with the example, whose host would otherwise hide
        // that the deployment file names none. A host that is already there is kept whatever its
        // value.
        TomlTable own = parse_toml_file(target);
        if (_table(own, "server").contains("host")) return;
        write_deployment_value("server", "host", TomlValue(std::string(host)),
                               WriteOptions{.path = target, .comment = std::string(comment)}, deps);
    } catch (const std::system_error&) {
        // The pin is an extra step after the secret is known, so these failures are logged and the
        // caller still gets its secret.
        log()->warn("could not write [server] host to {}; set it by hand", target.string());
    } catch (const ValueError&) {
        log()->warn("could not write [server] host to {}; set it by hand", target.string());
    }
}

std::string ensure_audio_stream_secret(const std::optional<fs::path>& path, const Deps& deps) {
    fs::path chosen = path ? *path : config_path(deps);
    fs::path target = paths::resolve_path(absolute_from(chosen, deps));
    struct stat st;
    bool exists = target_exists(target, &st);
    if (exists) {
        std::string secret = _configured_secret(load_raw_config(chosen, deps));
        if (!secret.empty()) {
            _pin_server_host(target, "0.0.0.0", kLegacyHostComment, deps);
            return secret;
        }
    } else if (!_same_file(absolute_from(chosen, deps), default_config(deps))) {
        config_not_found(chosen);
    }
    fs::path example = example_path(deps);
    // Reached only when no secret is configured. It stands before the secret is drawn and before
    // any folder is created.
    if (_same_file(target, example))
        throw ValueError(example.string() +
                         " has no audio relay secret and is never written; point WORKER_CONFIG at a deployment "
                         "file (default config/local.toml)");

    // 32 random bytes give 43 characters. The alphabet needs no TOML escaping, which _with_secret
    // relies on.
    std::string secret = base64url(deps.random_bytes ? deps.random_bytes(32) : real_random_bytes(32));

    std::string text;
    mode_t mode;
    bool crlf = false;
    if (exists) {
        text = read_text_file(target);
        // st holds data only because target_exists answered true above; the other branch must not
        // read it.
        mode = st.st_mode & 07777;
        crlf = uses_crlf(target);
    } else {
        text = std::string(_NEW_FILE_HEADER);
        mode = 0600;
        fs::create_directories(target.parent_path());
    }

    std::string edited = _with_secret(text, secret);
    std::string back;
    TomlTable parsed;
    try {
        parsed = parse_toml(edited);
        back = _configured_secret(parsed);
    } catch (const ParseError&) {
        // An unparsable result leaves back empty, so it fails the comparison below and ends in the
        // same message as a secret that reads back differently. Nothing has been written at that
        // point.
        back.clear();
    }
    if (back != secret)
        throw ValueError("could not add [capture] " + std::string(_SECRET_KEY) + " to " + target.string() +
                         " automatically; add it by hand, e.g. " + std::string(_SECRET_KEY) + " = \"<random string>\"");

    // The host pin goes into the same replacement as the secret, so no file can hold a fresh secret
    // without its pin (a later start would read such a file as a legacy one and open the server to
    // every network).
    if (!_table(parsed, "server").contains("host")) {
        std::string host_line = "host = \"127.0.0.1\"  # " + std::string(kLocalHostComment) + "\n";
        std::string pinned = _with_key_line(edited, "server", "host", host_line);
        try {
            TomlTable again = parse_toml(pinned);
            const TomlValue* h = _table(again, "server").find("host");
            // The pinned text is taken only if both the host and the secret read back correctly.
            // Otherwise edited keeps the version with the secret alone, which has already been
            // checked.
            if (h && *h == TomlValue("127.0.0.1") && _configured_secret(again) == secret) edited = pinned;
        } catch (const ValueError&) {
            // Left to the separate pin below, which reports it.
        }
    }

    // An existing file may be readable by everyone, and it is about to hold a secret, so that one
    // bit is cleared in the mode of the replacement. The group's bits stay as they were.
    if (mode & S_IROTH) {
        mode &= ~static_cast<mode_t>(S_IROTH);
        log()->warn("removed the read permission for others from {}, which now holds the audio relay secret",
                    target.string());
    }
    atomic_write_text(target, crlf ? with_crlf(edited) : edited, mode, true);
    log()->warn("generated a new audio relay secret in {}", target.string());
    // Normally finds the host written just above and returns at once. It does real work only when
    // the combined edit was not accepted.
    _pin_server_host(target, "127.0.0.1", kLocalHostComment, deps);
    return secret;
}

}  // namespace orvane::config_loader
