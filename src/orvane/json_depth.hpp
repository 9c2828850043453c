#pragma once
// JSON read from files and peers others can write: a document nested thousands of levels deep is
// refused before any parser or recursive walk sees it, and only a whole document counts.
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::json_depth {

inline constexpr std::size_t MAX_DEPTH = 64;

// Whether no array or object in `text` lies deeper than `max_depth` levels. Brackets inside strings do
// not count; malformed text passes (the parser refuses it).
bool within(std::string_view text, std::size_t max_depth = MAX_DEPTH) noexcept;

// Whether `bytes` may go to the parser as one document: strict UTF-8 without a NUL byte (the parser
// takes one for the end of its input, so whatever follows would go unread), nested no deeper than
// `max_depth`. A byte-order mark is the caller's to judge.
bool readable(std::string_view bytes, std::size_t max_depth = MAX_DEPTH);

// readable(), and no byte-order mark either (the parser would skip one silently).
bool parsable(std::string_view bytes, std::size_t max_depth = MAX_DEPTH);

// The document that `bytes` hold whole: anything but blanks after the value, or any fault above, gives
// none.
template <class Json = nlohmann::json>
std::optional<Json> parse_whole(std::string_view bytes, std::size_t max_depth = MAX_DEPTH) {
    if (!readable(bytes, max_depth)) return std::nullopt;
    Json doc = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

}  // namespace orvane::json_depth
