#include "orvane/platform/running_program.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace orvane::platform {

namespace {

std::optional<std::string> ns_get_executable_path() {
#ifdef __APPLE__
    std::uint32_t size = PATH_MAX;
    std::vector<char> buffer(size + 1, '\0');
    // A buffer that is too small gives -1 and the size it needs.
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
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

std::optional<std::string> real_path(const std::string& path) {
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
        if (n < 0) return std::nullopt;
        // A target that fills the whole buffer may have been cut.
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> running_program(Platform platform, const RunningProgramCalls& calls) {
    switch (platform.os()) {
        case Os::macos_os: {
            auto answer = calls.ns_get_executable_path ? calls.ns_get_executable_path() : ns_get_executable_path();
            if (!answer || answer->empty()) return std::nullopt;
            auto real = calls.real_path ? calls.real_path(*answer) : real_path(*answer);
            if (!real || real->empty()) return std::nullopt;
            return std::filesystem::path(*real);
        }
        case Os::linux_os: {
            auto link = calls.proc_self_exe ? calls.proc_self_exe() : proc_self_exe();
            if (!link || link->empty()) return std::nullopt;
            return std::filesystem::path(*link);
        }
        case Os::windows_os:
            break;
    }
    return std::nullopt;
}

}  // namespace orvane::platform
