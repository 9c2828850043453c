// Copies a program tree with the installer's copy_tree, then cleans the copy with secure_tree, and reports
// the time of each and how many entries the clean-up removed.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "orvane/install/routine/tree.hpp"

namespace fs = std::filesystem;
namespace routine = orvane::install::routine;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SRC DEST\n", argv[0]);
        return 2;
    }
    try {
        using clock = std::chrono::steady_clock;
        auto t0 = clock::now();
        routine::copy_tree(argv[1], argv[2]);
        auto t1 = clock::now();
        long removed = 0;
        routine::secure_tree(argv[2], [&](const std::string&) { ++removed; });
        auto t2 = clock::now();
        struct rusage ru {};
        ::getrusage(RUSAGE_SELF, &ru);
        std::printf("copy_s=%.3f secure_s=%.3f removed=%ld peak_rss_kib=%ld\n",
                    std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
                    removed, ru.ru_maxrss);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tree copy failed: %s\n", e.what());
        return 1;
    }
}
