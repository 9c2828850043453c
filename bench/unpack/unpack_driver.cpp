// Unpacks one payload archive with the installer's own unpack (every member checked, files created below the
// staging folder's descriptor) and reports the time and peak memory. The unpacked folder is moved to OUT so
// that its removal stays outside the measurement, as it does for tar.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "orvane/install/installer_main/payload.hpp"

namespace fs = std::filesystem;
using orvane::install::installer_main::UnpackedPayload;
using orvane::install::installer_main::UnpackOptions;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ARCHIVE STAGING_PARENT OUT\n", argv[0]);
        return 2;
    }
    try {
        UnpackOptions options;
        options.parent = fs::path(argv[2]);
        UnpackedPayload unpacked(argv[1], options);
        auto t0 = std::chrono::steady_clock::now();
        fs::path payload = unpacked.enter();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fs::rename(payload, argv[3]);
        unpacked.leave();
        struct rusage ru {};
        ::getrusage(RUSAGE_SELF, &ru);
        std::printf("unpack_s=%.3f peak_rss_kib=%ld\n", secs, ru.ru_maxrss);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unpack failed: %s\n", e.what());
        return 1;
    }
}
