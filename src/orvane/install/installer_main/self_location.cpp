#include "orvane/install/installer_main/self_location.hpp"

#include "orvane/build_flavor.hpp"
#include "orvane/install/elevate.hpp"

namespace orvane::install::installer_main {

namespace fs = std::filesystem;

bool is_compiled() { return build_flavor::is_compiled(); }

fs::path base_folder() {
    fs::path exe = build_flavor::executable_path();
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(exe.parent_path(), ec);
    if (ec) folder = exe.parent_path();
#ifdef ORVANE_INSTALLER_BUILD_DIR
    // The program where the build leaves it belongs to the source tree it was built from.
    fs::path build_dir = fs::weakly_canonical(ORVANE_INSTALLER_BUILD_DIR, ec);
    if (!ec && folder == build_dir) return fs::weakly_canonical(ORVANE_SOURCE_ROOT, ec);
#endif
    return folder;
}

std::optional<fs::path> own_onefile_dir() {
    if (!is_compiled()) return std::nullopt;
    return base_folder();
}

std::optional<fs::path> installer_program() {
    auto program = elevate::default_program();
    if (program.size() == 1) return fs::path(program[0]);
    return std::nullopt;
}

}  // namespace orvane::install::installer_main
