#pragma once
// The spine of every installer run: command line and answers, the display and elevation checks, then the
// log, backend, umask, tidy-up and payload, and finally the plan executor or the wizard.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/elevate/reexec.hpp"
#include "orvane/install/installer_main/parser.hpp"
#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/single_run.hpp"
#include "orvane/install/space.hpp"
#include "orvane/install/wizard.hpp"

namespace orvane::install::routine {
struct BackendArgs;  // backend_factories.hpp
}  // namespace orvane::install::routine

namespace orvane::install::installer_main {

namespace fs = std::filesystem;

// The wizard as `main` receives it, with whether it takes a payload source.
struct WizardEntry {
    wizard::Entry call;
    bool takes_payload_source = true;
};

// The collaborators of `main`; every empty member means the real facility.
struct MainDeps {
    routine::Backend* backend = nullptr;  // not owned; none: made by backend_for
    std::function<bool()> is_elevated;
    std::function<int(const std::vector<std::string>&)> reexec;
    std::optional<WizardEntry> wizard;
    std::optional<bool> display;
    std::function<void(routine::Log&, routine::Backend&)> tidy;
    space::Usage usage;
    std::function<void(const std::string&)> notify;
    std::function<void(const std::string&, const std::string&)> show_command;
    // Where the payload is looked for (defaults: find_payload and find_payload_archive).
    std::function<std::optional<fs::path>()> find_payload;
    std::function<std::optional<fs::path>()> find_payload_archive;
    // The streams of the help, the usage errors and the message lines (defaults: the process's own).
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    // The folder of the machine-wide lock a run that changes the system takes (default:
    // single_run::default_lock_dir(); on Windows, without one, the named lock).
    std::optional<fs::path> lock_dir;
    // Takes the machine-wide named lock instead of the lock folder's (default: on Windows without a lock
    // folder, single_run::RunLock::take_named). A run that cannot take it does not start.
    std::function<single_run::RunLock()> named_lock;
    // The platform whose backend backend_for builds when `backend` is none (default: the running one).
    std::optional<std::string> platform;
    // Why this installer, the copy an install keeps, must not start (default: detail::_kept_installer_problem).
    std::function<std::optional<std::string>()> kept_installer_problem;
    // Changes the options backend_for builds that backend with, after the entry's own (a test's stand-ins
    // for the system's commands, for example); empty: none.
    std::function<void(routine::BackendArgs&)> backend_args;
};

// Runs the installer on `argv` (absent: the process's arguments without the program name); the exit code.
int main(std::optional<std::vector<std::string>> argv = std::nullopt, MainDeps deps = {});

// The process's arguments, recorded by the program's entry before `main` runs: UTF-8 text, without the
// program's own name.
void set_process_args(int argc, char** argv);
void set_process_args(std::vector<std::string> args);

// Standard error line "orvane-installer: message", then an error box when a window toolkit is present.
void tell_user(const std::string& message);

// On macOS always true; elsewhere DISPLAY or WAYLAND_DISPLAY set and not empty.
bool has_display(platform::Platform platform = {});

namespace detail {

// The installer's command line as the elevation's argument vetting must know it: every option of the
// parser, the path options marked, so that relative paths are made absolute also behind an
// abbreviation or an "=".
elevate::ArgSyntax elevation_syntax(const ArgumentParser& parser);
// What the entry hands to reexec_elevated: the parser's syntax, every facility the real one.
elevate::ReexecOptions reexec_options();

}  // namespace detail

// Whether the wizard takes a payload source: the default one does.
bool wizard_is_lazy(const std::optional<WizardEntry>& wizard);

namespace detail {
// The window with a command to run by hand; without a window toolkit nothing more is shown.
void _show_command(const std::string& message, const std::string& command);
// Hands the desktop's theme ("light" or "dark", from GTK_THEME) to the elevated re-run through
// ORVANE_INSTALLER_THEME; a value the re-run would not accept is dropped. On macOS it does nothing.
void _hand_down_theme(platform::Platform platform = {});
// The setup wizard's entry.
WizardEntry _default_wizard();
// On Linux, when this installer is the copy an install keeps (its file beside the install's manifest), the
// refusal to start it while another account could change it or a folder on the way to it
// (routine::untrusted_program_problem); otherwise none.
std::optional<std::string> _kept_installer_problem();
}  // namespace detail

// The collaborators of tidy_leftovers; empty members mean the real facility.
struct TidyDeps {
    std::function<std::optional<fs::path>()> own_onefile_dir;
    std::function<std::optional<fs::path>()> installer_program;
    // The running process's program file; none when the system gives no answer, which leaves the
    // cleanup out for this run.
    std::function<std::optional<fs::path>()> executable;
    std::function<void(routine::Log&, routine::Backend&, const std::vector<fs::path>& protect,
                       const std::optional<std::vector<std::string>>& reference)>
        clean_system;
};

// Hands the stale setup folders of earlier runs to the leftover cleanup, protecting this run's own.
void tidy_leftovers(routine::Log& log, routine::Backend& backend, const TidyDeps& deps = {});

// The free-space problem of unpacking `archive` into a staging folder in `parent` (none: the system
// temporary folder) and, except on a dry run, of copying it into the program folder the answers give;
// or none. An archive whose unpacked size cannot be told is not checked (a warning says so).
std::optional<std::string> unpack_space_problem(const fs::path& archive, const std::optional<fs::path>& parent,
                                                routine::Backend& backend, const Answers& a, routine::Log& log,
                                                const space::Usage& usage = {}, bool dry_run = false);

}  // namespace orvane::install::installer_main
