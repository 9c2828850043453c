// The Windows test build has no ICU. The registry walk under test converts only the values the test
// writes (ASCII texts and numbers), so these few text functions stand in for the real ones there.
#include <stdexcept>
#include <string>
#include <string_view>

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

std::string decode_utf8_replace(std::string_view bytes) { return std::string(bytes); }

long long to_int(std::string_view s) {
    const std::string t = strip(s);
    std::size_t used = 0;
    const long long v = std::stoll(t, &used, 10);
    if (used != t.size()) throw std::invalid_argument("not a number: " + t);
    return v;
}

}  // namespace orvane::text_forms
