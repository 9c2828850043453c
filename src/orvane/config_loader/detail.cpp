// Helpers shared by the sections of the configuration loader.
#include "orvane/config_loader/detail.hpp"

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
#include "orvane/platform/utf8.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::config_loader::detail {

namespace tf = orvane::text_forms;

// Supplies what the loader's sections have in common: access to the surroundings through Deps, the
// choice of configuration paths, the host's zone name and the conversion of TOML values. Path and
// environment helpers prefer an injected collaborator and fall back to the real facility. The
// value converters report unreadable input as an empty optional, which leaves the choice of a
// default to the caller.
std::shared_ptr<spdlog::logger> log() {
    static auto l = orvane::logger("orvane.config_loader");
    return l;
}

std::optional<std::string> env(const Deps& deps, const std::string& name) {
    // An injected lookup is final: when it finds nothing, the real environment is not asked.
    if (deps.folders.getenv) return deps.folders.getenv(name);
    return platform::environment_variable(name);
}

fs::path cwd(const Deps& deps) { return deps.current_dir ? deps.current_dir() : fs::current_path(); }

// The current folder is asked for only when the path is relative. The parts are just joined, so
// ".." stays in the result.
fs::path absolute_from(const fs::path& p, const Deps& deps) { return p.is_absolute() ? p : cwd(deps) / p; }

fs::path repo_root(const Deps& deps) {
    return deps.folders.install_root ? *deps.folders.install_root : default_repo_root();
}

// The most specific override wins: an explicit file, then an injected install root, then the path
// kept for the whole process.
fs::path example_path(const Deps& deps) {
    if (deps.example_config_path) return *deps.example_config_path;
    if (deps.folders.install_root) return *deps.folders.install_root / "config" / "example.toml";
    return example_config_path();
}

fs::path compute_default_config_path(const Deps& deps) {
    if (paths::uses_os_data_dir(deps.folders)) return paths::default_data_dir(deps.folders) / "config.toml";
    return repo_root(deps) / "config" / "local.toml";
}

// DEFAULT_CONFIG_PATH, or the same rule applied to injected folder collaborators.
fs::path default_config(const Deps& deps) {
    if (deps.default_config_path) return *deps.default_config_path;
    const auto& f = deps.folders;
    // The kept default was computed with empty collaborators, so any of these four being set means
    // the rule must be run again with the injected ones.
    if (f.install_root || f.is_product_build || f.platform || f.app_data_dir) return compute_default_config_path(deps);
    return default_config_path();
}

bool regular_file_at(const fs::path& p) {
#if defined(_WIN32)
    // The error code overload makes a missing or unreadable path give false instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
#else
    struct stat st;
    // stat follows links, so a link to a regular file counts as one.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
#endif
}

// The host's zone name: /etc/timezone, else the zone the /etc/localtime link points into.
std::string real_host_timezone() {
    std::error_code ec;
    if (regular_file_at("/etc/timezone")) {
        std::string text = read_text_file("/etc/timezone");
        std::string first = text.substr(0, text.find('\n'));
        first = tf::strip(first);
        // A blank first line is no answer, and the search goes on with the link.
        if (!first.empty()) return first;
    }
    // This also fails when /etc/localtime is a plain file instead of a link, and the error is then
    // thrown to the caller.
    fs::path target = fs::read_symlink("/etc/localtime", ec);
    if (ec) throw std::system_error(ec, "cannot read the /etc/localtime link");
    std::string t = target.string();
    auto at = t.find("zoneinfo/");
    if (at == std::string::npos) throw ValueError("/etc/localtime does not point into a zoneinfo folder");
    // Nine is the length of "zoneinfo/", so "/usr/share/zoneinfo/Europe/Berlin" gives
    // "Europe/Berlin".
    return t.substr(at + 9);
}

// Word form for _bool and _choice; none for kinds that never equal a word.
std::optional<std::string> word_form(const TomlValue& v) {
    // Text is normalised first, so " Yes " compares as "yes". Integers and flags become words too,
    // which lets the integer 1 and the text "1" meet the same list entry.
    if (auto* s = v.if_text()) return tf::lower(tf::strip(*s));
    if (auto* i = v.if_integer()) return std::to_string(*i);
    if (auto* b = v.if_flag()) return std::string(*b ? "true" : "false");
    return std::nullopt;
}

// Each kind has its own empty value. Text is not stripped here, so a text of blanks counts as
// filled, and a NaN real does not equal zero.
bool is_empty_or_false(const TomlValue& v) {
    if (auto* b = v.if_flag()) return !*b;
    if (auto* i = v.if_integer()) return *i == 0;
    if (auto* r = v.if_real()) return *r == 0.0;
    if (auto* s = v.if_text()) return s->empty();
    if (auto* a = v.if_array()) return a->empty();
    if (auto* t = v.if_table()) return t->empty();
    return false;
}

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t saturate(double truncated) {
    // The limit is 2^63, one above kMax, because kMax itself has no exact double. The lower test
    // is strict since -2^63 fits. Casting a double outside this range would be undefined
    // behaviour.
    if (truncated >= 9.2233720368547758e18) return kMax;
    if (truncated < -9.2233720368547758e18) return kMin;
    return static_cast<std::int64_t>(truncated);
}

}  // namespace

// Integer conversion of the lenient readers: flags, integers, finite reals (truncated, saturating) and
// integer texts (saturating); anything else unreadable.
std::optional<std::int64_t> lenient_int(const TomlValue& v) {
    if (auto* b = v.if_flag()) return *b ? 1 : 0;
    if (auto* i = v.if_integer()) return *i;
    if (auto* r = v.if_real()) {
        // NaN and the infinities have no whole part to saturate, so they are unreadable rather
        // than clamped.
        if (!std::isfinite(*r)) return std::nullopt;
        // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2.
        return saturate(std::trunc(*r));
    }
    if (auto* s = v.if_text()) {
        auto n = tf::parse_int(*s);
        if (!n) return std::nullopt;
        return static_cast<std::int64_t>(*n);
    }
    return std::nullopt;
}

std::optional<double> lenient_real(const TomlValue& v) {
    if (auto* b = v.if_flag()) return *b ? 1.0 : 0.0;
    // Integers beyond 2^53 may be rounded to the nearest double.
    if (auto* i = v.if_integer()) return static_cast<double>(*i);
    // Unlike in lenient_int, NaN and infinity pass through here, so a caller that needs a finite
    // number has to check.
    if (auto* r = v.if_real()) return *r;
    if (auto* s = v.if_text()) return tf::parse_real(*s);
    return std::nullopt;
}

// Integer conversion of the nice and identifier rules: values beyond 64 bits are not converted.
std::optional<std::int64_t> whole_number(const TomlValue& v) {
    if (auto* b = v.if_flag()) return *b ? 1 : 0;
    if (auto* i = v.if_integer()) return *i;
    if (auto* r = v.if_real()) {
        if (!std::isfinite(*r)) return std::nullopt;
        double t = std::trunc(*r);
        // These are the limits of saturate, but here a value outside them is refused: 1e19 gives
        // nothing, whereas lenient_int gives the largest 64-bit integer.
        if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18) return std::nullopt;
        return static_cast<std::int64_t>(t);
    }
    if (auto* s = v.if_text()) {
        int overflow = 0;
        auto n = tf::parse_int(*s, &overflow);
        // The overflow mark is what separates a number that is too large from one that fits, so it
        // must be tested before the result is used.
        if (!n || overflow) return std::nullopt;
        return static_cast<std::int64_t>(*n);
    }
    return std::nullopt;
}

std::optional<std::string> optional_text(const TomlValue* v) {
    // Absent and blank values give the same empty result, so callers cannot tell them apart.
    if (!v) return std::nullopt;
    std::string s = tf::strip(toml_text_form(*v));
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace orvane::config_loader::detail
