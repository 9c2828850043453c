#pragma once
// The elevated re-run: carries out an elevation plan on its route (nothing to do, the Windows elevation
// prompt, the macOS administrator prompt, sudo fed a password typed into a window, pkexec, or sudo in the
// terminal) and gives the elevated run's exit status.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvane/install/elevate/child.hpp"
#include "orvane/install/elevate/macos.hpp"
#include "orvane/install/elevate/plan.hpp"
#include "orvane/install/elevate/secret.hpp"

namespace orvane::install::elevate {

// pkexec's own codes: the authentication dialog was dismissed, and the person is not authorised.
inline constexpr int PKEXEC_DISMISSED = 126;
inline constexpr int PKEXEC_NOT_AUTHORISED = 127;

// Asks for the sudo password (retry: after a rejected one); none when the window gave no password.
using PasswordPrompt = std::function<std::optional<Secret>(bool retry)>;
// Runs sudo with the password on its standard input.
using SudoRunner = std::function<SudoResult(const std::vector<std::string>& argv, const Secret& password)>;

// Runs sudo to ask its policy, without a password: the answer's code and sudo's standard error.
using SudoAsker = std::function<SudoResult(const std::vector<std::string>& argv)>;

// What sudo's policy says of the command a plan runs (sudo -l with it).
enum class SudoPolicy {
    allows,
    refuses,
    cannot_tell,  // not without a password, or sudo refuses the account as a whole
};

// Substitutes for the routes' facilities; every empty member means the real one.
struct ReexecOptions {
    std::optional<ElevationPlan> plan;  // none: elevation_plan(args, plan_options)
    // `sudo -v` in the terminal before the elevated run through sudo in the terminal: program -> result.
    std::function<SudoResult(const std::string& sudo)> validate_sudo;
    // Starts a program and waits for it with the installer's own standard streams (pkexec, sudo).
    std::function<int(const std::vector<std::string>& argv)> run_foreground;
    // The Windows elevation prompt: program and parameter text -> the elevated process's exit code.
    std::function<std::uint32_t(const std::string& exe, const std::string& params)> shell_execute;
    std::function<OsascriptResult(const std::vector<std::string>& argv)> run_osascript;
    PasswordPrompt ask_password;
    SudoRunner run_sudo;
    // Asks sudo's policy whether the plan's command may run (the sudo routes, before any prompt).
    SudoAsker ask_sudo;
    std::optional<std::string> platform;  // none: the running system ("" means Linux)
    PlanOptions plan_options;             // handed to elevation_plan (its platform is set from ours)
};

// Re-runs the installer with administrator rights and gives the elevated run's exit status (0 when the
// installer is elevated already); every route waits for it, so that a descriptor this process holds can
// name the program it starts. Raises ElevationError (NoElevationRoute when no route exists) from planning
// and from the routes; an operating-system error starting a tool passes unchanged.
int reexec_elevated(const std::vector<std::string>& args, const ReexecOptions& options = {});

namespace detail {

// The password route: sudo's policy asked, up to three prompts, each validated with sudo, then the real run;
// a command sudo refuses throws NoElevationRoute with `by_hand`, the command to type.
int gui_sudo(const ElevationPlan& plan, const PasswordPrompt& ask, const SudoRunner& run,
             const SudoAsker& ask_sudo = {}, const std::string& by_hand = {});

// The answer of `sudo -l` with a command: exit code 0 allows it; "a password is required" (with -n) and a
// refusal of the account as a whole cannot tell; any other failure refuses it.
SudoPolicy sudo_policy(const SudoResult& listed);

// The password window registered with gui_registry; none when no window can be shown.
std::optional<Secret> ask_password(bool retry);

}  // namespace detail

}  // namespace orvane::install::elevate
