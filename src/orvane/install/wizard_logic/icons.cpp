/*
 * Finds the PNG and ICO icons by trying fixed candidates below one root, with the program root
 * before the packaging folder. The two searches are independent, so one icon may be found without
 * the other.
 */
#include "orvane/install/wizard_logic/icons.hpp"

#include <initializer_list>
#include <system_error>

#include "orvane/paths.hpp"

namespace orvane::install::wizard_logic {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> first_file(std::initializer_list<fs::path> candidates) {
    for (const fs::path& p : candidates) {
        // With an error code, a missing or unreadable candidate counts as no file instead of
        // throwing, and the search moves on.
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
}

}  // namespace

std::pair<std::optional<fs::path>, std::optional<fs::path>> icon_files(const std::optional<fs::path>& root) {
    const fs::path base = root ? *root : paths::default_install_root();
    const fs::path launcher = base / "packaging" / "launcher";
    return {first_file({base / "orvane.png", launcher / "linux-icons" / "256x256" / "apps" / "orvane.png"}),
            first_file({base / "orvane.ico", launcher / "orvane.ico"})};
}

}  // namespace orvane::install::wizard_logic
