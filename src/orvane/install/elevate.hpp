#pragma once
// Privilege elevation as the installer entry needs it: the hidden re-run marker, the administrator check,
// the command that starts this installer again, and the elevated re-run.
//
// This build offers no automatic route: an unelevated run gets the command to run by hand.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/errors.hpp"
#include "orvane/platform/platform.hpp"

namespace orvane::install::elevate {

inline constexpr const char* MARKER_ARG = "--elevated-reexec";
inline constexpr const char* MARKER_ENV = "ORVANE_INSTALLER_ELEVATED";
inline constexpr const char* INVOKER_UID_ENV = "ORVANE_INSTALLER_UID";

// The environment variables the elevated re-run may receive, in order.
const std::vector<std::string>& PASS_ENV();

// A new list without any element equal to MARKER_ARG.
std::vector<std::string> strip_marker(const std::vector<std::string>& args);

// Windows: whether the user is an administrator (false where that cannot be asked); elsewhere euid == 0.
bool is_elevated(platform::Platform platform = {}, const std::function<unsigned()>& geteuid = {});

// The command prefix that starts this installer again: the real path of the running program.
std::vector<std::string> default_program();

// POSIX shell quoting of one word, and of a command line.
std::string shell_quote(std::string_view word);
std::string shell_join(const std::vector<std::string>& words);

// NoElevationRoute made from the command to run by hand, with its catalogue texts.
NoElevationRoute no_route(const std::string& command);

// Substitutes for the process's own state; empty members mean the real facility.
struct ReexecDeps {
    std::optional<bool> elevated;                                   // absent: is_elevated()
    std::function<std::optional<std::string>(const char*)> getenv;  // absent: the process environment
    std::optional<std::string> cwd;                                 // absent: the current folder
};

// Re-runs the installer elevated and gives the re-run's exit code; 0 without running anything when already
// elevated. Raises ElevationError for an argument holding a line break or NUL and for a marked re-run that
// is still not elevated, and NoElevationRoute (with "sudo" and the quoted command) when no route exists.
int reexec_elevated(const std::vector<std::string>& args, const ReexecDeps& deps = {});

}  // namespace orvane::install::elevate
