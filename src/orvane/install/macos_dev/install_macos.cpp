/*
 * Installs or removes a development copy of the service from the command line. main sorts the
 * arguments into an Options and checks account, folder names, root rights and environment tool
 * before the first step. It then hands the Options and one Runner to install, which walks a fixed
 * list of steps, or to uninstall, which takes away service, tray, launcher, accounts and program
 * folder in that order. The Runner carries the dry-run flag, and code that deletes files directly
 * has to test it itself. A failing command throws, which main turns into an exit code.
 */
#include "orvane/install/macos_dev/install_macos.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "orvane/build_flavor.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/installer_main/parser.hpp"
#include "orvane/install/routine/macos/steps.hpp"
#include "orvane/install/routine/macos/utilities.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::macos_dev {

using namespace routine::macos_os;
using routine::macos_os::detail::_s;

namespace {

const char* DESCRIPTION =
    "Install this checkout in place as the macOS daemon (a development install). Packaged installs come from the "
    "installer (orvane-installer).";

// The second argument of each option is the key main reads it by, so the two must change together.
// No default is passed to the parser: for an absent option main fills one in or leaves the Options
// value alone.
ArgumentParser parser(std::string prog) {
    ArgumentParser p(std::move(prog), DESCRIPTION, "");
    p.add_text("--program-dir", "program_dir", "program folder (default /usr/local/orvane)", "DIR");
    p.add_text("--user", "user", "account the daemon or agent runs as (default: the user who ran sudo)", "USER");
    p.add_integer("--port", "port", "web port of the service (default 3600)", "PORT");
    p.add_switch("--lan", "lan", true,
                 "serve on all network interfaces instead of the loopback address (the macOS firewall will then ask "
                 "about the runtime's program)");
    p.add_switch("--agent", "agent", true, "server as a LaunchAgent in the user's login session (TCC prompt works)");
    p.add_text("--env-tool", "env_tool", "program of the environment tool that provisions the runtime", "PATH");
    p.add_text("--time-server", "time_server", "network time server (default " + std::string(DEFAULT_TIME_SERVER) + ")",
               "HOST");
    p.add_switch("--no-time", "no_time", true, "leave network time alone");
    p.add_switch("--no-tray", "no_tray", true, "do not install the tray icon");
    p.add_switch("--no-start", "no_start", true, "install the service without starting it");
    p.add_switch("--dry-run", "dry_run", true, "print the commands only");
    return p;
}

// The account that ran the command: the one that ran sudo, else the real user.
unsigned long invoking_uid(const std::optional<std::string>& sudo_uid, unsigned real_uid) {
    // At most nine digits are taken, so stoul can neither overflow nor throw: 501 is used, while
    // an empty, signed or ten-digit text falls back to the real user id.
    if (sudo_uid && !sudo_uid->empty() && sudo_uid->size() < 10 &&
        std::all_of(sudo_uid->begin(), sudo_uid->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::stoul(*sudo_uid);
    return real_uid;
}

bool holds_dev_install(const fs::path& program_dir) {
    return lexists(program_dir / std::string(ENV_DIR_NAME)) || lexists(program_dir / std::string(RUNTIME_DIR_NAME));
}

bool inside(const fs::path& outer, const fs::path& inner) {
    // Compares whole path components, so /usr/local/orvane contains itself and
    // /usr/local/orvane/src but not /usr/local/orvane2. Only the text counts; nothing is looked up
    // on disk.
    auto o = outer.lexically_normal(), i = inner.lexically_normal();
    auto [a, b] = std::mismatch(o.begin(), o.end(), i.begin(), i.end());
    // The second case is an outer path with a trailing slash, whose last component is empty:
    // /usr/local/orvane/ still contains /usr/local/orvane.
    return a == o.end() || (a != o.end() && a->empty() && std::next(a) == o.end());
}

}  // namespace

void install(Options& o, Runner& r, const fs::path& launcher_app) {
    const auto& steps = install_steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        r.say(t("installer.source.step_header", {{"title", steps[i].first}}));
        // The step at index 5 is called directly because it also needs the launcher app's path,
        // which the two-argument calls of the table cannot pass. The number follows the order of
        // install_steps(), so adding or moving an earlier step means changing it here.
        if (i == 5)
            step_launcher(o, r, launcher_app);
        else
            steps[i].second(o, r);
    }
    r.say(t("installer.source.installed",
            {{"host", o.lan ? "<this-mac>" : "127.0.0.1"}, {"port", o.port}, {"logs", _s(o.run_data_dir() / "logs")}}));
    r.say(t("installer.macos.microphone_1"));
    r.say(t("installer.macos.microphone_2"));
}

void uninstall(Options& o, Runner& r, const fs::path& launcher_app) {
    r.say(t("installer.macos.header_service_tray"));
    detail::_bootout(r, "system", std::string(SERVICE_LABEL));
    const std::string plist_name = std::string(SERVICE_LABEL) + ".plist";
    // Both the daemon's and the agent's property list are removed, since nothing here tells which
    // of the two the install wrote.
    for (const fs::path& plist : {fs::path(std::string(DAEMON_DIR)) / plist_name,
                                  fs::path(std::string(AGENT_DIR)) / plist_name, o.tray_plist()}) {
        r.say(t("installer.macos.removing", {{"path", _s(plist)}}));
        if (!r.dry_run) remove_file(plist);
    }
    // Only the trays of this checkout's runtime, never every "orvane tray" of every account.
    r.run(stop_trays_argv(o.command()), {0, 1});
    r.say(t("installer.macos.removing", {{"path", _s(launcher_app)}}));
    if (!r.dry_run) remove_entry_quietly(launcher_app);
    r.say(t("installer.macos.header_accounts"));
    // A code other than 0 or 56 throws, which ends the uninstall with the program folder still in
    // place.
    for (const auto& argv : delete_account_cmds()) r.run(argv, {0, 56});
    r.say(t("installer.source.header_program_dir", {{"path", _s(o.program_dir)}}));
    if (!r.dry_run && lexists(o.program_dir)) {
        const bool holds_checkout = o.dev_source && inside(o.program_dir, *o.dev_source);
        // Each of three grounds is enough to keep the folder: system_folder claims it, it contains
        // this checkout, or it has neither the environment nor the runtime folder of a development
        // install. With the checkout in /usr/local/orvane/src, removing /usr/local/orvane would
        // delete the sources too.
        if (system_folder(o.program_dir) || holds_checkout || !holds_dev_install(o.program_dir))
            r.say(t("installer.macos.program_dir_kept", {{"path", _s(o.program_dir)}}));
        else
            remove_entry(o.program_dir);
    }
    r.say(t("installer.macos.uninstalled", {{"data", _s(o.run_data_dir())}}));
}

int main(const std::vector<std::string>& argv, const MainDeps& deps) {
    std::ostream& err = deps.err ? *deps.err : std::cerr;
    std::ostream& help = deps.help_out ? *deps.help_out : std::cout;
    auto getenv = deps.getenv ? deps.getenv : [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };

    ArgumentParser p = parser(build_flavor::cli_name() + " install-macos");
    std::vector<std::string> actions;
    std::vector<std::string> rest = split_action(p, argv, actions);
    ParseResult parsed = p.parse(rest, help, err);
    if (parsed.stopped()) return *parsed.exit_status;
    if (const auto problem = action_problem(actions)) {
        err << p.format_usage();
        err << p.prog() << ": error: " << *problem << "\n";
        return 2;
    }
    // Read without a check of its own, so action_problem above must already have turned away a
    // command line without an action.
    const std::string action = actions[0];
    const ParsedOptions& opts = parsed.options;

    Options o;
    o.dev_source = deps.install_root ? *deps.install_root : paths::default_install_root();
    // An empty --user does not fall back to SUDO_USER: the option counts as given, the next line
    // clears it, and an install then stops for want of an account.
    o.user = opts.text("user") ? opts.text("user") : getenv("SUDO_USER");
    if (o.user && o.user->empty()) o.user.reset();
    if (auto port = opts.get("port")) o.port = static_cast<int>(std::get<std::int64_t>(*port));
    o.lan = opts.flag("lan");
    o.agent = opts.flag("agent");
    o.env_tool = opts.text("env_tool") ? *opts.text("env_tool") : default_env_tool();
    // An unset server means network time is left alone, so --no-time wins when --time-server is
    // given as well.
    o.time_server =
        opts.flag("no_time")
            ? std::nullopt
            : std::optional<std::string>(opts.text("time_server").value_or(std::string(DEFAULT_TIME_SERVER)));
    o.tray = !opts.flag("no_tray");
    o.start = !opts.flag("no_start");
    // Keeps the later steps independent of the current directory: started in /Users/dev, ../orvane
    // becomes /Users/orvane.
    if (auto dir = opts.text("program_dir")) o.program_dir = fs::absolute(*dir).lexically_normal();

    if (action == "install" && !o.user) {
        err << t("installer.macos.err_no_user") << "\n";
        return 2;
    }
    // The account reaches chown and the property list; an uninstall uses none.
    if (action == "install" && !valid_account_name(*o.user)) {
        err << t("installer.macos.bad_account", {{"name", *o.user}}) << "\n";
        return 2;
    }
    // Both folders end up in the property lists; a name XML cannot carry would stop the service step
    // after the runtime was already provisioned.
    if (action == "install")
        for (const fs::path& folder : {*o.dev_source, o.program_dir})
            if (!platform::xml_text_ok(_s(folder))) {
                err << t("installer.macos.folder_not_xml", {{"path", text_forms::decode_utf8_replace(_s(folder))}})
                    << "\n";
                return 2;
            }
    // Built before the root check, which reads its dry_run. A dry run may go on without root
    // because the Runner then executes nothing.
    Runner r(opts.flag("dry_run"), deps.out ? deps.out : routine::Out(routine::print_line), deps.execute);
    const unsigned euid = deps.euid ? deps.euid() : static_cast<unsigned>(::geteuid());
    if (!r.dry_run && euid != 0) {
        err << t("installer.macos.err_not_root") << "\n";
        return 2;
    }
    const fs::path app = deps.launcher_app ? *deps.launcher_app : fs::path(std::string(LAUNCHER_APP));
    try {
        // The tool runs as root: judged before any step, against the account that ran the command.
        if (action == "install" && !r.dry_run)
            check_env_tool(o.env_tool,
                           invoking_uid(getenv("SUDO_UID"), deps.uid ? deps.uid() : static_cast<unsigned>(::getuid())));
        if (action == "install")
            install(o, r, app);
        else
            uninstall(o, r, app);
    } catch (const InstallError& e) {
        // Steps finished before the failure are not undone.
        err << t("installer.macos.err_failed", {{"error", std::string(e.what())}}) << "\n";
        return 1;
    }
    return 0;
}

}  // namespace orvane::install::macos_dev
