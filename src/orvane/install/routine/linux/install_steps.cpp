// The Linux steps that copy the program, create the accounts and the data folder, record the agreement,
// keep the uninstaller, and register the service with its updater units and system rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/file_replace.hpp"
#include "orvane/install/constants.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/linux/update_units.hpp"
#include "orvane/install/routine/linux_texts.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/port.hpp"
#include "orvane/install/routine/records.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/posix/atomic_write.hpp"
#include "orvane/posix/errors.hpp"
#include "orvane/posix/open.hpp"

namespace orvane::install::routine {

namespace {

// The "user:group" form that chown takes.
const std::string OWNER = std::string(SERVICE_USER) + ":" + std::string(GROUP);

// A folder of the update spool: a link or a file in its place goes, a missing folder is made, then
// owner and mode are set.
void spool_dir(Commands& cmd, const fs::path& dir, mode_t mode, const std::string& owner) {
    std::error_code ec;
    // Looks at the entry itself, so a link to a folder is seen as a link and not as the folder
    // behind it.
    auto st = fs::symlink_status(dir, ec);
    if (fs::is_symlink(st) || (fs::exists(st) && !fs::is_directory(st))) fs::remove(dir);
    // A folder left by an earlier run is fine. The umask can narrow the mode given here, which is
    // why it is set again below.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) posix::throw_errno(errno, "cannot create the folder", dir);
    cmd.run({"chown", owner, dir});
    posix::set_folder_mode(dir, mode);
}

}  // namespace

void LinuxBackend::_write(const fs::path& path, const std::string& text, mode_t mode) {
    // A bare file name has an empty parent path, which cannot be created.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    atomic_write_text(path, text, mode);
}

void LinuxBackend::_copy_app(const fs::path& src, const fs::path& dest) {
    copy_tree(src, dest);
    // With -h a link in the tree changes owner itself, not the file it points to.
    cmd.run({"chown", "-R", "-h", "root:root", dest});
    secure_tree(
        dest, [this](const std::string& w) { log().warn(w); }, true);
}

void LinuxBackend::_trim_app(const fs::path& app) {
    rollback::remove_tree_quietly(app / std::string(timesync_linux::CHRONY_PAYLOAD_DIR));
}

// Only works out where the copy belongs and writes nothing. There is no such place without an
// install folder, or when the installer's source is unset or not a regular file.
std::optional<fs::path> LinuxBackend::kept_installer_copy(const std::optional<fs::path>& install) const {
    if (!install || !installer_src) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*installer_src, ec)) return std::nullopt;
    return *install / std::string(INSTALLER_NAME);
}

// Keeps the installer, then writes the command wrapper that refers to it, then the manifest. Each
// step throws on failure, so the manifest is written only once the others have succeeded.
void LinuxBackend::_uninstaller(const Answers& a, const fs::path& install, const fs::path& app, const fs::path& data) {
    std::optional<fs::path> copy = kept_installer_copy(install);
    if (copy) {
        std::error_code ec;
        // When the installer runs from its own kept copy, both paths are one file and there is
        // nothing to copy. A failed comparison, as with a copy that does not exist yet, counts as
        // different.
        bool same = fs::equivalent(*installer_src, *copy, ec);
        if (ec) same = false;
        if (!same) {
            fs::create_directories(install);
            posix::atomic_copy(*installer_src, *copy, {.mode = 0755, .sync_folder = false});
        }
        // Through a descriptor, so a link planted at the copy's name is not followed.
        const posix::UniqueFd fd = posix::open_read_no_follow(*copy);
        if (fd.get() < 0) posix::throw_errno(errno, "cannot open", *copy);
        // Needed even when the copying was skipped, since the file already there may have another
        // mode.
        if (::fchmod(fd.get(), 0755) != 0) posix::throw_errno(errno, "cannot set the mode of", *copy);
    } else {
        log().warn("this installer is not a single program, so no copy is kept for 'orvane uninstall'");
    }
    _write(bin_dir / "orvane", wrapper_script(app / std::string(APP_EXE), copy, install), 0755);
    write_manifest(install, data, a, record_users);
}

void LinuxBackend::_accounts(const Answers& a, const fs::path& data) {
    (void)a;
    const std::string group(GROUP), user(SERVICE_USER);
    // getent and id exit with 0 for a name that exists, so a repeated install creates nothing
    // twice. The group comes first because useradd's --gid needs it to exist.
    if (cmd.try_run({"getent", "group", group}) != 0) cmd.run({"groupadd", "--system", group});
    if (cmd.try_run({"id", "-u", user}) != 0) {
        std::vector<std::string> argv = {"useradd", "--system", "--gid", group};
        // useradd fails on an unknown group, so audio is asked for only where the system has it.
        if (cmd.try_run({"getent", "group", "audio"}) == 0) {
            argv.push_back("--groups");
            argv.push_back("audio");
        }
        for (const char* s : {"--no-create-home", "--home-dir"}) argv.push_back(s);
        argv.push_back(data.string());
        argv.push_back("--shell");
        argv.push_back("/usr/sbin/nologin");
        argv.push_back(user);
        cmd.run(CommandLine(argv));
    }
    if (users.empty()) {
        log().warn("no user to add to the " + group +
                   " group (run as root with no user known); existing members are kept");
        return;
    }
    for (const auto& name : users) {
        // The -a matters: -G alone would take the user out of every supplementary group not
        // listed.
        cmd.run({"usermod", "-aG", group, name});
        // The exit code is ignored, so a system without this group does not stop the install.
        cmd.try_run({"usermod", "-aG", "systemd-journal", name});
        log().info(name + " is in the " + group +
                   " group from the next login (start/stop/restart without a password).");
    }
}

void LinuxBackend::_data(const Answers& a, const fs::path& data) {
    fs::create_directories(data);
    const fs::path cfg = data / "config.toml";
    std::error_code ec;
    // A link counts as an existing config even when its target is missing, so whatever the
    // administrator put there is kept.
    auto st = fs::symlink_status(cfg, ec);
    // A missing file is the normal first install. Any other error must not pass for "missing" and
    // lead to a write.
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot inspect", cfg, ec);
    if (!fs::exists(st)) {
        std::string text = config_toml(a.lan() ? "0.0.0.0" : "127.0.0.1", a.port(), data);
        posix::write_new(cfg, text, 0644);
    }
    cmd.run({"chown", OWNER, data});
    // The set-group-ID bit gives new files in the folder the folder's group, and 775 lets that
    // group write there.
    if (::chmod(data.c_str(), 02775) != 0) posix::throw_errno(errno, "cannot set the mode of", data);
}

void LinuxBackend::_eula(const Answers& a, const fs::path& data, const std::optional<fs::path>& payload) {
    // Records get the service account as owner through their descriptors before they take their names: a
    // chown of the path afterwards could be raced into a hard link that gives away a file of root's.
    const std::optional<Owner> owner = service_owner_();
    // The chown by path is only the fallback for when no owner was known to pass in.
    if (auto record = record_eula(a, data, payload, log(), owner); record && !owner)
        cmd.run({"chown", "-h", OWNER, *record});
    for (const auto& p : record_consent(a, data, log(), owner)) cmd.run({"chown", "-h", OWNER, p});
}

// Reads the fourth field of getent's line: "staff:x:50:user1,user2" gives user1 and user2. A
// missing group or a getent that cannot run gives an empty list instead of an error.
std::vector<std::string> LinuxBackend::_group_members() {
    std::string out;
    try {
        out = cmd.output({"getent", "group", GROUP});
    } catch (const InstallError&) {
        return {};
    } catch (const std::system_error&) {
        return {};
    }
    auto first = out.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    out = out.substr(first);
    std::string line = out.substr(0, out.find_first_of("\r\n"));
    auto last = line.find_last_not_of(" \t\f\v");
    line = last == std::string::npos ? std::string() : line.substr(0, last + 1);
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Empty fields are kept, so the member list stays at index 3 even when the password field is
    // empty.
    for (;;) {
        auto colon = line.find(':', start);
        fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    std::vector<std::string> members;
    if (fields.size() <= 3) return members;
    const std::string& list = fields[3];
    start = 0;
    for (;;) {
        auto comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // A group without members has an empty fourth field, which would otherwise yield one empty
        // name. The service account is left out so that it is not taken for a user.
        if (!name.empty() && name != SERVICE_USER) members.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return members;
}

std::pair<std::vector<std::string>, std::vector<std::string>> LinuxBackend::_known_users(const Answers& a,
                                                                                         const fs::path& install) {
    std::optional<std::string> invoker = invoking_user_();
    // The manifest and the group are passed as functions, so they are read only if known_users
    // calls them.
    return known_users(
        a, invoker, [install] { return manifest_users(read_manifest(install)); }, [this] { return _group_members(); });
}

// Service unit and system rules.

void LinuxBackend::_update_helper(const fs::path& install, const fs::path& app, const fs::path& data) {
    _write(unit_dir / std::string(update_helper::UNIT), update_helper::unit_text(app / std::string(APP_EXE), data));
    _write(unit_dir / std::string(update_helper::PATH_UNIT), update_helper::path_unit_text(install));
    // Removing a file that is not there is no error, so this also suits a first install.
    fs::remove(polkit_dir / std::string(update_helper::OLD_POLKIT_FILE));
    const fs::path spool = install / std::string(update_helper::REQUEST_DIR);
    // The spool itself belongs to root and its subfolders to the service account: the service can
    // put files into them but cannot rename or replace the folders.
    spool_dir(cmd, spool, 0755, "root:root");
    for (auto sub : {update_helper::REQUEST_TMP, update_helper::REQUEST_NEW})
        spool_dir(cmd, spool / std::string(sub), 0700, OWNER);
    // systemd must reread its units before it can enable the new ones. The spool is made before
    // this, so the folders exist when the path unit starts watching.
    cmd.run({"systemctl", "daemon-reload"});
    cmd.run({"systemctl", "enable", update_helper::PATH_UNIT});
    // enable only takes effect from the next boot; start makes the watching begin now.
    cmd.run({"systemctl", "start", update_helper::PATH_UNIT});
}

void LinuxBackend::_service(const Answers& a, const fs::path& app, const fs::path& data, const fs::path& unit) {
    (void)a;
    _write(unit, unit_text(app, data));
    cmd.run({"systemctl", "daemon-reload"});
    // Enabled for the next boot but not started in this step.
    cmd.run({"systemctl", "enable", UNIT});
}

void LinuxBackend::_polkit_rule() {
    // The rule is written before the version is asked for, because the version only decides on the
    // warning. Without a working pkaction the rule stays and no warning is given.
    _write(polkit_dir / std::string(POLKIT_FILE), std::string(POLKIT_RULE));
    std::string out;
    try {
        out = cmd.output({"pkaction", "--version"});
    } catch (const InstallError&) {
        return;
    } catch (const std::system_error&) {
        return;
    }
    if (polkit_too_old(out))
        log().warn(
            "this system's polkit (0.105, as on Ubuntu 22.04) ignores .rules files, so group members still need sudo "
            "to start or stop the service (updates do not need polkit)");
}

// Only the file name of the constant is used, so the rule follows `udev_dir` wherever that points.
fs::path LinuxBackend::udev_rule_path() const { return udev_dir / fs::path(std::string(UDEV_RULE_PATH)).filename(); }

void LinuxBackend::_udev_rule() {
    _write(udev_rule_path(), std::string(UDEV_RULE));
    _udev_reload();
}

void LinuxBackend::_udev_reload() {
    // Exit codes are ignored: the rule file is already in place, and a failed reload does not fail
    // the install.
    for (const auto& argv : UDEV_RELOAD) cmd.try_run(CommandLine(argv));
}

void LinuxBackend::_tailscale_operator() {
    if (!which_("tailscale")) return;
    const std::string user(SERVICE_USER);
    // A refusal by Tailscale only costs HTTPS access from the app, so it ends in a warning with
    // the command to run by hand.
    if (cmd.try_run({"tailscale", "set", "--operator=" + user}) == 0) {
        log().info("Tailscale: " + user + " may manage serve (tailscale set --operator)");
    } else {
        log().warn("could not make " + user + " Tailscale's operator; run 'sudo tailscale set --operator=" + user +
                   "' to turn on HTTPS access from the app");
    }
}

std::vector<fs::path> LinuxBackend::_service_files(const fs::path& install) const {
    (void)install;
    // Lists paths without checking that they exist. The older polkit file is included although
    // _update_helper removes it, so a leftover one is still covered.
    return {unit_dir / std::string(UNIT),
            unit_dir / std::string(update_helper::UNIT),
            unit_dir / std::string(update_helper::PATH_UNIT),
            polkit_dir / std::string(POLKIT_FILE),
            polkit_dir / std::string(update_helper::OLD_POLKIT_FILE),
            udev_rule_path()};
}

}  // namespace orvane::install::routine
