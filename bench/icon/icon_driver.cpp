// Driver of the icon benchmark.
//   icon_driver master FILE        writes the 256-pixel application icon as PNG (the peer's master image)
//   icon_driver draw DIR [ROUNDS]  draws the nine-frame ICO and the PNG sizes into DIR, ROUNDS times,
//                                  and prints the seconds per round
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "orvane/icon/icon.hpp"

namespace ic = orvane::icon;

// The sizes of the desktop icon theme.
constexpr int PNG_SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 2 ? argv[1] : "";
        if (mode == "master") {
            ic::write_png(argv[2], ic::app_icon(256));
            return 0;
        }
        if (mode != "draw") {
            std::fprintf(stderr, "usage: %s master FILE | draw DIR [ROUNDS]\n", argv[0]);
            return 2;
        }
        const std::filesystem::path dir = argv[2];
        const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
        std::filesystem::create_directories(dir);
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r) {
            ic::write_ico(dir / "orvane.ico", ic::ico_frames());
            for (int s : PNG_SIZES) ic::write_png(dir / ("orvane-" + std::to_string(s) + ".png"), ic::app_icon(s));
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("round_s=%.6f\n", took / rounds);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "icon_driver: %s\n", e.what());
        return 1;
    }
}
