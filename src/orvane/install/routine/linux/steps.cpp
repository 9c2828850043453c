// The bodies of the Linux install steps: copying the program, the accounts and the data folder, the
// agreement records and the kept uninstaller, the service with its updater units and system rules, the
// menu entries, icons and tray autostart, the time sync, and the tray start after a run. Which step runs
// which of them, and with which undo, is in plan.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "orvane/errors.hpp"
#include "orvane/file_read.hpp"
#include "orvane/json_depth.hpp"
#include "orvane/file_replace.hpp"
#include "orvane/install/constants.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/linux/program_folder.hpp"
#include "orvane/install/routine/linux/update_units.hpp"
#include "orvane/install/routine/linux/texts.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/port.hpp"
#include "orvane/install/routine/records.hpp"
#include "orvane/install/routine/steps.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/posix/atomic_write.hpp"
#include "orvane/posix/errors.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/tree.hpp"
#include "orvane/posix/unique_fd.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine {

namespace {

// A folder of the update spool: a link or a file in its place goes, a missing folder is made, then
// owner and mode are set through its descriptor, inside the folder above opened without following.
void spool_dir(const fs::path& dir, mode_t mode, const Owner& owner) {
    const posix::UniqueFd parent = posix::open_folder(dir.parent_path());
    if (!parent) posix::throw_errno(errno, "cannot open the folder", dir.parent_path());
    const std::string name = dir.filename().string();
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        ::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        posix::throw_errno(errno, "cannot remove", dir);
    if (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST)
        posix::throw_errno(errno, "cannot create the folder", dir);
    const posix::UniqueFd fd = posix::open_folder_at(parent.get(), name.c_str());
    if (!fd) posix::throw_errno(errno, "cannot open the folder", dir);
    if (::fchown(fd.get(), owner.uid, owner.gid) != 0) posix::throw_errno(errno, "cannot set the owner of", dir);
    if (::fchmod(fd.get(), mode) != 0) posix::throw_errno(errno, "cannot set the mode of", dir);
}

// The icon files of the menu entries, relative to the icon theme's folder.
std::vector<fs::path> icon_names() {
    std::vector<fs::path> names;
    for (int n : ICON_SIZES)
        names.push_back(fs::path(std::to_string(n) + "x" + std::to_string(n)) / "apps" / "orvane.png");
    names.push_back(fs::path("scalable") / "apps" / "orvane.svg");
    return names;
}

// The folders of the made-folder record, or none when there is no record this installer could have
// written: a regular file (not through a link) owned by the installer's account and writable by no one
// else. Installs of earlier versions may have none, and then nothing extra goes.
std::vector<fs::path> recorded_folders(const fs::path& record) {
    std::vector<fs::path> out;
    posix::UniqueFd fd = posix::open_read_no_follow(record);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return out;
    auto text = file_read::read_rest(fd.get(), file_read::RECORD_LIMIT);
    if (!text) return out;
    auto doc = json_depth::parse_whole(*text);
    if (!doc || !doc->is_array()) return out;
    for (const auto& item : *doc)
        if (item.is_string()) out.emplace_back(item.get<std::string>());
    return out;
}

// The folders on the way to `folder` that are not there yet, the topmost first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.insert(missing.begin(), p);
        if (p == p.root_path()) break;
    }
    return missing;
}

}  // namespace

void LinuxBackend::_write(const fs::path& path, const std::string& text, mode_t mode) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    atomic_write_text(path, text, mode);
}

void LinuxBackend::_copy_app(const fs::path& src, const fs::path& dest) {
    copy_tree(src, dest);
    cmd.run({"chown", "-R", "-h", "root:root", dest});
    secure_tree(
        dest, [this](const std::string& w) { log().warn(w); }, true);
}

void LinuxBackend::_trim_app(const fs::path& app) {
    rollback::remove_tree_quietly(app / std::string(timesync_linux::CHRONY_PAYLOAD_DIR));
}

std::optional<fs::path> LinuxBackend::kept_installer_copy(const std::optional<fs::path>& install) const {
    if (!install || !installer_src) return std::nullopt;
    // Decided by the file the opener gives (the single file as it started), never by what stands at the
    // installer's path now: moved aside, or a pipe or a folder put at its name, it is still there to copy.
    const posix::UniqueFd src = open_installer_(*installer_src);
    struct stat st {};
    if (!src || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return *install / std::string(INSTALLER_NAME);
}

void LinuxBackend::_uninstaller(const Answers& a, const fs::path& install, const fs::path& app, const fs::path& data,
                                const std::vector<std::string>& record_users) {
    std::optional<fs::path> copy = kept_installer_copy(install);
    if (copy) {
        // Read from the file that was checked, never by its path again (installer_source.hpp).
        const posix::UniqueFd src = open_installer_(*installer_src);
        struct stat have {};
        struct stat kept {};
        const bool same = ::fstat(src.get(), &have) == 0 && ::lstat(copy->c_str(), &kept) == 0 &&
                          have.st_dev == kept.st_dev && have.st_ino == kept.st_ino;
        if (!same) {
            fs::create_directories(install);
            posix::atomic_copy_from(src.get(), *installer_src, *copy, {.mode = 0755, .sync_folder = false});
        }
        // Through a descriptor, so a link planted at the copy's name is not followed.
        const posix::UniqueFd fd = posix::open_read_no_follow(*copy);
        if (fd.get() < 0) posix::throw_errno(errno, "cannot open", *copy);
        if (::fchmod(fd.get(), 0755) != 0) posix::throw_errno(errno, "cannot set the mode of", *copy);
    } else {
        log().warn("this installer is not a single program, so no copy is kept for 'orvane uninstall'");
    }
    _write(bin_dir / "orvane", wrapper_script(app / std::string(APP_EXE), copy, install), 0755);
    write_manifest(install, data, a, record_users);
}

std::vector<AddedMembership> LinuxBackend::_accounts(const Answers& a, const fs::path& data,
                                                     const std::vector<std::string>& users,
                                                     std::vector<AddedMembership>* joined) {
    (void)a;
    const std::string group(GROUP), user(SERVICE_USER);
    if (cmd.try_run({"getent", "group", group}) != 0) cmd.run({"groupadd", "--system", group});
    if (cmd.try_run({"id", "-u", user}) != 0) {
        std::vector<std::string> argv = {"useradd", "--system", "--gid", group};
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
        return {};
    }
    // Who was in the journal's group before: the uninstall takes back only what this run added.
    const std::vector<std::string> journal_before = _group_members(JOURNAL_GROUP);
    std::vector<AddedMembership> added;
    for (const auto& name : users) {
        cmd.run({"usermod", "-aG", group, name});
        if (cmd.try_run({"usermod", "-aG", std::string(JOURNAL_GROUP), name}) == 0 &&
            std::find(journal_before.begin(), journal_before.end(), name) == journal_before.end()) {
            added.push_back({std::string(JOURNAL_GROUP), name});
            if (joined) joined->push_back(added.back());
        }
        log().info(name + " is in the " + group +
                   " group from the next login (start/stop/restart without a password).");
    }
    return added;
}

void LinuxBackend::_record_memberships(const fs::path& install, const std::vector<AddedMembership>& added) {
    if (added.empty()) return;
    change_install_records(_record_place(), [&](InstallRecords& records) {
        (void)install_entry(records, install);
        for (const auto& m : added)
            if (std::find(records.memberships.begin(), records.memberships.end(), m) == records.memberships.end())
                records.memberships.push_back(m);
    });
}

void LinuxBackend::_program_folder(const fs::path& install, const fs::path& data, MadeFolders& made) {
    std::vector<posix::MadePart> parts;
    try {
        make_program_folder(install, trust_, &parts);
    } catch (...) {
        made.program = made_above(install, parts);
        throw;
    }
    made.program = made_above(install, parts);
    // Kept outside the program folder, so a kept-data uninstall, which removes that folder, keeps it.
    change_install_records(_record_place(), [&](InstallRecords& records) {
        add_folders(install_entry(records, install, data).program, made.program);
    });
}

Owner LinuxBackend::_service_account() const {
    if (auto owner = service_owner_()) return *owner;
    throw InstallError("the " + std::string(SERVICE_USER) + " account is not in the user database");
}

posix::HeldFolder LinuxBackend::hold_data_folder(const fs::path& data, bool make) const {
    posix::HoldRules rules;
    if (trust_.admin != 0) rules.admins.push_back(trust_.admin);
    if (auto owner = service_owner_()) rules.also_own_last.push_back(owner->uid);
    rules.make = make;
    try {
        return posix::hold_folder(data.is_absolute() ? data : fs::absolute(data), rules);
    } catch (const posix::FolderRefused& e) {
        throw InstallError(data_refusal(data, e, trust_));
    }
}

std::optional<std::pair<posix::HeldFolder, std::string>> LinuxBackend::hold_data_parent(const fs::path& data) const {
    const fs::path path = (data.is_absolute() ? data : fs::absolute(data)).lexically_normal();
    if (!path.has_relative_path() || path.filename().empty()) return std::nullopt;
    posix::HoldRules rules;
    if (trust_.admin != 0) rules.admins.push_back(trust_.admin);
    rules.make = false;
    try {
        return std::make_pair(posix::hold_folder(path.parent_path(), rules), path.filename().string());
    } catch (const posix::FolderRefused& e) {
        throw InstallError(data_refusal(data, e, trust_));
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw;
    }
}

namespace {

// The data folder's entry in its held parent, opened without following: none when nothing is there;
// InstallError naming it when a link or another kind of file stands there.
posix::UniqueFd open_data_entry(int parent, const std::string& name, const fs::path& data, const TrustDeps& trust) {
    posix::UniqueFd fd = posix::open_folder_at(parent, name.c_str());
    if (fd) return fd;
    const int err = errno;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return fd;
        posix::throw_errno(errno, "cannot inspect", data);
    }
    const auto why = S_ISLNK(st.st_mode) ? posix::PartDoubt::link : posix::PartDoubt::not_folder;
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        throw InstallError(data_refusal(data, posix::FolderRefused(data, why, st.st_uid), trust));
    posix::throw_errno(err, "cannot open the folder", data);
}

// Everything below the open folder, quietly: what cannot be removed stays.
void empty_quietly(int fd, const fs::path& where) noexcept {
    try {
        posix::remove_below(fd, where);
    } catch (...) {}
}

}  // namespace

void LinuxBackend::_remove_data_folder(const fs::path& data) const {
    auto parent = hold_data_parent(data);
    if (!parent) return;
    const int at = parent->first.fd.get();
    const posix::UniqueFd fd = open_data_entry(at, parent->second, data, trust_);
    if (!fd) return;
    empty_quietly(fd.get(), data);
    (void)::unlinkat(at, parent->second.c_str(), AT_REMOVEDIR);
}

void LinuxBackend::_undo_data_folder(const fs::path& data, const std::optional<std::set<std::string>>& names_before,
                                     const std::optional<struct stat>& before) const {
    auto parent = hold_data_parent(data);
    if (!parent) return;
    const int at = parent->first.fd.get();
    const posix::UniqueFd fd = open_data_entry(at, parent->second, data, trust_);
    if (!fd) return;
    // Who the folder is decides first: nothing inside one that is not ours is touched.
    if (!before) {
        // No folder stood there: only the one this run made goes, whatever else stands there now.
        if (!made_data_ || !posix::is_made(fd.get(), *made_data_))
            throw InstallError(t("installer.rollback.left_not_made", {{"folder", data.string()}}));
        empty_quietly(fd.get(), data);
        (void)::unlinkat(at, parent->second.c_str(), AT_REMOVEDIR);
        return;
    }
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) posix::throw_errno(errno, "cannot read the status of", data);
    if (now.st_dev != before->st_dev || now.st_ino != before->st_ino)
        throw InstallError(t("installer.rollback.left_replaced", {{"folder", data.string()}}));
    if (names_before)
        for (const auto& name : posix::list_names(fd.get(), data)) {
            if (names_before->count(name) != 0) continue;
            struct stat st {};
            if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (const posix::UniqueFd sub = posix::open_folder_at(fd.get(), name.c_str()))
                    empty_quietly(sub.get(), data / name);
                (void)::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR);
            } else if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
                posix::throw_errno(errno, "cannot remove", data / name);
            }
        }
    // The folder that was there gets its owner and mode back.
    if ((now.st_uid != before->st_uid || now.st_gid != before->st_gid) &&
        ::fchown(fd.get(), before->st_uid, before->st_gid) != 0)
        posix::throw_errno(errno, "cannot set the owner of", data);
    if ((now.st_mode & 07777) != (before->st_mode & 07777) && ::fchmod(fd.get(), before->st_mode & 07777) != 0)
        posix::throw_errno(errno, "cannot set the mode of", data);
}

std::vector<posix::MadePart> LinuxBackend::_data(const Answers& a, const fs::path& data) {
    const Owner owner = _service_account();
    held_data_.reset();
    made_data_.reset();
    made_data_fd_.reset();
    posix::HeldFolder held = hold_data_folder(data, true);
    // Known before anything else can fail, so the undo takes the folder this step made, and only it.
    if (!held.made.empty() && posix::is_made(held.fd.get(), held.made.back())) {
        made_data_ = held.made.back();
        made_data_fd_.reset(::fcntl(held.fd.get(), F_DUPFD_CLOEXEC, 0));
    }
    const int fd = held.fd.get();
    const fs::path cfg = data / "config.toml";
    struct stat st {};
    if (::fstatat(fd, "config.toml", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) posix::throw_errno(errno, "cannot inspect", cfg);
        posix::write_new_at(fd, "config.toml", config_toml(a.lan() ? "0.0.0.0" : "127.0.0.1", a.port(), data), 0644,
                            cfg);
    }
    // The owner first: fchown clears the set-group-id bit that the mode sets.
    if (::fchown(fd, owner.uid, owner.gid) != 0) posix::throw_errno(errno, "cannot set the owner of", data);
    if (::fchmod(fd, 02775) != 0) posix::throw_errno(errno, "cannot set the mode of", data);
    held_data_path_ = data;
    held_data_ = std::move(held.fd);
    return held.made;
}

void LinuxBackend::_record_data_folders(const fs::path& install, const fs::path& data,
                                        const std::vector<posix::MadePart>& made, MadeFolders& run) {
    run.data = made_above(data, made);
    // Not in the data folder, which is the service account's: in root's install record.
    change_install_records(_record_place(), [&](InstallRecords& records) {
        add_folders(install_entry(records, install, data).data, run.data);
    });
}

void LinuxBackend::_eula(const Answers& a, const fs::path& data, const std::optional<fs::path>& payload) {
    // Records get the service account as owner through their descriptors before they take their names,
    // and go into the folder the data step holds: the service account may have put a link at its name.
    const Owner owner = _service_account();
    if (!held_data_ || held_data_path_ != data) {
        held_data_ = hold_data_folder(data, false).fd;
        held_data_path_ = data;
    }
    const int fd = held_data_.get();
    (void)record_eula(a, data, payload, log(), owner, fd);
    for (const auto& p : record_consent(a, data, log(), owner, fd)) {
        // Only the telemetry folder is left to hand over, reached through the held folder.
        const posix::UniqueFd folder = posix::open_folder_at(fd, p.filename().c_str());
        if (!folder) posix::throw_errno(errno, "cannot open the folder", p);
        if (::fchown(folder.get(), owner.uid, owner.gid) != 0) posix::throw_errno(errno, "cannot set the owner of", p);
    }
}

std::vector<std::string> LinuxBackend::_group_members(std::string_view group) {
    std::string out;
    try {
        out = cmd.output({"getent", "group", std::string(group)});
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
        if (!name.empty() && name != SERVICE_USER) members.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return members;
}

// Service unit and system rules.

void LinuxBackend::_update_helper(const fs::path& install, const fs::path& app, const fs::path& data) {
    _write(unit_dir / std::string(update_helper::UNIT), update_helper::unit_text(app / std::string(APP_EXE), data));
    _write(unit_dir / std::string(update_helper::PATH_UNIT), update_helper::path_unit_text(install));
    fs::remove(polkit_dir / std::string(update_helper::OLD_POLKIT_FILE));
    const fs::path spool = install / std::string(update_helper::REQUEST_DIR);
    // The spool itself is the installer's (root's), its two folders the service account's.
    spool_dir(spool, 0755, Owner{::geteuid(), ::getegid()});
    const Owner service = _service_account();
    for (auto sub : {update_helper::REQUEST_TMP, update_helper::REQUEST_NEW})
        spool_dir(spool / std::string(sub), 0700, service);
    cmd.run({"systemctl", "daemon-reload"});
    cmd.run({"systemctl", "enable", update_helper::PATH_UNIT});
    cmd.run({"systemctl", "start", update_helper::PATH_UNIT});
}

void LinuxBackend::_service(const Answers& a, const fs::path& app, const fs::path& data, const fs::path& unit) {
    (void)a;
    // Where the unit is a link, the unit it names is the one systemd runs (the plan refused it unless ours).
    const UnitTarget target = _unit_target(unit);
    _write(target.file, unit_text(app, data));
    cmd.run({"systemctl", "daemon-reload"});
    cmd.run({"systemctl", "enable", target.name});
}

void LinuxBackend::_polkit_rule() {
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

fs::path LinuxBackend::udev_rule_path() const { return udev_dir / fs::path(std::string(UDEV_RULE_PATH)).filename(); }

void LinuxBackend::_udev_rule() {
    _write(udev_rule_path(), std::string(UDEV_RULE));
    _udev_reload();
}

void LinuxBackend::_udev_reload() {
    for (const auto& argv : UDEV_RELOAD) cmd.try_run(CommandLine(argv));
}

void LinuxBackend::_tailscale_operator() {
    if (!which_("tailscale")) return;
    const std::string user(SERVICE_USER);
    if (cmd.try_run({"tailscale", "set", "--operator=" + user}) == 0) {
        log().info("Tailscale: " + user + " may manage serve (tailscale set --operator)");
    } else {
        log().warn("could not make " + user + " Tailscale's operator; run 'sudo tailscale set --operator=" + user +
                   "' to turn on HTTPS access from the app");
    }
}

std::vector<fs::path> LinuxBackend::_service_files() const {
    std::vector<fs::path> files = {unit_dir / std::string(UNIT),
                                   unit_dir / std::string(update_helper::UNIT),
                                   unit_dir / std::string(update_helper::PATH_UNIT),
                                   polkit_dir / std::string(POLKIT_FILE),
                                   polkit_dir / std::string(update_helper::OLD_POLKIT_FILE),
                                   udev_rule_path()};
    // The file the unit's link names is the one the step writes.
    try {
        if (auto linked = _linked_unit_file(files.front())) files.push_back(*linked);
    } catch (const std::exception&) {}
    return files;
}

void LinuxBackend::_remove_unit_links(const fs::path& unit) {
    posix::UniqueFd top = posix::open_folder(unit_dir);
    if (!top) {
        if (errno == ENOENT) return;
        posix::throw_errno(errno, "cannot read the folder", unit_dir);
    }
    const fs::path wanted = unit.lexically_normal();
    auto ends_with = [](const std::string& s, std::string_view end) {
        return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    };
    for (const auto& name : posix::list_names(top.get(), unit_dir)) {
        if (!ends_with(name, ".wants") && !ends_with(name, ".requires")) continue;
        // Opened without following: a link at that name leads somewhere else than the unit folder.
        posix::UniqueFd dir = posix::open_folder_at(top.get(), name.c_str());
        if (!dir) continue;
        const fs::path where = unit_dir / name;
        for (const auto& entry : posix::list_names(dir.get(), where)) {
            struct stat st {};
            if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
            std::string text(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(dir.get(), entry.c_str(), text.data(), text.size());
            if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) continue;
            text.resize(static_cast<std::size_t>(n));
            const fs::path target = fs::path(text).is_absolute() ? fs::path(text) : where / text;
            if (target.lexically_normal() != wanted) continue;
            if (::unlinkat(dir.get(), entry.c_str(), 0) != 0 && errno != ENOENT)
                posix::throw_errno(errno, "cannot remove the link", where / entry);
            log().info("Removed " + (where / entry).string() + ", which systemctl disable left.");
        }
    }
}

// Menu entries, icons and the tray.

void LinuxBackend::_record_made_folders(const fs::path& install, const std::vector<fs::path>& made) {
    if (made.empty()) return;
    const fs::path record = install / std::string(ICON_FOLDERS_RECORD);
    std::vector<fs::path> all = recorded_folders(record);
    for (const auto& p : made)
        if (std::find(all.begin(), all.end(), p) == all.end()) all.push_back(p);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : all) list.push_back(p.string());
    _write(record, list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void LinuxBackend::_hand_icon_folders(const fs::path& from, const fs::path& to) {
    // Only into a folder root alone may change: the record names folders a later uninstall removes.
    if (untrusted_folder(to, trust_)) return;
    _record_made_folders(to, recorded_folders(from / std::string(ICON_FOLDERS_RECORD)));
}

void LinuxBackend::_desktop(const Answers& a, const fs::path& app, const std::optional<fs::path>& payload,
                            const std::optional<fs::path>& install) {
    const fs::path exe = app / std::string(APP_EXE);
    const std::optional<fs::path> copy = kept_installer_copy(install);
    if (payload) _icons(*payload, app);
    // The folders the entries make are recorded, so the uninstall can take them away again.
    std::vector<fs::path> made = missing_folders(applications_dir);
    const DesktopEntries entries = _desktop_entries();
    _write(entries.menu, desktop_entry(exe, false, copy, install));
    if (copy) _write(entries.uninstall, uninstall_desktop_entry(*copy, install));
    cmd.try_run({"update-desktop-database", applications_dir});
    const fs::path& autostart = entries.tray;
    if (a.tray().value_or(false)) {
        for (auto& p : missing_folders(autostart_dir)) made.push_back(p);
        _write(autostart, desktop_entry(exe, true));
    } else {
        fs::remove(autostart);
    }
    _record_made_folders(app.parent_path(), made);
}

void LinuxBackend::_icons(const fs::path& payload, const fs::path& app) {
    const fs::path src = payload / std::string(ICONS_PAYLOAD_DIR);
    rollback::remove_tree_quietly(app / std::string(ICONS_PAYLOAD_DIR));
    std::error_code ec;
    if (!fs::is_directory(src, ec)) {
        log().warn("this payload carries no icons; the menu entry will have none");
        return;
    }
    // Only the names the uninstall removes are installed, so an uninstall takes away exactly what an
    // install put there; any other size or format the payload carries is left out.
    // The theme folders this step makes are recorded, so the uninstall can take them away again.
    std::vector<fs::path> made;
    for (const fs::path& rel : icon_names()) {
        const fs::path icon = src / rel, target = icons_dir / rel;
        if (!fs::is_regular_file(fs::symlink_status(icon, ec))) continue;
        const std::vector<fs::path> missing = missing_folders(target.parent_path());
        fs::create_directories(target.parent_path());
        made.insert(made.end(), missing.begin(), missing.end());
        posix::atomic_copy(icon, target, {.mode = 0644, .sync_folder = false});
    }
    _record_made_folders(app.parent_path(), made);
    cmd.try_run({"gtk-update-icon-cache", "-f", "-t", icons_dir.string()});
}

void LinuxBackend::_remove_icon_folders(const fs::path& install) {
    std::vector<fs::path> folders = recorded_folders(install / std::string(ICON_FOLDERS_RECORD));
    // Deepest first; only folders on the way to or below the icon theme, and on the way to the menu and
    // autostart folders, and only empty ones.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& x, const fs::path& y) { return x.native().size() > y.native().size(); });
    const std::string theme = icons_dir.lexically_normal().string();
    auto above = [](const std::string& f, const fs::path& folder) {
        const std::string d = folder.lexically_normal().string();
        return d == f || (d.size() > f.size() && d.compare(0, f.size(), f) == 0 && d[f.size()] == '/');
    };
    std::vector<MadeFolder> take;
    for (const auto& folder : folders) {
        const std::string f = folder.lexically_normal().string();
        const bool related = (f.size() >= theme.size() && f.compare(0, theme.size(), theme) == 0) ||
                             above(f, icons_dir) || above(f, applications_dir) || above(f, autostart_dir);
        if (folder.is_absolute() && related) take.push_back({folder, std::nullopt});
    }
    // Through the same walk as every folder root made, never past a link.
    (void)remove_made_folders(take, trust_.admin);
}

std::vector<fs::path> LinuxBackend::_icon_paths() const {
    std::vector<fs::path> paths;
    for (const auto& rel : icon_names()) paths.push_back(icons_dir / rel);
    return paths;
}

std::vector<fs::path> LinuxBackend::_menu_files(const fs::path& install) const {
    const DesktopEntries entries = _desktop_entries();
    std::vector<fs::path> paths = {entries.tray, entries.menu, entries.uninstall, bin_dir / "orvane"};
    for (auto& p : _icon_paths()) paths.push_back(p);
    paths.push_back(install / std::string(INSTALLER_NAME));
    paths.push_back(install / std::string(MANIFEST));
    paths.push_back(install / std::string(ICON_FOLDERS_RECORD));  // written by the icons with the entries
    return paths;
}

void LinuxBackend::_start_tray(const Answers& a, const fs::path& app, const std::vector<std::string>& users,
                               RunOutcome& outcome) {
    const fs::path exe = app / std::string(APP_EXE);
    std::vector<unsigned> served;
    const bool fresh = a.action() == "install";
    if (!users.empty() && session_linux::has_display(environ_)) {
        const std::string& name = users.front();
        bool ok = false;
        std::string message;
        try {
            auto ids = session_.user_ids ? session_.user_ids(name) : session_linux::user_ids(name);
            unsigned uid = ids.first;
            if (!fresh) {
                if (session_.stop_user_programs)
                    session_.stop_user_programs(exe, uid);
                else
                    session_linux::stop_user_programs(exe, uid);
            }
            std::vector<std::string> args = tray_args(a);
            if (std::find(args.begin(), args.end(), "--open-ui") != args.end()) {
                outcome.service_ready = wait_for_service(log(), static_cast<int>(a.port()), session_.wait_for_port);
                if (!*outcome.service_ready) args.erase(std::remove(args.begin(), args.end(), "--open-ui"), args.end());
            }
            std::vector<std::string> argv = {exe.string()};
            argv.insert(argv.end(), args.begin(), args.end());
            auto result = session_.start_detached ? session_.start_detached(name, argv, environ_)
                                                  : session_linux::start_detached(
                                                        name, argv, environ_, session_linux::spawn_through(execute),
                                                        1.5, session_linux::wait_through(execute));
            ok = result.first;
            message = result.second;
            if (outcome.service_ready) outcome.opened_browser = ok && *outcome.service_ready;
            served.push_back(uid);
        } catch (const SessionError& e) {
            ok = false;
            message = e.what();
        }
        if (ok)
            log().info("Started the tray icon for " + name + ".");
        else
            log().warn("could not start the tray icon now (" + message + "); it starts at the next sign-in");
    }
    if (!served.empty() && fresh) return;
    auto results = restart_trays_(exe, served);
    for (const auto& [who, ok, message] : results) {
        if (ok)
            log().info("Started the tray icon for " + who + ".");
        else
            log().warn("could not start the tray icon for " + who + " now (" + message +
                       "); it starts at the next sign-in");
    }
    if (results.empty() && served.empty())
        log().info("No desktop session is signed in (or none was found); the tray starts at the next sign-in.");
}

// Time sync.

timesync_linux::ChronyPlan LinuxBackend::_payload_chrony_plan() {
    timesync_linux::PlanDeps deps = timesync_deps;
    if (payload_dir_) deps.sources = *payload_dir_ / std::string(timesync_linux::CHRONY_PAYLOAD_DIR);
    return timesync_linux::chrony_plan(std::nullopt, deps);
}

// A command that ran and failed only warns: clock settings are an extra. An error of the plan source,
// of apply or of the runner (a command that cannot be started at all) fails the step like any other.
void LinuxBackend::_timesync(const Answers& a) {
    const timesync_linux::ChronyPlan plan = chrony_plan_();
    if (a.install_chrony() && !plan.supported())
        log().warn("unknown distro (" + plan.distro.id + "): install chrony with your package manager");
    const bool install = a.install_chrony() && !plan.chrony_ready();
    const bool disable = a.disable_timesyncd() && !plan.timesyncd_off();
    if (!install && !disable) {
        std::string status = plan.status_line();
        log().info("Time sync already in place (" + (status.empty() ? std::string("nothing to do") : status) +
                   "); left as it is.");
        return;
    }
    const auto results = timesync_linux::apply(plan, chrony_runner, install, disable);
    for (const auto& r : results) {
        std::string line = "  >";
        for (const auto& arg : r.step.argv) line += " " + arg;
        log().info(line + " -> " + std::to_string(r.returncode));
    }
    if (!timesync_linux::succeeded(results))
        log().warn("time sync setup did not finish; Orvane is installed, set up chrony by hand");
}

}  // namespace orvane::install::routine
