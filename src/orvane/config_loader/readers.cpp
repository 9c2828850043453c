// The lenient readers that turn configured values into flags, numbers and choices.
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

// Turns optional TOML values into usable settings without throwing for a wrong one. The shared
// helpers first give the value a word or number form; if there is none, the default stands.
// Numbers are then held to their limits, and words are matched against fixed lists.
bool detail::_bool(const TomlValue* v, bool default_value) {
    if (!v) return default_value;
    if (auto* b = v->if_flag()) return *b;
    auto w = word_form(*v);
    if (!w) return default_value;
    for (const auto& t : _TRUTHY)
        if (*w == t) return true;
    for (const auto& f : _FALSEY)
        if (*w == f) return false;
    return default_value;
}

// The default passes through the same limits as a configured value. With limits 1 and 65535, 70000
// gives 65535 and 0 gives 1.
std::int64_t detail::_int(const TomlValue* v, std::int64_t default_value, std::int64_t lo, std::int64_t hi) {
    std::int64_t n = default_value;
    if (v) {
        if (auto c = lenient_int(*v)) n = *c;
    }
    return std::max(lo, std::min(hi, n));
}

double detail::_float(const TomlValue* v, double default_value, double lo) {
    double x = default_value;
    if (v) {
        if (auto c = lenient_real(*v)) x = *c;
    }
    // Written so that NaN, which fails every comparison, also gives lo. There is no upper limit
    // here.
    return x > lo ? x : lo;
}

// Returns the mode's own name whichever alias matched, and the first match in list order wins. A
// missing key is looked up as the empty word, while a value without a word form goes straight to
// the default.
std::string detail::_choice(const TomlValue* v, const std::string& default_value, const ModeAliases& aliases) {
    std::optional<std::string> word = v ? word_form(*v) : std::optional<std::string>("");
    if (!word) return default_value;
    for (const auto& [mode, words] : aliases) {
        if (*word == mode) return mode;
        for (const auto& w : words)
            if (*word == w) return mode;
    }
    return default_value;
}

}  // namespace orvane::config_loader
