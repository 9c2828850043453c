// The Windows test build has no ICU: plain forms of the text functions that the modules under test reach.
// The tests give them only ASCII texts and numbers, where these forms and the real ones agree.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/text_forms.hpp"

namespace orvane::text_forms {

namespace {
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string strip(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::string casefold(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lower(std::string_view s) { return casefold(s); }

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n') continue;
        out.emplace_back(s.substr(start, (keepends ? i + 1 : i) - start));
        start = i + 1;
    }
    if (start < s.size()) out.emplace_back(s.substr(start));
    return out;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

bool is_valid_utf8(std::string_view) { return true; }

std::string decode_utf8(std::string_view bytes) { return std::string(bytes); }

std::string decode_utf8_replace(std::string_view bytes) { return std::string(bytes); }

std::string with_crlf(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

long long to_int(std::string_view s) {
    const std::string t = strip(s);
    std::size_t used = 0;
    const long long v = std::stoll(t, &used, 10);
    if (used != t.size()) throw std::invalid_argument("not a number: " + t);
    return v;
}

std::string real_text(double v) { return std::to_string(v); }

std::optional<double> parse_real(std::string_view s) {
    try {
        return std::stod(std::string(s));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace orvane::text_forms
