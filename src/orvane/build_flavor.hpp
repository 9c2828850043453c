#pragma once
// The build flavour: version, channel, product switch, whether this is a compiled run, the command
// name shown to users and the data root. A leaf module: it reads no file, setting or environment
// variable and keeps no state; every answer is computed afresh.
//
// Our C++ programs are always compiled runs. A "source run" (the package run from the source tree
// through the language runtime) exists only for the service program; tests reach that form, and
// other program locations, through FlavorDeps.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::build_flavor {

// Fixed at build time from the CMake settings ORVANE_PRODUCT, ORVANE_CHANNEL, ORVANE_VERSION.
inline constexpr bool PRODUCT = ORVANE_PRODUCT;
inline constexpr std::string_view CHANNEL = ORVANE_CHANNEL;
inline constexpr std::string_view VERSION = ORVANE_VERSION;
inline constexpr std::string_view RELEASE_DATE = "";
// Folder name of the data root beside the compiled program file.
inline constexpr std::string_view DATA_DIR_NAME = "orvane_data";
// The source-run command line: runtime command, run-a-module switch, package name.
inline constexpr std::string_view SOURCE_CLI_NAME = "python3 -m orvane";

// Collaborators; an empty member means the real facility.
struct FlavorDeps {
    // Whether this run is compiled (default true: this code is the built program).
    std::optional<bool> compiled;
    // The product switch (default PRODUCT).
    std::optional<bool> product;
    // Path of the compiled program file (default: the running executable, executable_path()).
    std::function<std::filesystem::path()> program_file;
    // This module's own source folder for a source run (default: src/orvane of the source tree).
    std::function<std::filesystem::path()> source_package_dir;
};

// True in a compiled run.
bool is_compiled(const FlavorDeps& deps = {});

// True only for a compiled run of a build whose PRODUCT switch is on (PRODUCT is asked first).
bool is_product_build(const FlavorDeps& deps = {});

// "orvane" in a product build, else SOURCE_CLI_NAME.
std::string cli_name(const FlavorDeps& deps = {});

// Absolute data root. Compiled run: the folder "orvane_data" beside the program file, with links in
// the program file's path resolved as far as it exists. Source run: the package's own source folder.
// The folder need not exist; this never fails for that reason.
std::filesystem::path data_root(const FlavorDeps& deps = {});

// The path of the running executable as the platform layer finds it; empty when the system gives no
// answer.
std::filesystem::path executable_path();

}  // namespace orvane::build_flavor
