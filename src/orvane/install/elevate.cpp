/*
 * Decides whether the installer already runs as root and, if not, refuses with a sudo command the
 * user can run by hand. reexec_elevated drives the rest: it checks the arguments, asks
 * is_elevated, looks for the marker of an earlier attempt, then joins default_program and the
 * arguments into one quoted line. It starts no process itself, so it either returns 0 or throws.
 */
#include "orvane/install/elevate.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::elevate {
namespace fs = std::filesystem;

const std::vector<std::string>& PASS_ENV() {
    // Built on the first call and kept until exit, so callers may hold on to the returned
    // reference.
    static const std::vector<std::string> names{"DISPLAY",
                                                "WAYLAND_DISPLAY",
                                                "XAUTHORITY",
                                                "XDG_RUNTIME_DIR",
                                                "XDG_SESSION_TYPE",
                                                "LANG",
                                                "LC_ALL",
                                                "LC_MESSAGES",
                                                "TERM",
                                                "XDG_CURRENT_DESKTOP",
                                                "DBUS_SESSION_BUS_ADDRESS",
                                                "ORVANE_INSTALLER_THEME"};
    return names;
}

// Drops every occurrence of the marker and keeps the other arguments in their order.
std::vector<std::string> strip_marker(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    std::copy_if(args.begin(), args.end(), std::back_inserter(out),
                 [](const std::string& a) { return a != MARKER_ARG; });
    return out;
}

bool is_elevated(platform::Platform platform, const std::function<unsigned()>& geteuid) {
    if (platform.is_windows()) return false;  // no administrator query is reachable from this build
    // The effective id counts, not the real one, so a program started through sudo passes. A
    // supplied geteuid replaces the system call.
    unsigned euid = geteuid ? geteuid() : static_cast<unsigned>(::geteuid());
    return euid == 0;
}

std::vector<std::string> default_program() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) exe = fs::current_path() / "orvane-installer";
    return {fs::weakly_canonical(exe, ec).string()};
}

std::string shell_quote(std::string_view word) { return platform::shell_word(word); }

std::string shell_join(const std::vector<std::string>& words) { return platform::shell_join(words); }

NoElevationRoute no_route(const std::string& command) {
    return NoElevationRoute(command, t("installer.elevate.friendly", {{"command", command}}),
                            t("installer.elevate.no_route", {{"command", command}}));
}

int reexec_elevated(const std::vector<std::string>& args, const ReexecDeps& deps) {
    // Bad input fails even in an elevated run; the argument itself is not shown.
    for (const auto& a : args)
        if (a.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
            throw ElevationError(t("installer.elevate.argument_bad_character"));
    // This comes before the marker check: an elevated run that still carries the marker must pass,
    // not be refused.
    if (deps.elevated ? *deps.elevated : is_elevated()) return 0;
    // A re-run that is still not elevated never asks again.
    std::optional<std::string> marked;
    if (deps.getenv) {
        marked = deps.getenv(MARKER_ENV);
    } else if (const char* v = std::getenv(MARKER_ENV)) {
        marked = std::string(v);
    }
    // Either sign is enough, the argument or the variable; a variable that is set but empty counts
    // as absent.
    if (std::find(args.begin(), args.end(), MARKER_ARG) != args.end() || (marked && !marked->empty()))
        throw ElevationError(t("installer.elevate.still_not_admin"));
    auto vetted = strip_marker(args);
    // File values are made absolute, since the command may be run from another folder.
    std::error_code ec;
    fs::path cwd = deps.cwd ? fs::path(*deps.cwd) : fs::current_path(ec);
    // True when the previous argument was a bare --answers or --log, so this one is its value,
    // even if it looks like an option.
    bool awaiting = false;
    for (auto& a : vetted) {
        if (awaiting) {
            if (!a.empty() && a.front() != '/') a = (cwd / a).string();
            awaiting = false;
            continue;
        }
        if (a == "--answers" || a == "--log") {
            awaiting = true;
            continue;
        }
        // The joined form: in /home/x, "--log=run.txt" becomes "--log=/home/x/run.txt", while an
        // empty or absolute value stays as it is.
        for (std::string opt : {"--answers=", "--log="}) {
            if (a.rfind(opt, 0) == 0 && a.size() > opt.size() && a[opt.size()] != '/')
                a = opt + (cwd / a.substr(opt.size())).string();
        }
    }
    std::vector<std::string> words{"sudo"};
    for (const auto& p : default_program()) words.push_back(p);
    words.insert(words.end(), vetted.begin(), vetted.end());
    // The normal end of a run without root rights. Quoting each word keeps a path with spaces as
    // one argument when the line is pasted into a shell.
    throw no_route(shell_join(words));
}

}  // namespace orvane::install::elevate
