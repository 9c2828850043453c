// The bodies of the macOS install steps, in plan order: stop the running service, copy the program,
// the accounts, the data folder and the records, the property lists, the launcher app, the tray agent,
// the kept installer with the command wrapper and the manifest, network time, and the start. Before
// them, the pure builders they are made of (steps.hpp), which the development install shares.
#include "orvane/install/routine/macos/steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <initializer_list>
#include <set>
#include <sstream>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/file_read.hpp"
#include "orvane/install/routine/wrapper.hpp"
#include "orvane/install/routine/macos/backend.hpp"
#include "orvane/install/routine/macos/texts.hpp"
#include "orvane/install/routine/macos/utilities.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/records.hpp"
#include "orvane/install/routine/steps.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/posix/atomic_write.hpp"
#include "orvane/posix/errors.hpp"
#include "orvane/posix/held_folder.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/unique_fd.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine::macos_os {

namespace {

// Splits on runs of whitespace, so the padding in dscl's columns yields no empty fields. A blank
// line gives an empty vector, which a caller must rule out before it takes back().
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string field;
    while (in >> field) out.push_back(field);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        // Both characters end a line, so "a\r\nb" gives "a", "" and "b"; free_id and group_members
        // pass over the empty one.
        if (c == '\n' || c == '\r') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // Keeps a last line that has no newline; text that ends in a newline adds no empty line here.
    if (!line.empty()) out.push_back(line);
    return out;
}

// A folder that must be new: an entry already there fails.
void make_new_folder(const fs::path& path) {
    // Unlike create_directories, mkdir fails with EEXIST even when a folder or a link is there, so
    // _launcher cannot end up building its bundle inside a folder it did not make.
    if (::mkdir(path.c_str(), 0755) != 0)
        throw fs::filesystem_error("cannot create the folder", path, std::error_code(errno, std::generic_category()));
}

}  // namespace

// ---- The pieces ----------------------------------------------------------------------------------

std::string job_target(std::string_view domain, std::string_view label) {
    return std::string(domain) + "/" + std::string(label);
}

std::string daemon_target() { return job_target("system", SERVICE_LABEL); }

std::string tray_target(unsigned long uid) { return job_target("gui/" + std::to_string(uid), TRAY_LABEL); }

// bootout names the loaded job itself, so it needs no property list on disk. bootstrap below takes
// the bare domain and the list's path instead: "gui/501", not "gui/501/" and the label.
Argv bootout_argv(const std::string& target) { return {std::string(LAUNCHCTL), "bootout", target}; }

Argv bootstrap_argv(const std::string& domain, const fs::path& plist) {
    return {std::string(LAUNCHCTL), "bootstrap", domain, detail::_s(plist)};
}

// pkill -f matches the pattern against whole command lines and exits with 1 when no process
// matches, so a nonzero result need not mean a failure; _stop therefore uses try_run.
Argv stop_trays_argv(const std::vector<std::string>& command) {
    return {std::string(PKILL), "-f", tray_pattern(command)};
}

// With recursive set the command is chown -R -h root:wheel and the path. The -h changes a link
// itself; without it the owner of the link's target would change.
Argv root_owner_argv(const fs::path& path, bool recursive) {
    Argv argv = {std::string(CHOWN)};
    if (recursive) argv.push_back("-R");
    argv.insert(argv.end(), {"-h", "root:wheel", detail::_s(path)});
    return argv;
}

// The id is the last field of a line, as in "_www 70". If lines end in 399 and 398, the default
// range gives 397; high itself is not tried.
int free_id(const std::string& listing, int fallback, int low, int high) {
    std::set<long long> used;
    for (const auto& line : lines_of(listing)) {
        auto f = fields_of(line);
        if (f.empty()) continue;
        const std::string& last = f.back();
        // Fields that are not plain digits are skipped, which drops negative ids such as -2. The
        // limit of 18 digits keeps stoll from throwing out_of_range, since any 18-digit number
        // fits a long long.
        if (last.empty() || last.size() > 18 || last.find_first_not_of("0123456789") != std::string::npos) continue;
        used.insert(std::stoll(last));
    }
    for (int id = high - 1; id >= low; --id)
        if (!used.count(id)) return id;
    return fallback;
}

// Only builds the commands; _accounts runs them in this order. Each record is created before its
// attributes are set, and the group comes before the user whose PrimaryGroupID names it. The shell
// /usr/bin/false gives no interactive session, and IsHidden keeps the account out of the login
// window.
std::vector<Argv> account_cmds(const Options& o) {
    const std::string dscl(DSCL);
    const std::string g = "/Groups/" + std::string(GROUP);
    const std::string u = "/Users/" + std::string(SERVICE_USER);
    const std::string gid = std::to_string(o.gid), uid = std::to_string(o.uid);
    return {
        {dscl, ".", "-create", g},
        {dscl, ".", "-create", g, "PrimaryGroupID", gid},
        {dscl, ".", "-create", u},
        {dscl, ".", "-create", u, "UniqueID", uid},
        {dscl, ".", "-create", u, "PrimaryGroupID", gid},
        {dscl, ".", "-create", u, "UserShell", "/usr/bin/false"},
        {dscl, ".", "-create", u, "NFSHomeDirectory", "/var/empty"},
        {dscl, ".", "-create", u, "RealName", "Orvane service"},
        {dscl, ".", "-create", u, "IsHidden", "1"},
    };
}

// The two record paths must stay the same as those in account_cmds, or the records it created are
// left behind.
std::vector<Argv> delete_account_cmds() {
    const std::string dscl(DSCL);
    return {{dscl, ".", "-delete", "/Users/" + std::string(SERVICE_USER)},
            {dscl, ".", "-delete", "/Groups/" + std::string(GROUP)}};
}

std::vector<std::string> group_members(const std::string& dscl_output) {
    for (const auto& line : lines_of(dscl_output)) {
        // Only the first matching line counts. "GroupMembership: ann bob" gives ann and bob: field
        // 0 is the label, hence the loop from 1. A label with no names gives an empty list, the
        // same as no such line.
        if (!line.starts_with("GroupMembership:")) continue;
        auto f = fields_of(line);
        std::vector<std::string> out;
        for (std::size_t i = 1; i < f.size(); ++i)
            if (f[i] != SERVICE_USER) out.push_back(f[i]);
        return out;
    }
    return {};
}

// The server is set first, so network time is not switched on with the previous one.
std::vector<Argv> time_cmds(const std::string& server) {
    const std::string tool(SYSTEMSETUP);
    return {{tool, "-setnetworktimeserver", server}, {tool, "-setusingnetworktime", "on"}};
}

// macOS starts the program that Info.plist names from Contents/MacOS, so the script's file name
// and launcher_info_plist have to agree.
void write_launcher_files(const fs::path& app, const Options& o) {
    replace_file(app / "Contents" / "Info.plist", launcher_info_plist(), 0644);
    replace_file(app / "Contents" / "MacOS" / "Orvane", launcher_script(o), 0755);
}

// ---- The steps -----------------------------------------------------------------------------------

// stop_service
void MacBackend::_stop(const Options& o, const Answers& a, const std::vector<std::string>& users) {
    // Either sign is enough: a job can stay loaded after its property list was deleted. If only
    // the list is there, bootout has nothing to end and the first check in _bootout_daemon returns
    // at once.
    if (lexists(daemon_plist()) || _daemon_loaded()) _bootout_daemon();
    if (a.action() == "install") return;
    // Agents are unloaded before pkill ends what is left, such as trays started outside launchd.
    // While its job is still loaded, launchd may start a killed process again.
    for (const auto& [name, uid] : _uids(users)) cmd.try_run(bootout_argv(tray_target(uid)));
    cmd.try_run(stop_trays_argv(o.command()));
}

// Two rounds share the timeout: 20 seconds gives 10 checks a round, one second apart. bootout can
// return before launchd has let go of the job, so _daemon_loaded decides, and the exit code only
// goes into the warning. When both rounds run out it throws, so _stop does not return normally
// with the job still loaded.
void MacBackend::_bootout_daemon(double timeout_s) {
    const long checks = static_cast<long>(std::floor(timeout_s / 2));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        int rc = cmd.try_run(bootout_argv(daemon_target()));
        for (long i = 0; i < checks; ++i) {
            if (!_daemon_loaded()) return;
            sleep_(1.0);
        }
        log().warn("launchd still has " + std::string(SERVICE_LABEL) + " after bootout (exit " + std::to_string(rc) +
                   ", try " + std::to_string(attempt) + ")");
    }
    throw InstallError(t("installer.macos.service_still_loaded", {{"label", std::string(SERVICE_LABEL)}}));
}

// copy_files
void MacBackend::_copy_app(const fs::path& src, const fs::path& dest) {
    copy_tree(src, dest);
    cmd.run(root_owner_argv(dest, true));
    secure_tree(
        dest, [this](const std::string& text) { log().warn(text); }, true);
}

// service_account: the accounts, the data folder, the records.
void MacBackend::_accounts(Options& o, const std::vector<std::string>& users) {
    const std::string dscl(DSCL);
    // Ids are chosen only when the account does not exist, and they are written back into o, so
    // code that reads the options afterwards sees the ids the account was created with. For an
    // existing account o stays as it came in.
    if (cmd.try_run({dscl, ".", "-read", "/Users/" + std::string(SERVICE_USER)}) != 0) {
        // Users and groups are searched separately, so the two ids can differ: if 399 is taken
        // only among the users, the account gets uid 398 and gid 399.
        o.uid = free_id(cmd.output({dscl, ".", "-list", "/Users", "UniqueID"}), o.uid);
        o.gid = free_id(cmd.output({dscl, ".", "-list", "/Groups", "PrimaryGroupID"}), o.gid);
        for (const auto& argv : account_cmds(o)) cmd.run(argv);
    }
    // Needed because the creation above is skipped whenever the user exists: an account whose
    // group has been deleted would otherwise go unnoticed until dseditgroup.
    if (cmd.try_run({dscl, ".", "-read", "/Groups/" + std::string(GROUP)}) != 0)
        throw InstallError(t("installer.macos.account_without_group",
                             {{"user", std::string(SERVICE_USER)}, {"group", std::string(GROUP)}}));
    if (users.empty())
        log().warn("no user to add to the " + std::string(GROUP) +
                   " group (run as root with no user known); existing members are kept");
    for (const auto& name : users) {
        // The name is checked before it becomes an argument of dseditgroup. The edit with -a only
        // adds, so members already in the group stay.
        if (!valid_account_name(name)) throw InstallError(t("installer.macos.bad_account", {{"name", name}}));
        cmd.run({std::string(DSEDITGROUP), "-o", "edit", "-a", name, "-t", "user", std::string(GROUP)});
        log().info(name + " is in the " + std::string(GROUP) +
                   " group from the next login (the tray can pause, resume and restart).");
    }
}

// Throws while the account is missing from the user database, so _data and _eula can run only
// after _accounts has created it.
Owner MacBackend::service_ids() const {
    if (auto owner = service_owner_()) return *owner;
    throw InstallError("the " + std::string(SERVICE_USER) + " account is not in the user database");
}

namespace {

// Gives the entry `name` of the held data folder to `owner`: a folder, or a regular file with no other
// name (a hard link the service account made to a file of root's is not given away); a link or anything
// else there is left as it is.
void give_entry(int dirfd, const char* name, const Owner& owner, const fs::path& path) {
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a FIFO
    // without a writer. Type and link count are read from the same descriptor that fchown uses, so
    // swapping the name in between has no effect. An entry that cannot be opened is skipped
    // without an error.
    const posix::UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && st.st_nlink == 1)) return;
    if (::fchown(fd.get(), owner.uid, owner.gid) != 0) posix::throw_errno(errno, "cannot set the owner of", path);
}

}  // namespace

void MacBackend::_data(const Options& o) {
    // The data folder is the service account's: it is made and changed through descriptors, each part
    // opened without following a link, so a link put at its name or in it leads nowhere.
    const Owner owner = service_ids();
    posix::HoldRules rules;
    if (::geteuid() != 0) rules.admins.push_back(::geteuid());
    // The fchown below gives the folder to the service account, so a later run finds it with that
    // owner; the rules have to name this uid for that case.
    rules.also_own_last = {owner.uid};
    posix::HeldFolder held;
    try {
        held = posix::hold_folder(o.data_dir.is_absolute() ? o.data_dir : fs::absolute(o.data_dir), rules);
    } catch (const posix::FolderRefused& e) {
        throw InstallError("the data folder " + o.data_dir.string() + " is not safe for root to set up: " + e.what());
    }
    const int fd = held.fd.get();
    // EEXIST is the usual case on upgrade and repair. What stands at the name is not examined
    // here; give_entry does that before it changes an owner.
    if (::mkdirat(fd, "logs", 0755) != 0 && errno != EEXIST)
        posix::throw_errno(errno, "cannot create the folder", o.data_dir / "logs");
    const fs::path config = o.config();
    // Whatever stands at the path, a dangling link included, is left as it is.
    struct stat st {};
    if (::fstatat(fd, config.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only ENOENT leads to a new file. An existing config keeps its contents through upgrade
        // and repair, and any other error stops the step instead of passing for "not there".
        if (errno != ENOENT) posix::throw_errno(errno, "cannot inspect", config);
        posix::write_new_at(fd, config.filename().c_str(), config_text(o), 0640, config);
    }
    // The folder changes hands only after logs and the config are in place. From here on its new
    // owner can rename entries in it, which is why give_entry opens each one afresh without
    // following a link.
    if (::fchown(fd, owner.uid, owner.gid) != 0) posix::throw_errno(errno, "cannot set the owner of", o.data_dir);
    give_entry(fd, "logs", owner, o.data_dir / "logs");
    give_entry(fd, config.filename().c_str(), owner, config);
    // Leaves the service account full access and the group read and search; other users cannot
    // enter.
    if (::fchmod(fd, 0750) != 0) posix::throw_errno(errno, "cannot set the mode of", o.data_dir);
}

void MacBackend::_eula(const Answers& a, const fs::path& data, const std::optional<fs::path>& payload_dir) {
    // The records belong to the service account from before they take their names; only the
    // telemetry folder is handed over, through the data folder opened without following a link.
    const Owner owner = service_ids();
    (void)record_eula(a, data, payload_dir, log(), owner);
    // Returns the paths still to be handed over; with none, the data folder is not opened at all.
    // Only the last component of each path is used, relative to the folder's descriptor, so the
    // paths must lie directly in data.
    const auto handed = record_consent(a, data, log(), owner);
    if (handed.empty()) return;
    const posix::UniqueFd dir = posix::open_folder(data);
    if (!dir) posix::throw_errno(errno, "cannot open the folder", data);
    for (const auto& path : handed) give_entry(dir.get(), path.filename().c_str(), owner, path);
}

// service (the daemon's list) and mac_launcher_tray (the agent's)
void MacBackend::_write_plist(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // launchd refuses a daemon's list that is not root's or that others can write, hence mode 0644
    // and the owner change. The plutil check goes through try_run and its result is not used, so
    // it does not decide whether the step succeeds.
    replace_file(path, bytes, 0644);
    cmd.run(root_owner_argv(path));
    cmd.try_run({std::string(PLUTIL), "-lint", detail::_s(path)});
}

// mac_launcher_tray: the launcher app, the tray agent, the kept installer with the wrapper and manifest.
void MacBackend::_launcher(const Options& o, const fs::path& payload_dir) {
    const fs::path app = launcher();
    // A link in the app's place goes as a link; a folder is removed without following links in it.
    remove_entry_quietly(app);
    fs::create_directories(app.parent_path());
    make_new_folder(app);
    make_new_folder(app / "Contents");
    make_new_folder(app / "Contents" / "MacOS");
    make_new_folder(app / "Contents" / "Resources");
    write_launcher_files(app, o);

    const fs::path icns = payload_dir / std::string(ICNS_PAYLOAD_NAME);
    remove_file(o.app_dir() / std::string(ICNS_PAYLOAD_NAME));
    std::error_code ec;
    // symlink_status does not follow links, so a link at the icon's name counts as no icon, and
    // O_NOFOLLOW covers a change between this check and the read. A missing icon costs only a
    // warning; one that is there but cannot be read fails the step.
    if (fs::is_regular_file(fs::symlink_status(icns, ec))) {
        file_read::Failure failure;
        auto bytes = file_read::read_all(icns, 0, &failure, O_NOFOLLOW);
        if (!bytes)
            throw fs::filesystem_error("cannot read the icon", icns,
                                       std::error_code(failure.err, std::generic_category()));
        posix::write_new(app / "Contents" / "Resources" / std::string(ICNS_PAYLOAD_NAME), *bytes, 0644);
    } else {
        log().warn("this payload carries no icon; the Orvane app will have the generic one");
    }
    // Comes last so that the owner change also reaches the script, the property list and the icon
    // written above.
    cmd.run(root_owner_argv(app, true));
}

void MacBackend::_tray(const Options& o) {
    // With the tray turned off the list is removed, since one left by an earlier install would
    // load the agent again at the next sign-in.
    if (o.tray)
        _write_plist(agent_plist(), tray_plist(o));
    else
        remove_file(agent_plist());
}

namespace {

// Makes `base`/`parts`... folders where missing; a link or anything else at one of the names (a bundle
// swapped for one whose folders lead elsewhere) is an error, so nothing is written through it.
void make_real_folders(fs::path at, std::initializer_list<const char*> parts) {
    // Only a name that does not exist is created. symlink_status reports a link as a link, and a
    // failed lookup as neither missing nor a folder, so both end in the error.
    const auto real_folder = [](const fs::path& p) {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(p, ec);
        if (st.type() == fs::file_type::not_found)
            fs::create_directory(p);
        else if (st.type() != fs::file_type::directory)
            throw InstallError("the copied installer bundle holds something other than a folder at " + p.string());
    };
    fs::create_directories(at.parent_path());
    real_folder(at);
    // The path grows with each part: for Contents and MacOS the checks run on the bundle, then
    // Contents, then Contents/MacOS, so a parent is known to be a real folder before its child is
    // looked at.
    for (const char* part : parts) real_folder(at /= part);
}

}  // namespace

// Settles kept_exe first, because the wrapper is written from it. It stays set when a copy is made
// or when the installer already runs from the kept bundle, and is empty when there is no bundle or
// its program cannot be opened. The wrapper and the manifest are written in all these cases.
void MacBackend::_uninstaller(const Answers& a, const fs::path& install, const Options& o,
                              const std::vector<std::string>& record_users) {
    std::optional<fs::path> src = bundle_of(installer_src);
    std::optional<fs::path> kept_exe;
    std::error_code ec;
    if (src && fs::is_directory(*src, ec)) {
        const fs::path kept = install / std::string(INSTALLER_APP);
        kept_exe = kept / "Contents" / "MacOS" / installer_src->filename();
        // When the installer was started from the kept bundle, both paths resolve to the same
        // place. Without this test the bundle would be removed and then copied from itself.
        if (resolve_tolerant(fs::absolute(*src)) != resolve_tolerant(fs::absolute(kept))) {
            // The bundle's program is read from the file that was checked to be the running program, never
            // from what stands at its name (installer_source.hpp); before anything is copied.
            posix::UniqueFd program;
            try {
                program = open_installer(*installer_src);
            } catch (const InstallError& e) {
                log().warn(std::string("no copy of the installer is kept for 'orvane uninstall': ") + e.what());
                kept_exe.reset();
            }
            if (kept_exe) {
                remove_entry_quietly(kept);
                cmd.run({std::string(DITTO), detail::_s(*src), detail::_s(kept)});
                // ditto has copied the bundle by name, so its folders are checked before the
                // program file is replaced with the contents of the descriptor opened earlier. The
                // owner change follows, so it covers that file too.
                make_real_folders(kept, {"Contents", "MacOS"});
                posix::atomic_copy_from(program.get(), *installer_src, *kept_exe, {.mode = 0755, .sync_folder = false});
                cmd.run(root_owner_argv(kept, true));
            }
        }
    } else {
        log().warn("this installer is not an app bundle, so no copy is kept for 'orvane uninstall'");
    }
    fs::create_directories(bin_dir);
    replace_file(bin_dir / "orvane", wrapper_script(o.runtime_exe(), kept_exe, std::nullopt, std::nullopt), 0755);
    write_manifest(install, o.data_dir, a, record_users);
}

// mac_network_time
void MacBackend::_network_time() {
    const std::string tool(SYSTEMSETUP);
    std::string state = cmd.output({tool, "-getusingnetworktime"});
    auto colon = state.rfind(':');
    // Taking the text after the last colon leaves " On" from "Network Time: On"; rfind also copes
    // with a colon earlier in the output. The match is case-sensitive, and an answer without "On"
    // leads to the switch being tried.
    std::string last = colon == std::string::npos ? state : state.substr(colon + 1);
    if (last.find("On") != std::string::npos) {
        log().info("Network time is already on; left as it is.");
        return;
    }
    if (cmd.try_run({tool, "-setusingnetworktime", "on"}) != 0)
        log().warn("could not turn network time on; turn on 'Set time and date automatically' in System Settings");
}

// start
void MacBackend::_start(const Options& o, const Answers& a, const std::vector<std::string>& users,
                        RunOutcome& outcome) {
    // launchd does not load a label that is already loaded, so any old job goes first. A failure
    // here is expected when nothing is loaded and is ignored.
    cmd.try_run(bootout_argv(daemon_target()));
    const Argv load = bootstrap_argv("system", daemon_plist());
    bool loaded = false;
    for (int attempt = 1; attempt < BOOTSTRAP_TRIES && !loaded; ++attempt) {
        if (cmd.try_run(load) == 0)
            loaded = true;
        else
            sleep_(1.0);
    }
    // Reached only after the quiet tries have failed: with a BOOTSTRAP_TRIES of 5 that is four
    // tries and four one-second waits. This last one goes through cmd.run instead of try_run.
    if (!loaded) cmd.run(load);

    const UserIds accounts = _uids(users);
    if (o.tray) {
        for (const auto& [name, uid] : accounts) {
            cmd.try_run(bootout_argv(tray_target(uid)));
            // A gui domain exists only while that user is signed in, so failing here is normal for
            // an absent user and gives only a warning; launchd reads the agent's list at the next
            // sign-in.
            if (cmd.try_run(bootstrap_argv("gui/" + std::to_string(uid), agent_plist())) == 0)
                log().info("Started the tray icon for " + name + ".");
            else
                log().warn("could not start the tray icon for " + name + " now; it starts at the next sign-in");
        }
    }
    if (a.action() != "install" || accounts.empty()) return;

    const auto& [name, uid] = accounts.front();
    const int port = static_cast<int>(a.port());
    outcome.service_ready = wait_for_service(log(), port, wait_for_port_);
    // Without an answering service the page would only show a connection error, so the browser is
    // not started and opened_browser is recorded as false.
    if (!*outcome.service_ready) {
        outcome.opened_browser = false;
        return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    bool opened = cmd.try_run(open_url_argv(url, name, uid)) == 0;
    if (!opened) log().warn("could not open the browser; Orvane is at " + url);
    outcome.opened_browser = opened;
}

}  // namespace orvane::install::routine::macos_os
