/*
 * Screens raw JSON text with one pass and a counter instead of recursion, so deep nesting costs no
 * stack here. The byte checks of readable run before within.
 */
#include "orvane/json_depth.hpp"

#include "orvane/text_forms.hpp"

namespace orvane::json_depth {

bool within(std::string_view text, std::size_t max_depth) noexcept {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash covers exactly one following character, so after an escaped backslash a
            // quote still ends the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                // With max_depth 2, "[[]]" passes and "[[[" stops at the third bracket.
                if (++depth > max_depth) return false;
                break;
            case ']':
            case '}':
                // Stray closers are ignored at zero, where the unsigned counter would wrap.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

bool readable(std::string_view bytes, std::size_t max_depth) {
    return bytes.find('\0') == std::string_view::npos && text_forms::is_valid_utf8(bytes) && within(bytes, max_depth);
}

bool parsable(std::string_view bytes, std::size_t max_depth) {
    return !bytes.starts_with("\xEF\xBB\xBF") && readable(bytes, max_depth);
}

}  // namespace orvane::json_depth
