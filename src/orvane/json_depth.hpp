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

}  // namespace orvane::json_depth
