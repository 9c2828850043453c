#include "orvane/install/onefile.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>

namespace orvane::install::onefile {

namespace {

std::mutex& mu() {
    static std::mutex m;
    return m;
}
std::optional<std::filesystem::path>& adopted() {
    static std::optional<std::filesystem::path> p;
    return p;
}

}  // namespace

void adopt_environment() {
    const char* v = ::getenv(PROGRAM_ENV);
    std::optional<std::filesystem::path> found;
    if (v && v[0] == '/') {
        struct stat st {};
        if (::stat(v, &st) == 0 && S_ISREG(st.st_mode)) found = std::filesystem::path(v);
    }
    ::unsetenv(PROGRAM_ENV);
    std::lock_guard<std::mutex> lock(mu());
    adopted() = std::move(found);
}

std::optional<std::filesystem::path> program() {
    std::lock_guard<std::mutex> lock(mu());
    return adopted();
}

}  // namespace orvane::install::onefile
