#include "orvane/build_flavor.hpp"

#include <system_error>

#include "orvane/platform/running_program.hpp"

namespace orvane::build_flavor {

namespace fs = std::filesystem;

namespace {

// Absolute, with symbolic links resolved as far as the path exists; a missing tail stays as given.
fs::path resolve_existing(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
    fs::path head = abs;
    fs::path tail;
    while (!head.empty()) {
        fs::path real = fs::canonical(head, ec);
        if (!ec) return tail.empty() ? real : real / tail;
        if (head == head.root_path()) break;
        tail = tail.empty() ? head.filename() : head.filename() / tail;
        head = head.parent_path();
    }
    return abs;
}

bool compiled(const FlavorDeps& deps) { return deps.compiled.value_or(true); }

}  // namespace

fs::path executable_path() { return platform::running_program().value_or(fs::path()); }

bool is_compiled(const FlavorDeps& deps) { return compiled(deps); }

bool is_product_build(const FlavorDeps& deps) {
    if (!deps.product.value_or(PRODUCT)) return false;
    return is_compiled(deps);
}

std::string cli_name(const FlavorDeps& deps) {
    if (is_product_build(deps)) return "orvane";
    return std::string(SOURCE_CLI_NAME);
}

fs::path data_root(const FlavorDeps& deps) {
    if (!compiled(deps)) {
        fs::path pkg =
            deps.source_package_dir ? deps.source_package_dir() : fs::path(ORVANE_SOURCE_ROOT) / "src" / "orvane";
        return resolve_existing(pkg);
    }
    fs::path program = deps.program_file ? deps.program_file() : executable_path();
    // The compiled program gives this module the file <program folder>/orvane/_build_flavor, which
    // does not exist; resolving it resolves the program folder.
    fs::path module_file = resolve_existing(program.parent_path() / "orvane" / "_build_flavor");
    fs::path package_dir = module_file.parent_path();
    return package_dir.parent_path() / DATA_DIR_NAME;
}

}  // namespace orvane::build_flavor
