// The macOS steps that load the service and the tray agents, open the web page, and turn network time on.
#include "orvane/install/routine/macos/backend.hpp"
#include "orvane/install/routine/steps.hpp"

namespace orvane::install::routine::macos_os {

// Reloads the daemon, then the tray agent of each account, and on a fresh install waits for the
// port and opens the web page. Other actions, or an empty account list, leave outcome untouched.
void MacBackend::_start(const Options& o, const Answers& a, RunOutcome& outcome) {
    const std::string launchctl(LAUNCHCTL);
    cmd.try_run({launchctl, "bootout", "system/" + std::string(SERVICE_LABEL)});
    const std::vector<std::string> load = {launchctl, "bootstrap", "system", detail::_s(daemon_plist())};
    bool loaded = false;
    // launchd can refuse a bootstrap while the old job is still going away, so quiet tries come
    // first, with a one-second wait after each failure. A BOOTSTRAP_TRIES of 4 would give three
    // here and the last through cmd.run below.
    for (int attempt = 1; attempt < BOOTSTRAP_TRIES && !loaded; ++attempt) {
        if (cmd.try_run(load) == 0)
            loaded = true;
        else
            sleep_(1.0);
    }
    if (!loaded) cmd.run(load);

    const UserIds accounts = _uids(users);
    if (o.tray) {
        for (const auto& [name, uid] : accounts) {
            const std::string domain = "gui/" + std::to_string(uid);
            cmd.try_run({launchctl, "bootout", domain + "/" + std::string(TRAY_LABEL)});
            if (cmd.try_run({launchctl, "bootstrap", domain, detail::_s(agent_plist())}) == 0)
                log().info("Started the tray icon for " + name + ".");
            else
                log().warn("could not start the tray icon for " + name + " now; it starts at the next sign-in");
        }
    }
    if (a.action() != "install" || accounts.empty()) return;

    // Only the first account gets the browser, however many were given a tray.
    const auto& [name, uid] = accounts.front();
    const int port = static_cast<int>(a.port());
    outcome.service_ready = wait_for_service(log(), port, wait_for_port_);
    if (!*outcome.service_ready) {
        outcome.opened_browser = false;
        return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    bool opened = cmd.try_run(open_url_argv(url, name, uid)) == 0;
    if (!opened) log().warn("could not open the browser; Orvane is at " + url);
    outcome.opened_browser = opened;
}

void MacBackend::_network_time() {
    const std::string tool(SYSTEMSETUP);
    std::string state = cmd.output({tool, "-getusingnetworktime"});
    auto colon = state.rfind(':');
    // The state is what follows the last colon: "Network Time: On" leaves " On", and an answer
    // without a colon is searched whole. "Off" does not contain "On", so it goes on to the switch.
    std::string last = colon == std::string::npos ? state : state.substr(colon + 1);
    if (last.find("On") != std::string::npos) {
        log().info("Network time is already on; left as it is.");
        return;
    }
    if (cmd.try_run({tool, "-setusingnetworktime", "on"}) != 0)
        log().warn("could not turn network time on; turn on 'Set time and date automatically' in System Settings");
}

}  // namespace orvane::install::routine::macos_os
