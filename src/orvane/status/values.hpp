#pragma once
// The five status values of a status document and the exit code each maps to, plus the small JSON
// readings every status module shares (truth of a value, its number and text forms).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvane/json_depth.hpp"

namespace orvane::status {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view STATUS_OK = "ok";
inline constexpr std::string_view STATUS_WARNING = "warning";
inline constexpr std::string_view STATUS_ERROR = "error";
inline constexpr std::string_view STATUS_PAUSED = "paused";
inline constexpr std::string_view STATUS_STOPPED = "stopped";

inline constexpr std::array<std::pair<std::string_view, int>, 5> EXIT_CODES = {{
    {STATUS_OK, 0},
    {STATUS_WARNING, 1},
    {STATUS_ERROR, 2},
    {STATUS_PAUSED, 3},
    {STATUS_STOPPED, 3},
}};

// The exit code of a status document: that of its "status" when it is one of the five values (compared
// exactly), else 2.
int exit_code(const Json& doc);

// Truth of a JSON value: null, false, 0, "", [] and {} are false, everything else true.
bool truth(const Json& value);
// Truth of a member; an absent member (or a document that is no object) is false.
bool member_truth(const Json& doc, std::string_view key);
// The member, or null when absent (or when the document is no object).
const Json& member(const Json& doc, std::string_view key);

// A value read as an integer: integers as they are, reals truncated, flags 0/1, decimal text; nothing
// for anything else (null, other text, containers, out of range).
std::optional<std::int64_t> to_integer(const Json& value);
// The same, throwing ValueError/TypeError naming the value when it cannot be read.
std::int64_t require_integer(const Json& value);
// A value read as a real number: numbers, flags, numeric text; ValueError/TypeError otherwise.
double require_number(const Json& value);
// A value written as text: text unchanged, numbers in their usual form, flags True/False, null None,
// containers as compact JSON.
std::string text_of(const Json& value);

// Whether no array or object in `value` lies deeper than `max_depth` levels (json_depth's limit by
// default). Walks without recursion, so a value handed over by a collaborator is checked before
// anything copies, compares or writes it recursively.
bool depth_within(const Json& value, std::size_t max_depth = json_depth::MAX_DEPTH);

}  // namespace orvane::status
