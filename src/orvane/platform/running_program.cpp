/*
 * Finds the path of the running program by asking the system in the way that fits the given
 * platform. The platform is chosen at run time while the real calls are chosen at build time, so
 * calls the build lacks are stubs that give none. A caller can replace any call through
 * RunningProgramCalls, and a failed or empty answer ends in none.
 */
#include "orvane/platform/running_program.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include "orvane/platform/win32/wide.hpp"
#else
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace orvane::platform {

namespace {

std::optional<std::string> ns_get_executable_path() {
#ifdef __APPLE__
    std::uint32_t size = PATH_MAX;
    // One more than the size passed on, so the text stays terminated.
    std::vector<char> buffer(size + 1, '\0');
    // A buffer that is too small gives -1 and the size it needs.
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        // The first call has put the needed size into size, so the second attempt fits.
        buffer.assign(size + 1, '\0');
        if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    }
    std::string path(buffer.data());
    if (path.empty()) return std::nullopt;
    return path;
#else
    return std::nullopt;
#endif
}

#if defined(_WIN32)

std::optional<std::string> module_file_name() {
    std::wstring buffer(MAX_PATH, L'\0');
    // Starts at 260 characters and doubles, so the eighth and last try has room for 33280.
    for (int tries = 0; tries < 8; ++tries) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        // A name that fills the whole buffer was cut.
        if (n < buffer.size()) return win32::utf8(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

std::optional<std::string> real_path(const std::string&) { return std::nullopt; }
std::optional<std::string> proc_self_exe() { return std::nullopt; }

#else

std::optional<std::string> module_file_name() { return std::nullopt; }

std::optional<std::string> real_path(const std::string& path) {
    // With a null buffer realpath allocates the result itself, which is why it is freed below once
    // copied.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
}

std::optional<std::string> proc_self_exe() {
    std::vector<char> buffer(PATH_MAX);
    for (int tries = 0; tries < 8; ++tries) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        // readlink writes no terminator, so the string is built from the count n.
        if (n < 0) return std::nullopt;
        // A target that fills the whole buffer may have been cut.
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

#endif  // _WIN32

// A path from the UTF-8 text the calls give (on Windows a plain string would be read in the code page).
std::filesystem::path from_utf8(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace

// An empty std::function in calls falls back to the real call, member by member, so a test can
// replace one and keep the others.
std::optional<std::filesystem::path> running_program(Platform platform, const RunningProgramCalls& calls) {
    switch (platform.os()) {
        case Os::macos_os: {
            auto answer = calls.ns_get_executable_path ? calls.ns_get_executable_path() : ns_get_executable_path();
            if (!answer || answer->empty()) return std::nullopt;
            // This second step is specific to macOS: the loader's answer may still go through a
            // link, and a path that no longer resolves gives none rather than the raw answer.
            auto real = calls.real_path ? calls.real_path(*answer) : real_path(*answer);
            if (!real || real->empty()) return std::nullopt;
            return from_utf8(*real);
        }
        case Os::linux_os: {
            auto link = calls.proc_self_exe ? calls.proc_self_exe() : proc_self_exe();
            if (!link || link->empty()) return std::nullopt;
            return from_utf8(*link);
        }
        case Os::windows_os: {
            auto name = calls.module_file_name ? calls.module_file_name() : module_file_name();
            if (!name || name->empty()) return std::nullopt;
            return from_utf8(*name);
        }
    }
    return std::nullopt;
}

}  // namespace orvane::platform
