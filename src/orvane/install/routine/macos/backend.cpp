// The macOS backend object: its collaborators, folder resolution, system paths and the queries its
// steps share. The plan is in plan.cpp, the step bodies in steps.cpp, the uninstall plan in uninstall.cpp.
#include "orvane/install/routine/macos/backend.hpp"

#include <pwd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "orvane/errors.hpp"
#include "orvane/install/elevate.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/invoking_user.hpp"
#include "orvane/install/routine/macos/steps.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/plan_checks.hpp"

namespace orvane::install::routine::macos_os {

namespace {

void thread_sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::optional<Owner> service_account_ids() {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // A failed lookup and an unknown name both end as none: for an unknown name the call can
    // return 0 with a null result. The strings in pw point into buf, so only the two numeric ids
    // may leave this function.
    if (::getpwnam_r(std::string(SERVICE_USER).c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return std::nullopt;
    return Owner{found->pw_uid, found->pw_gid};
}

}  // namespace

// Empty function options are replaced by real facilities here, so that later code can call them
// unchecked; elevated_ and wait_for_port_ are the exceptions, taken as given and possibly empty.
// The options are copied, not moved, because the base class takes execute first and the member
// initializer reads it again.
MacBackend::MacBackend(MacBackendOptions o)
    : Backend(platform::or_system(o.execute), o.payload),
      execute(platform::or_system(o.execute)),
      installer_src(o.installer_src),
      open_installer(o.open_installer ? o.open_installer
                                      : OpenInstaller([](const fs::path& src) { return open_installer_source(src); })),
      daemon_dir(o.daemon_dir),
      agent_dir(o.agent_dir),
      applications_dir(o.applications_dir),
      bin_dir(o.bin_dir),
      elevated_(o.is_elevated),
      invoking_user_(o.invoking_user ? o.invoking_user
                                     : std::function<std::optional<std::string>()>(default_invoking_user)),
      uid_of_(o.uid_of ? o.uid_of : UidOf(detail::_uid_of)),
      service_owner_(o.service_owner ? o.service_owner : std::function<std::optional<Owner>()>(service_account_ids)),
      wait_for_port_(o.wait_for_port),
      sleep_(o.sleep ? o.sleep : std::function<void(double)>(thread_sleep)),
      user_logs_(o.user_logs ? o.user_logs : UserLogs([] { return user_log_dirs("darwin"); })) {}

bool MacBackend::is_elevated() {
    // A supplied check replaces the system's own answer, whether it says yes or no.
    if (elevated_) return elevated_();
    return elevate::is_elevated();
}

std::optional<Folders> MacBackend::resolve(const Answers& a) {
    // An empty folder answer counts as none.
    auto given = [](const std::optional<fs::path>& p) { return p && !p->empty() ? p : std::nullopt; };
    return routine::resolve(given(a.install_dir()), given(a.data_dir()), default_install_dir("darwin"),
                            default_data_dir("darwin"));
}

// Only a manifest read from the resolved install folder counts; program files alone do not make an
// installation.
bool MacBackend::is_installed(const Answers& a) { return read_manifest(resolve(a)->install_dir).has_value(); }

Staging MacBackend::staging() {
    Staging s;
    s.parent = fs::path("/tmp");
    return s;
}

Options MacBackend::options(const Answers& a, const fs::path& install, const fs::path& data,
                            const std::vector<std::string>& users) const {
    // uid and gid keep the record's default of 299 until the account step writes the chosen ids.
    // With frozen set and dev_source unset, the service program resolves to app/orvane-core inside
    // the program folder.
    Options o;
    o.program_dir = install;
    o.data_dir = data;
    o.user = users.empty() ? std::nullopt : std::optional<std::string>(users.front());
    o.port = static_cast<int>(a.port());
    o.lan = a.lan();
    // An unanswered tray question means yes.
    o.tray = a.tray().value_or(true);
    o.start = a.start();
    o.time_server = std::nullopt;
    o.frozen = true;
    return o;
}

// Only the last part of LAUNCHER_APP, "Orvane.app", is used, so the bundle follows a changed
// applications_dir.
fs::path MacBackend::launcher() const { return applications_dir / fs::path(std::string(LAUNCHER_APP)).filename(); }

fs::path MacBackend::daemon_plist() const { return daemon_dir / (std::string(SERVICE_LABEL) + ".plist"); }

fs::path MacBackend::agent_plist() const { return agent_dir / (std::string(TRAY_LABEL) + ".plist"); }

// A membership that cannot be read counts as empty, so context() can still settle the users when
// the query fails. Exceptions of other types pass through.
std::vector<std::string> MacBackend::_group_members() {
    try {
        return group_members(
            cmd.output({std::string(DSCL), ".", "-read", "/Groups/" + std::string(GROUP), "GroupMembership"}));
    } catch (const std::system_error&) {
        return {};
    } catch (const InstallError&) {
        return {};
    }
}

UserIds MacBackend::_uids(const std::vector<std::string>& names) {
    UserIds out;
    for (const auto& name : names) {
        // A name that could be read as an option or a path never reaches launchctl or sudo.
        if (!valid_account_name(name)) continue;
        // Names without a user id are dropped, so the result can be shorter than the input; order
        // and duplicates are kept.
        if (auto uid = uid_of_(name)) out.emplace_back(name, *uid);
    }
    return out;
}

// Asks through execute and reads the exit code itself, because failure is an ordinary answer here:
// launchctl print exits nonzero for a service that is not loaded.
bool MacBackend::_daemon_loaded() { return execute->run({std::string(LAUNCHCTL), "print", daemon_target()}).code == 0; }

std::unique_ptr<Backend> make_mac_backend(const MacBackendOptions& options) {
    return std::make_unique<MacBackend>(options);
}

}  // namespace orvane::install::routine::macos_os
