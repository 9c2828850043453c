#include "orvane/install/elevate/windows.hpp"

#include "orvane/errors.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::elevate {

std::string windows_command_line(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        const std::string& a = args[i];
        const bool quote = a.empty() || a.find_first_of(" \t") != std::string::npos;
        if (quote) out += '"';
        std::size_t backslashes = 0;
        for (char c : a) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                out.append(backslashes * 2 + 1, '\\');
            } else {
                out.append(backslashes, '\\');
            }
            backslashes = 0;
            out += c;
        }
        out.append(quote ? backslashes * 2 : backslashes, '\\');
        if (quote) out += '"';
    }
    return out;
}

namespace detail {

std::uint32_t shell_execute_runas(const std::string&, const std::string&) {
    throw ElevationError(t("installer.elevate.start_failed", {{"error", 50}}));  // ERROR_NOT_SUPPORTED
}

}  // namespace detail

}  // namespace orvane::install::elevate
