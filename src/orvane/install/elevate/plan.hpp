#pragma once
// The elevation plan: how the installer is re-run with administrator rights on this platform, with a
// vetted copy of its program, arguments and environment, or the command a person can run by hand.
// Planning starts nothing and changes nothing.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/elevate/base.hpp"

namespace orvane::install::elevate {

// The long options of the installer's command line, as far as the argument vetting must know them to
// find the file values: the parser accepts unique abbreviations ("--ans f", "--lo=f") and takes the
// argument after an option with a value whatever it looks like.
struct ArgSyntax {
    struct Option {
        std::string name;  // with its leading "--"
        bool takes_value = false;
        bool is_path = false;
    };
    std::vector<Option> options;
    // Options are matched by unique prefix, as the parser does; off: exact names only.
    bool abbreviations = false;

    // PATH_OPTIONS, matched exactly: what the vetting knows without the parser.
    static ArgSyntax path_options_only();
};

// Substitutes for what planning reads; every unset member means the real facility.
struct PlanOptions {
    std::optional<std::vector<std::string>> program;  // default_program()
    std::optional<EnvMap> env;                        // the process environment
    std::optional<std::string> platform;              // the running system's ("" means Linux)
    std::optional<bool> elevated;                     // is_elevated(platform)
    std::function<bool()> isatty;                     // whether a person can type at standard input
    std::function<bool(const std::string&)> exists;   // an existing regular file (following links)
    std::optional<std::string> cwd;                   // the current folder
    std::optional<uid_t> uid;                         // the real user id of the process
    StatFn stat_fn;                                   // stat, following links
    StatFn lstat_fn;                                  // lstat: the name itself, a link not followed
    std::optional<ArgSyntax> syntax;                  // ArgSyntax::path_options_only()
};

// Plans the elevated re-run for the installer's raw arguments (the marker may be among them).
ElevationPlan elevation_plan(const std::vector<std::string>& args, const PlanOptions& options = {});

namespace detail {

// The program that re-runs the installer, each element an absolute path of an existing file by the path
// rules of `plat` (the system the installer runs on).
std::vector<std::string> vet_program(const std::vector<std::string>& program, std::string_view plat,
                                     const std::function<bool(const std::string&)>& exists = {});

// The arguments without the marker, with relative file values of path options made absolute against
// `cwd` by the path rules of `plat` ("win32": Windows rules; anything else: POSIX).
std::vector<std::string> vet_args(const std::vector<std::string>& args, std::string_view cwd, std::string_view plat,
                                  const ArgSyntax& syntax = ArgSyntax::path_options_only());

// Whether a path is absolute by the rules of `plat`, and a folder joined with a relative name.
bool is_absolute_for(std::string_view path, std::string_view plat);
std::string join_for(std::string_view folder, std::string_view name, std::string_view plat);

// The command a person can type for the same run: "sudo", the installer's program as its file is named
// (never this process's descriptor of it) and the vetted arguments, quoted for a POSIX shell.
std::string hand_command(const std::vector<std::string>& args, const PlanOptions& options = {});

// The default file test: an existing regular file, following links.
bool is_regular_file(const std::string& path);

}  // namespace detail

}  // namespace orvane::install::elevate
