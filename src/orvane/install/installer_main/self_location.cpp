#include "orvane/install/installer_main/self_location.hpp"

#include <system_error>

#include "orvane/build_flavor.hpp"
#include "orvane/install/elevate.hpp"
#include "orvane/platform/utf8.hpp"

namespace orvane::install::installer_main {

namespace fs = std::filesystem;

bool is_compiled(const SelfLocationDeps& deps) {
    return deps.is_compiled ? deps.is_compiled() : build_flavor::is_compiled();
}

fs::path base_folder(const SelfLocationDeps& deps) {
    fs::path program = deps.program_file ? deps.program_file() : build_flavor::executable_path();
    if (program.empty())
        throw fs::filesystem_error("cannot find the running program",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    // The built program places its modules in a package folder beside its own file, so the folder of the
    // resolved program file is the one that holds that package folder.
    fs::path folder = fs::canonical(program).parent_path();
#ifdef ORVANE_INSTALLER_BUILD_DIR
    // The program where the build leaves it belongs to the source tree it was built from.
    if (!deps.program_file) {
        std::error_code ec;
        fs::path build_dir = fs::weakly_canonical(ORVANE_INSTALLER_BUILD_DIR, ec);
        if (!ec && folder == build_dir) return fs::weakly_canonical(ORVANE_SOURCE_ROOT, ec);
    }
#endif
    return folder;
}

std::optional<fs::path> own_onefile_dir(const SelfLocationDeps& deps) {
    if (!is_compiled(deps)) return std::nullopt;
    return base_folder(deps);
}

std::optional<fs::path> installer_program(const SelfLocationDeps& deps) {
    std::vector<std::string> command = deps.default_program ? deps.default_program() : elevate::default_program();
    if (command.size() != 1) return std::nullopt;
    // The command is UTF-8 text; a plain string would be read in the code page on Windows.
    return platform::utf8_path(command.front());
}

}  // namespace orvane::install::installer_main
