#pragma once
// Text is UTF-8 everywhere inside the program; these are the edges where it meets the system's own forms.
// On Windows a path made from a plain std::string, std::getenv and _environ all use the ANSI code page,
// so paths and variables pass through here instead: paths from and to u8string, the environment through
// GetEnvironmentVariableW and GetEnvironmentStringsW. Elsewhere they are the plain calls.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

// The path that UTF-8 text names.
std::filesystem::path utf8_path(std::string_view text);

// A path's text as UTF-8.
std::string utf8_text(const std::filesystem::path& path);

#if defined(_WIN32)
// The arguments of a wide entry (wmain), without the program's own name, as UTF-8 text.
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv);
#endif

// One variable of the process environment as UTF-8 text; none when it is not set.
std::optional<std::string> environment_variable(const std::string& name);

// Sets one variable of the process environment to UTF-8 text (on Windows through the wide call, which
// the system's block and the C run-time's tables both take).
void set_environment_variable(const std::string& name, const std::string& value);

// The whole process environment as UTF-8 text, name to value (on Windows with the per-drive current
// folders' "=C:" entries).
std::map<std::string, std::string> process_environment();

}  // namespace orvane::platform
