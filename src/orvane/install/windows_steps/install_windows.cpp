/*
 * Command line that installs this checkout as a Windows service or removes it again. main turns
 * the arguments into Options, makes its refusals before anything is changed, and hands one Runner
 * to install or uninstall. install goes through an ordered list of titled steps, while uninstall
 * issues its removals directly. Exit status is 0 on success, 2 for a refusal in main and 1 for an
 * exception; a parser that stops supplies its own.
 */
#include "orvane/install/windows_steps/install_windows.hpp"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <system_error>

#include "orvane/build_flavor.hpp"
#include "orvane/endpoint/run_request.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/constants.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/installer_main/parser.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/windows/service_control.hpp"
#include "orvane/install/routine/windows/w32time.hpp"
#include "orvane/install/windows_steps/download.hpp"
#include "orvane/install/windows_steps/tasks.hpp"
#include "orvane/install/windows_steps/texts.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/platform.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::windows_steps {

namespace {

const char* DESCRIPTION =
    "Install this checkout in place as the Windows service (a development install). Packaged installs come from "
    "the installer (orvane-installer).";
const char* ACTIONS = "{install,uninstall}";

std::string prog() { return build_flavor::cli_name() + " install-windows"; }

// The action is not declared here, because main takes it out of the arguments before parsing.
// Usage and help therefore lack it until with_action and rewrite put it in.
ArgumentParser parser() {
    ArgumentParser p(prog(), DESCRIPTION, "");
    p.add_text("--program-dir", "program_dir", std::nullopt, "PROGRAM_DIR");
    p.add_text("--user", "user", "add to the operators group (default: you)", "USER");
    p.add_integer("--port", "port", std::nullopt, "PORT");
    p.add_switch("--lan", "lan", true, "serve on the LAN (binds 0.0.0.0, adds a firewall rule)");
    p.add_text("--env-tool", "env_tool", std::nullopt, "ENV_TOOL");
    p.add_text("--peers", "peers", "w32time manual peer list", "PEERS");
    p.add_switch("--no-w32time", "no_w32time", true, std::nullopt);
    p.add_switch("--defender-exclusion", "defender", true, "exclude the data dir from Defender scans");
    p.add_switch("--no-tray", "no_tray", true, std::nullopt);
    p.add_switch("--no-start", "no_start", true, std::nullopt);
    p.add_text("--winsw", "winsw", "local WinSW-x64.exe (v2.12.0) instead of the download", "WINSW");
    p.add_text("--vcredist", "vcredist", "local vc_redist.x64.exe instead of the download", "VCREDIST");
    p.add_switch("--dry-run", "dry_run", true, "print the commands only");
    return p;
}

// The usage with the action's choices after the options, as one text with its line end.
std::string with_action(const std::string& usage) {
    std::string u = usage;
    // The line end is taken off and put back, so the action stays on the last usage line: "usage:
    // x [--lan]\n" becomes "usage: x [--lan] {install,uninstall}\n".
    if (!u.empty() && u.back() == '\n') u.pop_back();
    return u + " " + ACTIONS + "\n";
}

// The parser's own texts with the action put in: the usage line and a section for it.
std::string rewrite(const std::string& text, const ArgumentParser& p) {
    // Looks for the usage exactly as the parser formats it. A text without it, the empty one
    // included, passes through this part unchanged, so main can send both parser streams through
    // here.
    const std::string usage = p.format_usage();
    std::string out = text;
    if (const auto at = out.find(usage); at != std::string::npos) out.replace(at, usage.size(), with_action(usage));
    const std::string options = "\noptions:\n";
    // Inserted before the blank line that leads the options heading, which leaves the new section
    // set off on both sides.
    if (const auto at = out.find(options); at != std::string::npos)
        out.insert(at, std::string("\npositional arguments:\n  ") + ACTIONS + "\n");
    return out;
}

// Yields UTF-8 on each platform, where string() on Windows would go through the code page.
std::string text_of(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

fs::path local_of(const MainDeps& deps, const std::string& windows_path) {
    if (deps.dev.local) return deps.dev.local(windows_path);
    return fs::path(std::u8string(windows_path.begin(), windows_path.end()));
}

void say(Runner& r, const std::string& text) {
    if (r.out) r.out(text);
}

std::string join(const std::string& base, std::string_view rel) { return (platform::WinPath(base) / rel).str(); }

// The title is looked up when the list is built, not when the step runs.
void add_step(TitledSteps& steps, const char* key, Step step) { steps.emplace_back(t(key), std::move(step)); }

// The checkout's code runs as the service and as SYSTEM (the endpoint task): say so when others may change it.
void warn_writable_checkout(const Options& o, Runner& r) {
    if (!o.dev_source) return;
    // The installing user's own SID is passed along, so that account is not reported as a
    // stranger. This is a notice and does not stop the install.
    const std::vector<std::string> writers = checkout_writers(o, r, user_sid(o, r));
    if (writers.empty()) return;
    std::string who;
    for (const auto& w : writers) who += (who.empty() ? "" : ", ") + w;
    say(r, t("installer.windows.checkout_writable", {{"path", *o.dev_source}, {"who", who}}));
}

}  // namespace

// The order carries dependencies: the data step runs the interpreter that the runtime step sets
// up, and the service step looks up the operators group to grant it rights. The start step has to
// stay last, since install counts on that position.
TitledSteps install_steps(const MainDeps& deps) {
    // The steps capture this copy by value, so the list stays usable after the caller's
    // dependencies are gone.
    const DevDeps dev = deps.dev;
    TitledSteps steps;
    add_step(steps, "installer.windows.step_vcredist",
             deps.vcredist ? deps.vcredist : Step([](const Options& o, Runner& r) { step_vcredist(o, r); }));
    add_step(steps, "installer.source.step_runtime", [dev](const Options& o, Runner& r) { step_program(o, r, dev); });
    add_step(steps, "installer.windows.step_group", step_group);
    add_step(steps, "installer.source.step_data", [dev](const Options& o, Runner& r) { step_data(o, r, dev); });
    // Titled as the installers' own service step.
    steps.emplace_back(routine::step_title(routine::linux_steps::SERVICE),
                       [dev](const Options& o, Runner& r) { step_service(o, r, dev); });
    add_step(steps, "installer.windows.step_endpoint", step_endpoint_task);
    add_step(steps, "installer.windows.step_firewall", step_firewall);
    add_step(steps, "installer.windows.step_defender", step_defender);
    add_step(steps, "installer.source.step_tray", step_tray);
    add_step(steps, "installer.windows.step_start_menu",
             [dev](const Options& o, Runner& r) { step_start_menu(o, r, dev); });
    add_step(steps, "installer.source.step_start", step_start);
    return steps;
}

void install(const Options& o, Runner& r, const MainDeps& deps) {
    TitledSteps steps = install_steps(deps);
    // Goes in just before the last entry: of 11 steps, the new one takes index 10 and start moves
    // to 11.
    if (o.w32time) steps.insert(steps.end() - 1, {t("installer.windows.step_w32time"), step_w32time});
    // Said before the first step, while the user can still break off.
    warn_writable_checkout(o, r);
    if (o.lan) say(r, t("installer.windows.lan_warning"));
    // A step that throws ends the loop, and main reports it. Steps already done are not rolled
    // back; another run goes through the list from the beginning.
    for (const auto& [title, step] : steps) {
        say(r, t("installer.source.step_header", {{"title", title}}));
        step(o, r);
    }
    const auto mic = deps.microphone_access ? deps.microphone_access() : endpoint::microphone_access();
    // An empty result, or a value other than "Deny", prints nothing.
    if (mic && *mic == "Deny") {
        say(r, t("installer.windows.microphone_off_1"));
        say(r, t("installer.windows.microphone_off_2"));
    }
    say(r, t("installer.source.installed",
             {{"host", o.lan ? "<this-pc>" : "127.0.0.1"}, {"port", o.port}, {"logs", join(o.data_dir, "logs")}}));
    if (o.user && !o.user->empty())
        say(r, t("installer.windows.group_member", {{"user", *o.user}, {"group", std::string(OPERATORS_GROUP)}}));
}

// Takes away what the install registered and the program folder, but keeps the data folder, which
// the last message names. Most removals accept that their target is missing, so a partial install
// can be cleared and the command repeated.
void uninstall(const Options& o, Runner& r, const MainDeps& deps) {
    const fs::path program = local_of(deps, o.program_dir);
    // A packaged install keeps its record there; removing it from here would leave the installer's own
    // entries (uninstaller, payload copy) behind and delete its program files.
    if (routine::read_manifest(program))
        throw InstallError(t("installer.windows.packaged_install",
                             {{"path", o.program_dir}, {"manifest", join(o.program_dir, "install.json")}}));
    say(r, t("installer.windows.header_service"));
    // Windows merely marks a running service for deletion and keeps it until it stops, so the stop
    // comes first.
    _stop_service(r, deps.dev.sleep);
    if (_service_exists(r)) r.run({"sc", "delete", std::string(SERVICE_ID)});
    say(r, t("installer.windows.header_tasks"));
    // schtasks answers 1 when the task does not exist, as reg does for a missing value or key
    // below.
    r.run({"schtasks", "/delete", "/tn", std::string(TASK_NAME), "/f"}, {0, 1});
    r.run({"reg", "delete", std::string(RUN_KEY), "/v", std::string(TRAY_RUN_VALUE), "/f"}, {0, 1});
    r.powershell("Remove-Item -LiteralPath " + platform::ps_literal(join(start_menu_dir(), SHORTCUT_NAME)) +
                 " -ErrorAction SilentlyContinue");
    r.run({"reg", "delete", std::string(AUMID_KEY) + "\\" + std::string(APP_USER_MODEL_ID), "/f"}, {0, 1});
    r.run({"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + std::string(FIREWALL_RULE)}, {0, 1});
    // Names the same path that step_defender excludes; the error setting lets this pass when no
    // exclusion was made.
    r.powershell("Remove-MpPreference -ExclusionPath " + platform::ps_literal(o.data_dir) +
                 " -ErrorAction SilentlyContinue");
    // net answers 2 when the group does not exist.
    r.run({"net", "localgroup", std::string(OPERATORS_GROUP), "/delete"}, {0, 2});
    say(r, t("installer.source.header_program_dir", {{"path", o.program_dir}}));
    // Programs still running from the folder would keep their files locked and make the removal
    // below fail.
    _stop_holders(o, r, deps.dev.sleep);
    if (!r.dry_run) {
        std::error_code ec;
        // The lookup does not follow links, and remove_all deletes a link itself, not its target.
        // A failed removal throws and ends in main's handler.
        if (fs::exists(fs::symlink_status(program, ec))) fs::remove_all(program);
    }
    say(r, t("installer.windows.uninstalled", {{"data", o.data_dir}}));
}

bool _is_admin() { return platform::system_winapi()->is_user_an_admin(); }

std::string usage_text() {
    const ArgumentParser p = parser();
    return with_action(p.format_usage());
}

std::string help_text() {
    const ArgumentParser p = parser();
    return rewrite(p.format_help(), p);
}

int main(const std::vector<std::string>& argv, const MainDeps& deps) {
    // Bound outside the try block so that the handlers at the end can still write to err.
    std::ostream& err = deps.err ? *deps.err : std::cerr;
    std::ostream& help = deps.help_out ? *deps.help_out : std::cout;
    try {
        const auto getenv = deps.getenv ? deps.getenv : EnvLookup(platform::environment_variable);

        const ArgumentParser p = parser();
        std::vector<std::string> actions;
        // Separates the action words from the options, so the parser sees just the options it
        // knows.
        const std::vector<std::string> rest = split_action(p, argv, actions);
        std::ostringstream parsed_out, parsed_err;
        const ParseResult parsed = p.parse(rest, parsed_out, parsed_err);
        // Covers a request for help as well as bad arguments; the parser wrote into the two
        // buffers, and its status becomes the exit status.
        if (parsed.stopped()) {
            help << rewrite(parsed_out.str(), p) << std::flush;
            err << rewrite(parsed_err.str(), p) << std::flush;
            return *parsed.exit_status;
        }
        // Has to come before actions[0] is read, as the list may be empty.
        if (const auto problem = action_problem(actions)) {
            err << usage_text();
            err << p.prog() << ": error: " << *problem << "\n";
            return 2;
        }
        const std::string action = actions[0];
        const ParsedOptions& opts = parsed.options;

        Options o;
        const fs::path root = deps.install_root ? *deps.install_root : paths::default_install_root();
        std::error_code ec;
        // Commands, the service and the .pth file run from other folders, so the root must be
        // absolute. weakly_canonical also resolves links and accepts a tail that does not exist;
        // if it reports an error, the root is used as it came.
        const fs::path resolved = fs::weakly_canonical(fs::absolute(root), ec);
        o.dev_source = text_of(ec ? root : resolved);
        // An explicit --user wins over the signed-in account. An empty name is dropped below, so
        // later code has to deal with either a name or none.
        o.user = opts.text("user") ? opts.text("user") : getenv("USERNAME");
        if (o.user && o.user->empty()) o.user.reset();
        // Without the option, the port keeps the default from Options; the same holds for
        // program_dir below.
        if (const auto* port = opts.get("port")) o.port = std::get<std::int64_t>(*port);
        o.lan = opts.flag("lan");
        o.env_tool = opts.text("env_tool") ? *opts.text("env_tool") : default_env_tool(getenv);
        o.peers = opts.text("peers").value_or(std::string(DEFAULT_PEERS));
        o.w32time = !opts.flag("no_w32time");
        o.defender = opts.flag("defender");
        o.tray = !opts.flag("no_tray");
        o.start = !opts.flag("no_start");
        o.winsw = opts.text("winsw");
        o.vcredist = opts.text("vcredist");
        if (auto dir = opts.text("program_dir")) o.program_dir = *dir;

        Runner r(opts.flag("dry_run"), deps.out ? deps.out : routine::Out(routine::print_line), deps.execute);
        const bool windows = deps.windows ? *deps.windows : platform::running_platform().is_windows();
        // A dry run passes this check and the next one, so the commands can be listed on another
        // system or without administrator rights.
        if (!r.dry_run && !windows) {
            err << t("installer.windows.err_not_windows") << "\n";
            return 2;
        }
        if (!r.dry_run && !(deps.is_admin ? deps.is_admin() : _is_admin())) {
            err << t("installer.windows.err_not_admin") << "\n";
            return 2;
        }
        // The account reaches net, icacls and PowerShell; only a plain account name may.
        if (action == "install" && o.user && !valid_account_name(*o.user)) {
            err << t("installer.windows.bad_user", {{"user", *o.user}}) << "\n";
            return 2;
        }
        if (action == "install") {
            // Asked before the first step, so a refusal leaves the machine as it was. uninstall
            // writes no service XML and needs no such check.
            if (auto problem = winsw_xml_refusal(o)) {
                err << *problem << "\n";
                return 2;
            }
        }
        if (action == "install")
            install(o, r, deps);
        else
            uninstall(o, r, deps);
        return 0;
    } catch (const std::exception& e) {
        err << t("installer.windows.err_failed", {{"error", std::string(e.what())}}) << "\n";
    } catch (...) {
        err << t("installer.windows.err_failed", {{"error", std::string("unknown error")}}) << "\n";
    }
    // Reached from both handlers, after the error text has been written.
    return 1;
}

}  // namespace orvane::install::windows_steps
