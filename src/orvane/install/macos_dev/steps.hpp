#pragma once
// The steps of the macOS development install: a source checkout installed in place as the launchd
// service. Every command goes through the runner (a dry run only echoes and writes nothing); a step
// fails with InstallError. The options record, the texts and the command pieces are the packaged
// backend's (routine/macos/); what is here is only what a development install does differently.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/install/macos_dev/runner.hpp"
#include "orvane/install/routine/macos/options.hpp"

namespace orvane::install::macos_dev {

namespace fs = std::filesystem;
using routine::macos_os::Options;

using Step = std::function<void(Options&, Runner&)>;

namespace detail {
// Unloads a launchd job; a job that is not loaded (3, 5, 113) is no error.
void _bootout(Runner& r, const std::string& domain, const std::string& label);
// Writes a property list (replacing the file), then gives it to root:wheel with mode 644.
void _install_plist(Runner& r, const fs::path& target, const std::string& bytes);
}  // namespace detail

void step_accounts(Options& o, Runner& r);
void step_program(Options& o, Runner& r);
void step_data(Options& o, Runner& r);
void step_service(Options& o, Runner& r);
void step_tray(Options& o, Runner& r);
void step_launcher(Options& o, Runner& r, const fs::path& app);
void step_time(Options& o, Runner& r);
void step_start(Options& o, Runner& r);

// The eight (title, step) pairs in the order they run; the titles are rendered once.
const std::vector<std::pair<std::string, Step>>& install_steps();

// Why the environment tool may not be run as root, or none when it may: it must be an absolute path to
// a program file owned by root or by the invoking user that neither group nor others may change, and
// the same holds for the folder it is named in and the folder of the program a link leads to.
std::optional<std::string> env_tool_problem(const std::string& tool, unsigned long invoking_uid);
// Throws InstallError with env_tool_problem's message.
void check_env_tool(const std::string& tool, unsigned long invoking_uid);

// An account's name from the password database, else "user id N".
std::string account_label(unsigned long uid);

// The environment tool of the search path, else ~/.local/bin/<tool>.
std::string default_env_tool();

// The ICNS icon of a 512-pixel PNG image: the image itself as the 512-pixel entry. Refuses
// (ValueError) anything that is not a 512 by 512 PNG.
std::string icns_from_png(const std::string& png);

// The search-path file that lets the environment's runtime find the checkout's modules.
fs::path search_path_file(const Options& o);

}  // namespace orvane::install::macos_dev
