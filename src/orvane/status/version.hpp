#pragma once
// The identity of the running program: its version text, its program root, the commit of the source
// checkout it started from, and the version object both status documents carry under "version".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane::status {

using Json = nlohmann::ordered_json;

// The folder that holds the program (in a source checkout, the checkout's top folder). Fixed at first use.
const std::filesystem::path& program_root();

// The build flavour's version, or "dev" when it has none. Fixed at first use; needs nothing of the
// service program.
const std::string& version();

// The checkout's commit when the program started (at most 12 characters), or nothing.
const std::optional<std::string>& start_commit();

// {"version", "commit", "runtime", "platform"}, a new object on every call.
Json version_info();

namespace detail {

// The build flavour's version text, or the empty text; never fails. `flavour` stands in for the build
// flavour's constant (a throw counts as a flavour that cannot be read).
std::string build_version(const std::function<std::string()>& flavour = {});

// The abbreviated commit of the checkout at `root`, or nothing. Only reference names under "refs/"
// without a ".." component whose file lies inside the .git folder are followed; a link at a file's
// name, anything but a regular file and an oversize file count as unreadable.
std::optional<std::string> git_commit(const std::filesystem::path& root);

// The version of the language runtime this process runs, as major.minor.micro.
std::string runtime_version();

}  // namespace detail

}  // namespace orvane::status
