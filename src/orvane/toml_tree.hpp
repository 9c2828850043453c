#pragma once
// An ordered TOML value tree: parsed documents keep the order in which the file gives its keys, so that
// merges and "first faulty key" reports follow the file, not the library's key order.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <unordered_map>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane {

class TomlValue;

struct TomlDate {
    int year = 0;
    int month = 0;
    int day = 0;
    bool operator==(const TomlDate&) const = default;
};

struct TomlTime {
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0;
    bool operator==(const TomlTime&) const = default;
};

// Any of the four TOML date/time kinds: local date, local time, local date-time, offset date-time.
struct TomlDateTime {
    std::optional<TomlDate> date;
    std::optional<TomlTime> time;
    std::optional<int> offset_minutes;  // present only for an offset date-time
    bool operator==(const TomlDateTime&) const = default;
};

using TomlArray = std::vector<TomlValue>;

// A table: entries in document (or insertion) order, keys unique.
class TomlTable {
public:
    using Entry = std::pair<std::string, TomlValue>;
    using const_iterator = std::vector<Entry>::const_iterator;

    TomlTable() = default;
    TomlTable(std::initializer_list<Entry> entries);

    // Defined below TomlValue: the entries need the complete type.
    bool empty() const noexcept;
    std::size_t size() const noexcept;
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    const std::vector<Entry>& entries() const noexcept;

    bool contains(std::string_view key) const;
    // The value under key, or null when absent.
    const TomlValue* find(std::string_view key) const;
    TomlValue* find(std::string_view key);
    // The value under key; throws orvane::KeyError naming the key when absent.
    const TomlValue& at(std::string_view key) const;
    // Replaces the value in place (keeping its position) or appends a new entry at the end.
    void set(std::string key, TomlValue value);
    bool erase(std::string_view key);

    bool operator==(const TomlTable& other) const;

private:
    // Hashes a key as text, so lookups by string_view need no copy.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    std::vector<Entry> entries_;
    // Position of each key in entries_: lookups and replacements stay constant-time in large files.
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

enum class TomlKind { text, integer, real, flag, datetime, array, table };

class TomlValue {
public:
    using Storage = std::variant<std::string, std::int64_t, double, bool, TomlDateTime, TomlArray, TomlTable>;

    TomlValue(std::string v) : v_(std::move(v)) {}
    TomlValue(std::string_view v) : v_(std::string(v)) {}
    TomlValue(const char* v) : v_(std::string(v)) {}
    template <std::integral T>
    requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>) TomlValue(T v) : v_(static_cast<std::int64_t>(v)) {}
    TomlValue(double v) : v_(v) {}
    TomlValue(bool v) : v_(v) {}
    TomlValue(TomlDateTime v) : v_(std::move(v)) {}
    TomlValue(TomlArray v) : v_(std::move(v)) {}
    TomlValue(TomlTable v) : v_(std::move(v)) {}

    TomlKind kind() const noexcept { return static_cast<TomlKind>(v_.index()); }
    bool is_text() const noexcept { return kind() == TomlKind::text; }
    bool is_integer() const noexcept { return kind() == TomlKind::integer; }
    bool is_real() const noexcept { return kind() == TomlKind::real; }
    bool is_flag() const noexcept { return kind() == TomlKind::flag; }
    bool is_datetime() const noexcept { return kind() == TomlKind::datetime; }
    bool is_array() const noexcept { return kind() == TomlKind::array; }
    bool is_table() const noexcept { return kind() == TomlKind::table; }

    // Typed access; the wrong kind throws orvane::TypeError.
    const std::string& as_text() const;
    std::int64_t as_integer() const;
    double as_real() const;
    bool as_flag() const;
    const TomlDateTime& as_datetime() const;
    const TomlArray& as_array() const;
    const TomlTable& as_table() const;

    // Typed access that answers null for another kind.
    const std::string* if_text() const noexcept { return std::get_if<std::string>(&v_); }
    const std::int64_t* if_integer() const noexcept { return std::get_if<std::int64_t>(&v_); }
    const double* if_real() const noexcept { return std::get_if<double>(&v_); }
    const bool* if_flag() const noexcept { return std::get_if<bool>(&v_); }
    const TomlDateTime* if_datetime() const noexcept { return std::get_if<TomlDateTime>(&v_); }
    const TomlArray* if_array() const noexcept { return std::get_if<TomlArray>(&v_); }
    const TomlTable* if_table() const noexcept { return std::get_if<TomlTable>(&v_); }

    const Storage& storage() const noexcept { return v_; }

    // Same kind and equal content (a real NaN is never equal; 1 and 1.0 differ).
    bool operator==(const TomlValue& other) const;

private:
    Storage v_;
};

inline bool TomlTable::empty() const noexcept { return entries_.empty(); }
inline std::size_t TomlTable::size() const noexcept { return entries_.size(); }
inline TomlTable::const_iterator TomlTable::begin() const noexcept { return entries_.begin(); }
inline TomlTable::const_iterator TomlTable::end() const noexcept { return entries_.end(); }
inline const std::vector<TomlTable::Entry>& TomlTable::entries() const noexcept { return entries_; }

// Name of a kind for messages: "text", "integer", "real", "flag", "date/time", "array", "table".
std::string_view toml_kind_name(TomlKind kind);

// How deep keys, tables and values may nest in a document we read: far beyond any real file, well short
// of what the reader's recursion survives.
inline constexpr std::size_t TOML_MAX_DEPTH = 128;

// The line at which the tree the document builds first nests deeper than `max_depth` levels, summed
// across lines: the current table's header parts (one more under [[ ]]), a key's parts on top of them,
// one level for the elements of each array and an inline table's key parts on top of its own level;
// none when it never does.
std::optional<std::size_t> toml_too_deep(std::string_view text, std::size_t max_depth = TOML_MAX_DEPTH) noexcept;

// Parses a TOML document. Text that is not UTF-8 throws orvane::DecodeError; a syntax error throws
// orvane::ParseError whose message holds the reader's description and the line and column (a document
// nested deeper than TOML_MAX_DEPTH is one).
// CR LF and lone CR line ends are read as line feeds first.
TomlTable parse_toml(std::string_view text);

// Reads a file whole (operating-system errors as std::filesystem::filesystem_error) and parses it.
TomlTable parse_toml_file(const std::filesystem::path& path);

// Reads a file whole as UTF-8 text with CR LF and CR turned into LF. Not-UTF-8 throws orvane::DecodeError.
// Only a regular file of at most file_read::RECORD_LIMIT bytes is read (opened non-blocking; a link at the
// name is followed only when `follow_links`); anything else throws std::filesystem::filesystem_error.
std::string read_text_file(const std::filesystem::path& path, bool follow_links = true);

// Text form of a value where a text is expected: text as it is, integers in decimal, flags "True"/"False",
// reals in their shortest round-trip form ("2.0", "1e+16", "inf", "nan"), dates/times in ISO form,
// arrays and tables in their debug form.
std::string toml_text_form(const TomlValue& value);

// Debug form for messages: texts quoted ('a'), flags True/False, arrays [..], tables {'k': v}.
std::string toml_debug_form(const TomlValue& value);

// The most bytes of a value that a refusal quotes.
inline constexpr std::size_t TOML_QUOTE_LIMIT = 100;

// The debug form cut to at most `max_bytes` bytes (never inside a character) and marked "..." when cut:
// a refusal names the value it got without printing a whole planted table.
std::string toml_short_form(const TomlValue& value, std::size_t max_bytes = TOML_QUOTE_LIMIT);

}  // namespace orvane
