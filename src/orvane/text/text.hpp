#pragma once
// Text lookup by dotted key: every user-facing text of the system comes from `t`.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::text {

// A named field value: text, integer, real, flag. Paths become their path text, errors their message.
class FieldValue {
public:
    using Storage = std::variant<std::string, long long, double, bool>;

    FieldValue(std::string s) : v_(std::move(s)) {}
    FieldValue(std::string_view s) : v_(std::string(s)) {}
    FieldValue(const char* s) : v_(std::string(s)) {}
    FieldValue(const std::filesystem::path& p) : v_(p.string()) {}
    FieldValue(const std::exception& e) : v_(std::string(e.what())) {}
    FieldValue(bool b) : v_(b) {}
    FieldValue(double d) : v_(d) {}
    FieldValue(float d) : v_(static_cast<double>(d)) {}
    template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                               !std::is_same_v<I, char>, int> = 0>
    FieldValue(I i) : v_(static_cast<long long>(i)) {}

    const Storage& value() const noexcept { return v_; }

private:
    Storage v_;
};

// Named field values in the order given; a name given twice uses its last value.
using Fields = std::vector<std::pair<std::string, FieldValue>>;

// The text of `key` with its placeholders filled; the key itself when no text exists.
std::string t(std::string_view key, const Fields& fields = {});

// The same, with every inserted value HTML-escaped (the catalogue's own markup is kept).
std::string t_html(std::string_view key, const Fields& fields = {});

}  // namespace orvane::text

namespace orvane {
using text::t;
using text::t_html;
}  // namespace orvane
