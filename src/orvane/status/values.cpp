/*
 * Reads loosely typed JSON by switching on the stored type, so that a mismatch ends in a fallback,
 * an empty optional or a ValueError or TypeError. Lookups go through member, which answers a miss
 * with a shared null; exit_code and member_truth build on that and need no presence check. The
 * integer rules live in to_integer, and require_integer only turns its empty result into an
 * exception. That one constant null is the only state kept here.
 */
#include "orvane/status/values.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "orvane/errors.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::status {

namespace tf = orvane::text_forms;

int exit_code(const Json& doc) {
    const Json& s = member(doc, "status");
    if (s.is_string()) {
        const auto& text = s.get_ref<const std::string&>();
        for (const auto& [name, code] : EXIT_CODES)
            if (text == name) return code;
    }
    // Same code as "error", so a missing, non-text or unknown status can never pass for ok.
    return 2;
}

bool truth(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return v.get<bool>();
        case Json::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            // NaN compares unequal to zero and so counts as true; -0.0 counts as false.
            return v.get<double>() != 0.0;
        case Json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !v.empty();
    }
    return false;
}

const Json& member(const Json& doc, std::string_view key) {
    // Lives for the whole process so that a miss can return a reference too. On a hit the
    // reference points into doc and lasts only while doc is alive and that member stays in place.
    static const Json null_value;
    if (!doc.is_object()) return null_value;
    auto it = doc.find(key);
    return it == doc.end() ? null_value : *it;
}

bool member_truth(const Json& doc, std::string_view key) { return truth(member(doc, key)); }

std::optional<std::int64_t> to_integer(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return v.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            // A larger value, such as 9223372036854775808, would turn negative in the cast below.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            double d = std::trunc(v.get<double>());
            // Casting a double outside the target range is undefined, so the bounds stay just
            // inside the limit of about 9.223e18. -2.7 gives -2; NaN and the infinities give
            // nothing.
            if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
            return static_cast<std::int64_t>(d);
        }
        case Json::value_t::string: {
            int overflow = 0;
            auto n = tf::parse_int(v.get_ref<const std::string&>(), &overflow);
            if (!n || overflow != 0) return std::nullopt;
            return *n;
        }
        default:
            return std::nullopt;
    }
}

std::int64_t require_integer(const Json& v) {
    if (auto n = to_integer(v)) return *n;
    if (v.is_string()) throw ValueError("invalid literal for int() with base 10: " + tf::quoted(v.get<std::string>()));
    // The replace handler keeps dump from throwing on invalid UTF-8 while the message is built.
    throw TypeError("not an integer: " + v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

double require_number(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return tf::to_real(v.get_ref<const std::string&>());
    throw TypeError("not a number: " + v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string text_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string:
            return v.get<std::string>();
        case Json::value_t::boolean:
            return tf::bool_text(v.get<bool>());
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "None";
        case Json::value_t::number_integer:
            return tf::int_text(static_cast<long long>(v.get<std::int64_t>()));
        case Json::value_t::number_unsigned:
            return tf::int_text(static_cast<unsigned long long>(v.get<std::uint64_t>()));
        case Json::value_t::number_float:
            return tf::real_text(v.get<double>());
        default:
            // Inside a container the JSON spelling stays: true alone gives True, but [true] gives
            // [true].
            return v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

bool depth_within(const Json& value, std::size_t max_depth) {
    std::vector<std::pair<const Json*, std::size_t>> open{{&value, 0}};
    while (!open.empty()) {
        const auto [v, depth] = open.back();
        open.pop_back();
        if (!v->is_structured()) continue;
        // The stored depth counts the enclosing containers. With a limit of 1, [1] passes, while
        // the inner array of [[1]] would be level 2 and fails. A plain scalar passes even with a
        // limit of 0.
        if (depth + 1 > max_depth) return false;
        for (const auto& child : *v) open.emplace_back(&child, depth + 1);
    }
    return true;
}

}  // namespace orvane::status
