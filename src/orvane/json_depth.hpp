#pragma once
// A nesting limit for JSON records read from files others can write: a document nested thousands of
// levels deep is refused before any parser or recursive walk sees it.
#include <cstddef>
#include <string_view>

namespace orvane::json_depth {

inline constexpr std::size_t MAX_DEPTH = 64;

// Whether no array or object in `text` lies deeper than `max_depth` levels. Brackets inside strings do
// not count; malformed text passes (the parser refuses it).
bool within(std::string_view text, std::size_t max_depth = MAX_DEPTH) noexcept;

// Whether bytes read from a file others can write may go to the JSON parser: strict UTF-8 without a
// byte-order mark (the parser would skip one silently), nested no deeper than `max_depth`.
bool parsable(std::string_view bytes, std::size_t max_depth = MAX_DEPTH);

}  // namespace orvane::json_depth
