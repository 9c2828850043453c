#pragma once
// The macOS backend: turns the settled answers into the steps that install, upgrade, repair or remove
// the service as a launchd daemon run by a hidden account, with a tray agent per desktop user, a
// launcher app, a command wrapper and network time. It has no undo plan: a failed step leaves what the
// steps before it did, so no step carries an undo and there is no undo file. Every outside facility is
// an option whose default is the real one. The plan and its step keys are in plan, the step bodies in
// steps, the uninstall plan in uninstall, the file texts in texts, the install record in options.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/file_replace.hpp"
#include "orvane/install/answers.hpp"
#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/installer_source.hpp"
#include "orvane/install/routine/macos/constants.hpp"
#include "orvane/install/routine/macos/options.hpp"
#include "orvane/install/routine/macos/utilities.hpp"

namespace orvane::install::routine::macos_os {

namespace fs = std::filesystem;

// The construction options; every empty member takes its default.
// invoking_user defaults to default_invoking_user, user_logs to user_log_dirs("darwin").
struct MacBackendOptions : BackendBasics {
    UidOf uid_of;  // default _uid_of
    fs::path daemon_dir = std::string(DAEMON_DIR);
    fs::path agent_dir = std::string(AGENT_DIR);
    fs::path applications_dir = std::string(APPLICATIONS);
    fs::path bin_dir = std::string(BIN_DIR);
    std::function<bool(int port, double timeout_s)> wait_for_port;  // default: the shared port wait
    std::function<void(double seconds)> sleep;                      // default: the thread sleeps
    // Opens the bundle's program `installer_src` for the kept copy (default: open_installer_source).
    OpenInstaller open_installer;
    // The service account's user id and primary group, none while it does not exist (default: the
    // user database).
    std::function<std::optional<Owner>()> service_owner;
};

using UserIds = std::vector<std::pair<std::string, unsigned long>>;

class MacBackend : public Backend {
public:
    explicit MacBackend(MacBackendOptions options = {});

    bool windows() const override { return false; }
    bool macos() const override { return true; }
    bool is_elevated() override;
    std::optional<Folders> resolve(const Answers& a) override;
    bool is_installed(const Answers& a) override;
    // Inside "/tmp", with nothing to secure.
    Staging staging() override;
    // Except for an uninstall, the accounts served.
    RunContext context(const Answers& a, std::optional<Folders> folders = std::nullopt) override;
    Steps plan(const RunContext& ctx) override;

    // The options record of a run; the first of `users` is its user.
    Options options(const Answers& a, const fs::path& install, const fs::path& data,
                    const std::vector<std::string>& users = {}) const;
    fs::path launcher() const;
    fs::path daemon_plist() const;
    fs::path agent_plist() const;

    platform::ExecutePtr execute;
    std::optional<fs::path> installer_src;
    OpenInstaller open_installer;
    fs::path daemon_dir, agent_dir, applications_dir, bin_dir;

    // Queries shared by the steps (backend.cpp).
    std::vector<std::string> _group_members();
    UserIds _uids(const std::vector<std::string>& names);
    bool _daemon_loaded();

    // The bodies of the install steps (steps.cpp), in plan order; plan.hpp names the steps. `users` are
    // the accounts the run serves, `record_users` those its manifest records (the run context's).
    void _stop(const Options& o, const Answers& a, const std::vector<std::string>& users);
    void _bootout_daemon(double timeout_s = 75.0);
    void _copy_app(const fs::path& src, const fs::path& dest);
    void _accounts(Options& o, const std::vector<std::string>& users);
    void _data(const Options& o);
    void _eula(const Answers& a, const fs::path& data, const std::optional<fs::path>& payload);
    void _write_plist(const fs::path& path, const std::string& bytes);
    void _launcher(const Options& o, const fs::path& payload);
    void _tray(const Options& o);
    void _uninstaller(const Answers& a, const fs::path& install, const Options& o,
                      const std::vector<std::string>& record_users);
    void _network_time();
    // Loads the service and the tray agents and opens the web page; says in `outcome` how that went.
    void _start(const Options& o, const Answers& a, const std::vector<std::string>& users, RunOutcome& outcome);

    // The uninstall plan (uninstall.cpp).
    Steps _uninstall_steps(const RunContext& ctx);

    // The user log folders the data removal clears.
    std::vector<UserLogDir> _user_log_dirs() const { return user_logs_(); }

private:
    // The service account's ids; InstallError when the user database has no such account.
    Owner service_ids() const;

    std::function<bool()> elevated_;
    std::function<std::optional<std::string>()> invoking_user_;
    UidOf uid_of_;
    std::function<std::optional<Owner>()> service_owner_;
    std::function<bool(int, double)> wait_for_port_;
    std::function<void(double)> sleep_;
    UserLogs user_logs_;
};

// The factory that backend_for uses for "darwin".
std::unique_ptr<Backend> make_mac_backend(const MacBackendOptions& options);

}  // namespace orvane::install::routine::macos_os
