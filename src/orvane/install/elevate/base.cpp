#include "orvane/install/elevate/base.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "orvane/install/onefile.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/platform.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/platform/running_program.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/winapi.hpp"
#include "orvane/posix/errors.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::elevate {
namespace fs = std::filesystem;

NoElevationRoute no_route(const std::string& command, std::optional<std::string_view> platform) {
    const bool windows = platform_or_running(platform) == "win32";
    return NoElevationRoute(
        command,
        t(windows ? "installer.elevate.friendly_windows" : "installer.elevate.friendly", {{"command", command}}),
        t(windows ? "installer.elevate.no_route_windows" : "installer.elevate.no_route", {{"command", command}}));
}

std::string still_not_admin(std::optional<std::string_view> platform) {
    return t(platform_or_running(platform) == "win32" ? "installer.elevate.still_not_admin_windows"
                                                      : "installer.elevate.still_not_admin");
}

std::string printable(std::string_view value) { return text_forms::quoted(value); }

std::string shell_quote(std::string_view word) { return platform::shell_word(word); }

std::string shell_join(const std::vector<std::string>& words) { return platform::shell_join(words); }

std::string_view platform_or_running(std::optional<std::string_view> platform) {
    return platform::Platform(platform).name();
}

bool is_elevated(std::optional<std::string_view> platform, const std::function<uid_t()>& geteuid) {
    if (platform_or_running(platform) == "win32") {
        // IsUserAnAdmin through the platform layer; where it cannot be asked the answer is "no".
        try {
            return platform::system_winapi()->is_user_an_admin();
        } catch (const std::exception&) {
            return false;
        }
    }
#if defined(_WIN32)
    // Asked for another system on Windows: only the injected answer can tell.
    return geteuid && geteuid() == 0;
#else
    return (geteuid ? geteuid() : ::geteuid()) == 0;
#endif
}

std::vector<std::string> default_program(const std::function<std::optional<fs::path>()>& running) {
    // The running program as the kernel knows it: also right when the installer was started by a bare
    // name found on the search path, where the first argument is no path at all. Started from the
    // single-file release, that file starts again, not the copy it unpacked.
    if (auto single = onefile::program()) return {platform::utf8_text(*single)};
    std::error_code ec;
    fs::path exe = (running ? running() : platform::running_program()).value_or(fs::path());
    // No guess in the current folder: whatever stands there would be started with administrator rights.
    if (exe.empty()) return {};
    fs::path real = fs::weakly_canonical(exe, ec);
    return {platform::utf8_text(ec ? exe : real)};
}

namespace detail {

HeldProgram::HeldProgram(int fd, pid_t pid) {
#if defined(_WIN32)
    (void)fd;
    (void)pid;
#else
    struct stat st {};
    if (fd < 0) return;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    path_ = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
#endif
}

HeldProgram::~HeldProgram() {
#if !defined(_WIN32)
    if (fd_ >= 0) ::close(fd_);
#endif
}

}  // namespace detail

std::vector<std::string> reexec_program(std::optional<std::string_view> platform) {
#if defined(__linux__)
    if (platform::Platform(platform).is_linux()) {
        // Held for the whole run: the elevated run is waited for, and root starts the file through this
        // process's descriptor table. Never by the path, which the owner of its folder can change at any
        // time (during a password prompt above all).
        static const detail::HeldProgram held(
            onefile::program() ? onefile::reopen_program().release() : ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC),
            ::getpid());
        if (held.path().empty()) return {};
        return {held.path()};
    }
#else
    (void)platform;
#endif
    return default_program();
}

namespace {

// The arguments end with INVOKER_ARG, a value and the marker.
bool ends_with_handed_down(const std::vector<std::string>& args) {
    const std::size_t n = args.size();
    return n >= 3 && args[n - 1] == MARKER_ARG && args[n - 3] == INVOKER_ARG;
}

}  // namespace

std::vector<std::string> strip_marker(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    const std::size_t keep = ends_with_handed_down(args) ? args.size() - 3 : args.size();
    std::copy_if(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(keep), std::back_inserter(out),
                 [](const std::string& a) { return a != MARKER_ARG; });
    return out;
}

bool is_account_name(std::string_view name) {
    if (name.empty() || name.size() > 256 || name.front() == '-') return false;
    return std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::optional<std::string> handed_down_user(const std::vector<std::string>& args) {
    if (!ends_with_handed_down(args)) return std::nullopt;
    const std::string& name = args[args.size() - 2];
    if (!is_account_name(name)) return std::nullopt;
    return name;
}

namespace detail {

FileStatus system_stat(const std::string& path) {
#if defined(_WIN32)
    // The tools are POSIX programs: none stands in those folders on Windows (and a narrow name would be
    // read in the code page there).
    posix::throw_errno(ENOENT, path);
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) posix::throw_errno(errno, path);
    return FileStatus{st.st_mode, static_cast<uid_t>(st.st_uid), static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino)};
#endif
}

std::optional<std::string> trusted_tool(std::string_view name, const StatFn& stat_fn) {
    for (std::string_view dir : TOOL_DIRS) {
        std::string path = std::string(dir) + "/" + std::string(name);
        FileStatus st;
        try {
            st = stat_fn ? stat_fn(path) : system_stat(path);
        } catch (const std::system_error&) {
            continue;
        }
        if (!S_ISREG(st.mode)) throw ElevationError(t("installer.elevate.tool_not_file", {{"path", path}}));
        if (st.uid != 0 || (st.mode & 022) != 0)
            throw ElevationError(t("installer.elevate.tool_not_trusted", {{"path", path}}));
        return path;
    }
    return std::nullopt;
}

bool climbs_out(std::string_view name, std::string_view value) {
    // An X authority file or a Wayland socket is found by this path in the elevated run: ".." could
    // point it at a file of someone else's choosing.
    return (name == "XAUTHORITY" || name == "WAYLAND_DISPLAY") && value.find("..") != std::string_view::npos;
}

bool names_a_file(std::string_view name, std::string_view value) {
    const bool locale_or_terminal =
        name == "LANG" || name == "LANGUAGE" || name == "TERM" || name.substr(0, 3) == "LC_";
    return locale_or_terminal && (value.find('/') != std::string_view::npos || value == "..");
}

EnvMap vetted_env(const EnvMap& env) {
    EnvMap out;
    for (std::string_view name : PASS_ENV) {
        auto it = env.find(std::string(name));
        if (it == env.end()) continue;
        const std::string& v = it->second;
        if (v.empty() || v.find('\n') != std::string::npos || v.find('\0') != std::string::npos) continue;
        if (name == THEME_ENV && std::find(THEMES.begin(), THEMES.end(), v) == THEMES.end()) continue;
        if (climbs_out(name, v) || names_a_file(name, v)) continue;
        out.emplace(name, v);
    }
    return out;
}

bool stdin_isatty() { return ::isatty(STDIN_FILENO) == 1; }

EnvMap process_env() {
    EnvMap out = platform::process_environment();
    // Windows' per-drive current folders ("=C:") are no variables to hand on.
    std::erase_if(out, [](const auto& kv) { return kv.first.empty() || kv.first.front() == '='; });
    return out;
}

}  // namespace detail

}  // namespace orvane::install::elevate
