// The Windows test build has no ICU and leaves out the modules that read the catalogue folder and the
// answers; the command builders under test reach them only for texts these tests never look at.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/process/quiet.hpp"
#include "orvane/text/detail/store.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::text::detail {
std::shared_ptr<const Snapshot> ensured() {
    auto s = std::make_shared<Snapshot>();
    s->texts = std::make_shared<const Texts>();
    return s;
}
void missing(const std::string&) {}
}  // namespace orvane::text::detail

namespace orvane::text_forms {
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
std::string decode_utf8(std::string_view bytes) { return std::string(bytes); }
std::string with_crlf(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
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

namespace orvane::install {
std::filesystem::path default_install_dir(platform::Platform, const EnvLookup&) { return "C:\\Program Files\\Orvane"; }
}  // namespace orvane::install

namespace orvane::process {
TimeoutExpired::TimeoutExpired(std::vector<std::string> cmd, std::chrono::milliseconds timeout, std::string out,
                               std::string err)
    : std::runtime_error("timed out"),
      cmd_(std::move(cmd)),
      timeout_(timeout),
      out_(std::move(out)),
      err_(std::move(err)) {}
}  // namespace orvane::process
