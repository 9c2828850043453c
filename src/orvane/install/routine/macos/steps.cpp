// The macOS steps that stop the running service, create the accounts, the data folder and the records,
// and copy the program.
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/install/routine/macos/accounts.hpp"
#include "orvane/install/routine/macos/backend.hpp"
#include "orvane/install/routine/macos/utilities.hpp"
#include "orvane/install/routine/macos/texts.hpp"
#include "orvane/install/routine/records.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/text/text.hpp"
#include "orvane/posix/atomic_write.hpp"

namespace orvane::install::routine::macos_os {

namespace {

std::string service_owner() { return std::string(SERVICE_USER) + ":" + std::string(GROUP); }

std::string daemon_target() { return "system/" + std::string(SERVICE_LABEL); }

std::string tray_target(unsigned long uid) { return "gui/" + std::to_string(uid) + "/" + std::string(TRAY_LABEL); }

}  // namespace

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
        if (auto uid = uid_of_(name)) out.emplace_back(name, *uid);
    }
    return out;
}

bool MacBackend::_daemon_loaded() { return execute->run({std::string(LAUNCHCTL), "print", daemon_target()}).code == 0; }

void MacBackend::_bootout_daemon(double timeout_s) {
    const long checks = static_cast<long>(std::floor(timeout_s / 2));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        int rc = cmd.try_run({std::string(LAUNCHCTL), "bootout", daemon_target()});
        for (long i = 0; i < checks; ++i) {
            if (!_daemon_loaded()) return;
            sleep_(1.0);
        }
        log().warn("launchd still has " + std::string(SERVICE_LABEL) + " after bootout (exit " + std::to_string(rc) +
                   ", try " + std::to_string(attempt) + ")");
    }
    throw InstallError(t("installer.macos.service_still_loaded", {{"label", std::string(SERVICE_LABEL)}}));
}

void MacBackend::_stop(const Options& o, const Answers& a) {
    if (lexists(daemon_plist()) || _daemon_loaded()) _bootout_daemon();
    if (a.action() == "install") return;
    for (const auto& [name, uid] : _uids(users)) cmd.try_run({std::string(LAUNCHCTL), "bootout", tray_target(uid)});
    cmd.try_run({std::string(PKILL), "-f", tray_pattern(o.command())});
}

void MacBackend::_copy_app(const fs::path& src, const fs::path& dest) {
    copy_tree(src, dest);
    cmd.run({std::string(CHOWN), "-R", "-h", "root:wheel", detail::_s(dest)});
    secure_tree(
        dest, [this](const std::string& text) { log().warn(text); }, true);
}

void MacBackend::_accounts(Options& o) {
    const std::string dscl(DSCL);
    if (cmd.try_run({dscl, ".", "-read", "/Users/" + std::string(SERVICE_USER)}) != 0) {
        o.uid = free_id(cmd.output({dscl, ".", "-list", "/Users", "UniqueID"}), o.uid);
        o.gid = free_id(cmd.output({dscl, ".", "-list", "/Groups", "PrimaryGroupID"}), o.gid);
        for (const auto& argv : account_cmds(o)) cmd.run(argv);
    }
    if (cmd.try_run({dscl, ".", "-read", "/Groups/" + std::string(GROUP)}) != 0)
        throw InstallError(t("installer.macos.account_without_group",
                             {{"user", std::string(SERVICE_USER)}, {"group", std::string(GROUP)}}));
    if (users.empty())
        log().warn("no user to add to the " + std::string(GROUP) +
                   " group (run as root with no user known); existing members are kept");
    for (const auto& name : users) {
        if (!valid_account_name(name)) throw InstallError(t("installer.macos.bad_account", {{"name", name}}));
        cmd.run({std::string(DSEDITGROUP), "-o", "edit", "-a", name, "-t", "user", std::string(GROUP)});
        log().info(name + " is in the " + std::string(GROUP) +
                   " group from the next login (the tray can pause, resume and restart).");
    }
}

void MacBackend::chown_service_owner(const fs::path& path) {
    cmd.run({std::string(CHOWN), "-h", service_owner(), detail::_s(path)});
}

void MacBackend::_data(const Options& o) {
    fs::create_directories(o.data_dir / "logs");
    const fs::path config = o.config();
    // Whatever stands at the path, a dangling link included, is left as it is.
    if (!lexists(config)) posix::write_new(config, config_text(o), 0640);
    chown_service_owner(o.data_dir);
    chown_service_owner(o.data_dir / "logs");
    chown_service_owner(config);
    posix::set_folder_mode(o.data_dir, 0750);
}

void MacBackend::_eula(const Answers& a, const fs::path& data, const std::optional<fs::path>& payload_dir) {
    if (auto record = record_eula(a, data, payload_dir, log())) chown_service_owner(*record);
    for (const auto& path : record_consent(a, data, log())) chown_service_owner(path);
}

}  // namespace orvane::install::routine::macos_os
