#pragma once
// Small text helpers the catalogue relies on.
#include <optional>
#include <string>
#include <string_view>

namespace orvane::text::detail {

// Decodes one code point at `i` (advancing it); an invalid byte decodes to itself as a value above
// 0x10FFFF so that no class test matches it.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Unicode white space: general category Zs, or bidirectional class WS, B or S.
bool is_space(char32_t c);

// `s` without white space at either end.
std::string_view strip(std::string_view s);

// The quoted form of a text in messages: 'text' (or "text" when it holds a ' and no "), with
// backslashes, the quote, \t \n \r and unprintable characters escaped.
std::string quoted(std::string_view s);

// Shortest round-trip text of a real number: "1.0", "0.1", "1e+16", "1e-05", "inf", "nan".
std::string real_text(double d);

// A real number from text: white space around, sign, digits with single underscores, inf/nan.
std::optional<double> parse_real(std::string_view s);

// Whether `s` is valid UTF-8 (no surrogates, no overlong forms); on failure `bad_at` is the offset.
bool valid_utf8(std::string_view s, std::size_t* bad_at = nullptr);

// CRLF pairs and lone CRs become LF.
std::string fold_newlines(std::string_view s);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace orvane::text::detail
