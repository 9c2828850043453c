// Draws the menu icons the Linux payload carries, laid out as in the hicolor icon theme:
//   orvane-menu-icons DIR   writes DIR/<n>x<n>/apps/orvane.png for every installed size and
//                           DIR/scalable/apps/orvane.svg
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "orvane/file_replace.hpp"
#include "orvane/icon/icon.hpp"
#include "orvane/install/routine/constants.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    try {
        const fs::path dir = argv[1];
        for (int n : orvane::install::routine::ICON_SIZES) {
            const fs::path apps = dir / (std::to_string(n) + "x" + std::to_string(n)) / "apps";
            fs::create_directories(apps);
            orvane::icon::write_png(apps / "orvane.png", orvane::icon::app_icon(n));
        }
        fs::create_directories(dir / "scalable" / "apps");
        orvane::atomic_write_text(dir / "scalable" / "apps" / "orvane.svg", orvane::icon::favicon_svg());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane-menu-icons: %s\n", e.what());
        return 1;
    }
}
