#pragma once
// Text lookup by dotted key: every user-facing text of the system comes from `t`.
//
// The catalogue is one process-wide store, loaded from the catalogue files on the first lookup and
// reloaded by `refresh` when the files change. Lookups never take the store's lock.
#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvane/errors.hpp"

namespace orvane::text {

using orvane::CatalogError;
using orvane::MissingText;

// The entry kinds a catalogue line may name, in the order error messages list them.
inline constexpr std::array<std::string_view, 13> KINDS = {"button",  "menu",        "tab",     "header", "label",
                                                           "option",  "placeholder", "tooltip", "aria",   "body",
                                                           "message", "status",      "part"};

// While this environment variable is present (any value, empty included), a missing key, field or
// plural count raises MissingText instead of being logged once per load. Read afresh at every report.
inline constexpr const char* STRICT_VARIABLE = "ORVANE_TEXT_STRICT";

// The language of the catalogue files that are loaded.
inline constexpr std::string_view SOURCE_LANG = "en";

// Text that is ready HTML: page templates insert it without escaping it again.
class Markup {
public:
    explicit Markup(std::string html) : html_(std::move(html)) {}
    const std::string& str() const noexcept { return html_; }
    operator const std::string&() const noexcept { return html_; }
    operator std::string_view() const noexcept { return html_; }
    friend bool operator==(const Markup& a, std::string_view b) { return a.html_ == b; }
    friend std::ostream& operator<<(std::ostream& os, const Markup& m) { return os << m.html_; }

private:
    std::string html_;
};

// A named field value: text, integer, real, flag. Paths become their path text, errors their message,
// markup its HTML text (which `t_html` escapes like any other value).
class FieldValue {
public:
    using Storage = std::variant<std::string, long long, unsigned long long, double, bool>;

    FieldValue(std::string s) : v_(std::move(s)) {}
    FieldValue(std::string_view s) : v_(std::string(s)) {}
    FieldValue(const char* s) : v_(std::string(s)) {}
    // The path's UTF-8 text (on Windows its UTF-16 converted).
    FieldValue(const std::filesystem::path& p) {
        const std::u8string s = p.u8string();
        v_ = std::string(s.begin(), s.end());
    }
    FieldValue(const std::exception& e) : v_(std::string(e.what())) {}
    FieldValue(const Markup& m) : v_(m.str()) {}
    FieldValue(bool b) : v_(b) {}
    FieldValue(double d) : v_(d) {}
    FieldValue(float d) : v_(static_cast<double>(d)) {}
    // Unsigned values keep their own type, so sizes past the signed range are not written negative.
    template <typename I,
              std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int> = 0>
    FieldValue(I i) {
        if constexpr (std::is_signed_v<I>)
            v_ = static_cast<long long>(i);
        else
            v_ = static_cast<unsigned long long>(i);
    }

    const Storage& value() const noexcept { return v_; }

    // The text a placeholder is replaced by: text unchanged, integers in decimal, reals in their
    // shortest round-trip form ("1.0", "1e+16"), flags as True/False.
    std::string text() const;

private:
    Storage v_;
};

// Named field values in the order given; a name given twice uses its last value.
using Fields = std::vector<std::pair<std::string, FieldValue>>;

// One catalogue entry.
struct Entry {
    std::string key;    // full dotted key
    std::string kind;   // one of KINDS
    std::string value;  // the text
    std::string file;   // path of the file that defined it, as given to the parser
    int line = 0;       // 1-based line of the entry (the opening line of a block value)
    std::string note;   // the comment lines above it, joined with line feeds

    friend bool operator==(const Entry&, const Entry&) = default;
};

// The text of `key` with its placeholders filled; the key itself when no text exists.
std::string t(std::string_view key, const Fields& fields = {});

// The same, with every inserted value HTML-escaped (the catalogue's own markup is kept).
Markup t_html(std::string_view key, const Fields& fields = {});

// "one" or "other" for a count (a number, or a text that reads as one).
std::string plural_form(const FieldValue& count, std::string_view lang = SOURCE_LANG);

// Fills "{name}" placeholders ("{{" and "}}" give literal braces). `key` is used only in reports of
// missing fields; `escape`, when given, is applied to every inserted value.
using Escape = std::function<std::string(std::string_view)>;
std::string fill(std::string_view tmpl, const Fields& fields, std::string_view key = "", const Escape& escape = {});

// A copy of the loaded catalogue's entries (loading it first when nothing is loaded).
std::map<std::string, Entry> entries();

// One catalogue file's state: path, modification time in nanoseconds, size in bytes.
struct FileStamp {
    std::string path;
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
using Signature = std::vector<FileStamp>;

// Reloads when the catalogue files changed; a failing load is logged, not raised. Returns the
// signature of the texts in use (empty while nothing is loaded).
Signature refresh();

// The browser texts ("app" and "plugin" surfaces) as one JSON document safe inside a <script> element.
std::string app_catalog_json();

// Which plug-in folder's catalogue files to read: none (the start state), the configured plug-in
// folder, or a given folder. Setting it makes the next lookup load afresh.
struct ConfiguredPlugins {
    friend bool operator==(ConfiguredPlugins, ConfiguredPlugins) { return true; }
};
inline constexpr ConfiguredPlugins DEFAULT_PLUGINS{};
using PluginsSetting = std::variant<std::monostate, ConfiguredPlugins, std::filesystem::path>;
void set_plugins_dir(PluginsSetting setting);

}  // namespace orvane::text

namespace orvane {
using text::t;
using text::t_html;
}  // namespace orvane
