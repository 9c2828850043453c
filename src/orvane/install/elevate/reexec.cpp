#include "orvane/install/elevate/reexec.hpp"

#if !defined(_WIN32)
#include <sys/prctl.h>
#endif

#include <algorithm>

#include "orvane/install/elevate/windows.hpp"
#include "orvane/install/gui_registry.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::elevate {

namespace {

bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

bool refused_outright(const SudoResult& r) {
    return contains(r.err, "not in the sudoers") || contains(r.err, "may not run sudo");
}

// sudo's own options of a plan's command, then "-l" and the rest from its "--" on: what sudo is asked whether
// its policy lets the person run.
std::vector<std::string> policy_question(const std::vector<std::string>& argv, std::vector<std::string> options) {
    std::vector<std::string> out{argv.front()};
    out.insert(out.end(), options.begin(), options.end());
    out.emplace_back("-l");
    const auto rest = std::find(argv.begin(), argv.end(), "--");
    out.insert(out.end(), rest, argv.end());
    return out;
}

// sudo's rules refuse the command the re-run is: the person may still run the installer's file by its name.
NoElevationRoute sudo_refuses(const std::string& command) {
    return NoElevationRoute(command, t("installer.elevate.friendly", {{"command", command}}),
                            t("installer.elevate.sudo_refuses_command", {{"command", command}}));
}

}  // namespace

namespace detail {

SudoPolicy sudo_policy(const SudoResult& listed) {
    if (listed.code == 0) return SudoPolicy::allows;
    // Whether a password is needed to ask, and an account sudo refuses as a whole, are the validation's to
    // tell the person.
    if (contains(listed.err, "a password is required") || refused_outright(listed)) return SudoPolicy::cannot_tell;
    return SudoPolicy::refuses;
}

std::optional<Secret> ask_password(bool retry) {
    const PasswordPrompt prompt = gui_registry::registered().password_prompt;
    if (!prompt) return std::nullopt;  // no window can be shown: the same as a closed one
    return prompt(retry);
}

int gui_sudo(const ElevationPlan& plan, const PasswordPrompt& ask, const SudoRunner& run, const SudoAsker& ask_sudo,
             const std::string& by_hand) {
    const PasswordPrompt& prompt = ask ? ask : PasswordPrompt(detail::ask_password);
    const SudoRunner& sudo_run = run ? run : SudoRunner(detail::run_sudo);
    const SudoAsker& policy = ask_sudo ? ask_sudo : SudoAsker(detail::ask_sudo);
    // While a password is in memory, no core file and no debugger of the same user may read it.
#if !defined(_WIN32)
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    // A rule that names the installer's file lets the person run that file, never the command the re-run
    // is: asked first, so that no password is typed for a run sudo would refuse.
    const SudoPolicy before = sudo_policy(policy(policy_question(plan.argv(), {"-n"})));
    if (before == SudoPolicy::refuses) throw sudo_refuses(by_hand);
    const std::string& sudo = plan.argv().front();
    std::optional<Secret> accepted;
    for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
        std::optional<Secret> password = prompt(attempt > 0);
        if (!password || password->empty()) throw ElevationError(t("installer.elevate.password_window_closed"));
        SudoResult r = sudo_run({sudo, "-S", "-k", "-v", "-p", ""}, *password);
        if (r.code == 0) {
            accepted = std::move(password);
            break;
        }
        if (refused_outright(r)) throw ElevationError(t("installer.elevate.not_allowed"));
        // The rejected password is wiped as it goes out of scope.
    }
    if (!accepted) throw ElevationError(t("installer.elevate.password_rejected"));
    // The validation leaves no credentials behind ("-k"): asked again with the password.
    if (before == SudoPolicy::cannot_tell &&
        sudo_policy(sudo_run(policy_question(plan.argv(), {"-S", "-p", ""}), *accepted)) == SudoPolicy::refuses)
        throw sudo_refuses(by_hand);
    return sudo_run(plan.argv(), *accepted).code;
}

}  // namespace detail

int reexec_elevated(const std::vector<std::string>& args, const ReexecOptions& o) {
    const std::string plat(o.platform ? std::string_view(*o.platform) : platform_or_running(std::nullopt));
    ElevationPlan plan = [&] {
        if (o.plan) return *o.plan;
        PlanOptions po = o.plan_options;
        po.platform = plat;
        return elevation_plan(args, po);
    }();
    const std::string& method = plan.method();
    if (method == NONE) return 0;
    if (method == RUNAS) {
        const std::vector<std::string> rest(plan.argv().begin() + 1, plan.argv().end());
        const std::string params = platform::windows_command_line(rest);
        const std::uint32_t code = o.shell_execute ? o.shell_execute(plan.argv().front(), params)
                                                   : detail::shell_execute_runas(plan.argv().front(), params);
        // Windows takes the exit status as the same 32 bits.
        return static_cast<int>(code);
    }
    if (method == OSASCRIPT) {
        OsascriptResult r = o.run_osascript ? o.run_osascript(plan.argv()) : detail::run_osascript(plan.argv());
        return osascript_status(r.rc, r.out, r.err);
    }
    // sudo's refusal of the command ends sudo with 1, as the elevated run's own failure does: sudo is asked
    // beforehand whether its policy lets the person run the command (sudo -l with it), and a refusal ends
    // here with the command to type, as when no route exists. The answer comes from sudo's own rules,
    // matched as a run would be, and nothing of the elevated run has to be read back.
    const auto by_hand = [&] { return detail::hand_command(args, o.plan_options); };
    if (method == GUISUDO) return detail::gui_sudo(plan, o.ask_password, o.run_sudo, o.ask_sudo, by_hand());
    if (method == PKEXEC) {
        // Waited for rather than exec'd, so that pkexec's own refusals reach the person as a message.
        const int code = o.run_foreground ? o.run_foreground(plan.argv()) : detail::run_foreground(plan.argv());
        if (code == PKEXEC_DISMISSED) throw ElevationError(t("installer.elevate.pkexec_dismissed"));
        if (code == PKEXEC_NOT_AUTHORISED) throw ElevationError(t("installer.elevate.pkexec_not_authorised"));
        return code;
    }
    // sudo in the terminal: the person answers sudo there first, so that a refusal ends with a message and
    // exit code 3 rather than with whatever sudo exits with; sudo's fresh credentials then spare a second
    // prompt. The elevated run is waited for rather than exec'd, like pkexec: the program it starts is
    // this process's descriptor of the installer file, which lives only as long as this process.
    const std::string& sudo = plan.argv().front();
    const SudoAsker policy = o.ask_sudo ? o.ask_sudo : SudoAsker(detail::ask_sudo);
    const std::vector<std::string> question = policy_question(plan.argv(), {"-n"});
    const SudoPolicy before = detail::sudo_policy(policy(question));
    if (before == SudoPolicy::refuses) throw sudo_refuses(by_hand());
    const SudoResult checked = o.validate_sudo ? o.validate_sudo(sudo) : detail::validate_sudo_in_terminal(sudo);
    if (checked.code != 0) {
        if (refused_outright(checked)) throw ElevationError(t("installer.elevate.not_allowed"));
        if (contains(checked.err, "incorrect password attempt"))
            throw ElevationError(t("installer.elevate.password_rejected"));
        throw ElevationError(t("installer.elevate.sudo_refused", {{"rc", checked.code}}));
    }
    // sudo -v left fresh credentials: asked again without a prompt. Still no answer (credentials that are
    // never kept) leaves the refusal, if any, to sudo itself.
    if (before == SudoPolicy::cannot_tell && detail::sudo_policy(policy(question)) == SudoPolicy::refuses)
        throw sudo_refuses(by_hand());
    return o.run_foreground ? o.run_foreground(plan.argv()) : detail::run_foreground(plan.argv());
}

}  // namespace orvane::install::elevate
