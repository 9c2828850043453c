// The Linux backend object, its folder resolution and the context of a run.
#include "orvane/install/routine/linux/backend.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "orvane/install/elevate.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/folder_checks.hpp"
#include "orvane/install/routine/linux/installed.hpp"
#include "orvane/install/routine/linux/program_folder.hpp"
#include "orvane/install/routine/linux/reach.hpp"
#include "orvane/install/routine/linux/unit_file.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/plan_checks.hpp"
#include "orvane/install/routine/user_logs.hpp"
#include "orvane/paths.hpp"
#include "orvane/text_forms.hpp"

extern char** environ;

namespace orvane::install::routine {

namespace {

// Gives none unless both the service user and its group exist. The two lookups share `buf`, which
// the strings in `pw` point into, so only the numeric uid is kept from the first.
std::optional<Owner> service_account_ids() {
    char buf[16384];
    struct passwd pw {};
    struct passwd* pwp = nullptr;
    if (::getpwnam_r(std::string(SERVICE_USER).c_str(), &pw, buf, sizeof buf, &pwp) != 0 || !pwp) return std::nullopt;
    const uid_t uid = pw.pw_uid;
    struct group gr {};
    struct group* grp = nullptr;
    if (::getgrnam_r(std::string(GROUP).c_str(), &gr, buf, sizeof buf, &grp) != 0 || !grp) return std::nullopt;
    return Owner{uid, gr.gr_gid};
}

// Splits at the first '=' only, so "A=b=c" gives the name "A" and the value "b=c"; an entry
// without '=' is skipped.
Env process_environment() {
    Env env;
    for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

// A name with a slash is tested as it stands and never looked up in PATH. Empty PATH parts are
// skipped, so "/a::/b" searches /a and /b but not the current folder, which a shell would read
// there.
std::optional<fs::path> search_path(const std::string& name) {
    if (name.empty()) return std::nullopt;
    auto executable = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        if (executable(name)) return fs::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The `<=` lets a last part without a colon be handled: for "/a:/b" `start` is 0, then 3, then
    // 6, which is past the size of 5 and ends the loop. An empty PATH gives one empty part and
    // finds nothing.
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            fs::path candidate = fs::path(dir) / name;
            if (executable(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool user_database_has(const std::string& name) {
    char buf[16384];
    struct passwd pw {};
    struct passwd* found = nullptr;
    return ::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr;
}

// Walks the whole password database. getpwent reuses its storage on the next call, so each home is
// copied into a path at once.
std::vector<fs::path> user_database_homes() {
    std::vector<fs::path> homes;
    ::setpwent();
    while (struct passwd* pw = ::getpwent()) {
        if (pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') continue;
        // The service account's home is the data folder itself; listed here, it would make
        // _never_data_folder turn down the very folder that _known_data_dir looks for.
        if (pw->pw_name != nullptr && std::string_view(pw->pw_name) == SERVICE_USER) continue;
        homes.emplace_back(pw->pw_dir);
    }
    ::endpwent();
    return homes;
}

}  // namespace

// Each empty option is replaced by the real facility, so the methods can call these members
// without testing them. Several of the defaults set in the body capture `this` and use its members
// when called, so they hold only while the object stays at its address.
LinuxBackend::LinuxBackend(LinuxBackendOptions o)
    : Backend(platform::or_system(o.execute), o.payload),
      execute(platform::or_system(o.execute)),
      unit_dir(o.unit_dir),
      polkit_dir(o.polkit_dir),
      udev_dir(o.udev_dir),
      autostart_dir(o.autostart_dir),
      applications_dir(o.applications_dir),
      icons_dir(o.icons_dir ? *o.icons_dir : o.applications_dir.parent_path() / "icons" / "hicolor"),
      bin_dir(o.bin_dir),
      environ_(o.environment ? *o.environment : process_environment()),
      installer_src(o.installer_src),
      timesync_deps(o.timesync),
      elevated_(o.is_elevated),
      which_(o.which ? o.which : Which(search_path)),
      user_logs_(o.user_logs ? o.user_logs : UserLogs([] { return user_log_dirs("linux"); })),
      invoking_user_(o.invoking_user ? o.invoking_user
                                     : std::function<std::optional<std::string>()>(default_invoking_user)),
      session_(o.session),
      service_owner_(o.service_owner ? o.service_owner : std::function<std::optional<Owner>()>(service_account_ids)),
      account_exists_(o.account_exists ? o.account_exists : std::function<bool(const std::string&)>(user_database_has)),
      home_folders_(o.home_folders ? o.home_folders : std::function<std::vector<fs::path>()>(user_database_homes)),
      reach_(o.reach),
      trust_(o.trust),
      unit_path_(o.unit_path                           ? *o.unit_path
                 : o.unit_dir == "/etc/systemd/system" ? unit_file::system_unit_path()
                                                       : std::vector<fs::path>{o.unit_dir}),
      systemd_runs_(o.systemd_runs ? o.systemd_runs : std::function<bool()>([unit_dir = o.unit_dir] {
          // As sd_booted(3) tells it; systemd reads the default unit folder only.
          std::error_code ec;
          return unit_dir == "/etc/systemd/system" && fs::is_directory("/run/systemd/system", ec);
      })),
      open_installer_(o.open_installer ? o.open_installer
                                       : OpenInstaller([](const fs::path& p) { return open_installer_source(p); })),
      record_dir_(o.record_dir),
      account_files_dir_(o.account_files_dir) {
    // Time-sync commands go through the backend's own executor unless the caller gave them
    // another. This is set before any runner can be called, since the default chrony runner reads
    // timesync_deps.commands at call time.
    if (!timesync_deps.commands.execute) timesync_deps.commands.execute = execute;
    chrony_runner =
        o.chrony_runner
            ? o.chrony_runner
            : timesync_linux::Runner([this](const std::vector<std::string>& argv, const timesync_linux::Env& env) {
                  return timesync_linux::run_with(timesync_deps.commands, argv, env);
              });
    chrony_plan_ = o.chrony_plan ? o.chrony_plan : [this] { return _payload_chrony_plan(); };
    restart_trays_ =
        o.restart_trays
            ? o.restart_trays
            : RestartTrays([this](const fs::path& exe, const std::vector<unsigned>& skip) {
                  // The tray restart gets its listing, running, spawning and waiting through `cmd`
                  // and `execute`, so a replaced executor also covers what happens in the desktop
                  // sessions.
                  auto output = [this](const std::vector<std::string>& argv) { return cmd.output(CommandLine(argv)); };
                  auto start = [this](const session_linux::DesktopSession& s, const std::vector<std::string>& argv) {
                      return session_linux::start_in_session(s, argv, session_linux::run_through(execute),
                                                             session_linux::spawn_through(execute), std::nullopt,
                                                             session_linux::wait_through(execute));
                  };
                  return session_linux::restart_trays(exe, output, skip, "/proc", start);
              });
}

bool LinuxBackend::is_elevated() {
    if (elevated_) return elevated_();
    return elevate::is_elevated();
}

// The cases are ordered: first a manifest-bearing install found elsewhere on the machine, then
// plain defaults, then a search for the data folder that belongs to the program folder. A data
// folder named in the answers wins in each case.
std::optional<Folders> LinuxBackend::resolve(const Answers& a) {
    const fs::path default_install = default_install_dir("linux");
    // An upgrade, repair or uninstall that names no folder is of the machine's install, wherever it lives;
    // an install that names none goes to the default folder (and is refused while one lives elsewhere).
    if (!a.install_dir() && a.action() != "install" && !read_manifest(default_install))
        if (auto found = _machine_install().folder; found && read_manifest(*found))
            return Folders{*found, a.data_dir() ? *a.data_dir() : _known_data_dir(*found)};
    if (a.data_dir() || a.action() == "install")
        return routine::resolve(a.install_dir(), a.data_dir(), default_install, default_data_dir("linux"));
    // Reached only when no data folder is named and the action is not an install, so the folder
    // must be looked up: taking the default could point an upgrade or uninstall at the wrong data.
    const fs::path install = a.install_dir() ? *a.install_dir() : default_install;
    return Folders{install, _known_data_dir(install)};
}

// Tries the sources in turn and stops at the first that answers: the manifest, the separate
// record, the service account's home, then the default folder.
fs::path LinuxBackend::_known_data_dir(const fs::path& install) {
    if (auto recorded = recorded_data_dir(read_manifest(install))) return fs::path(*recorded);
    // Root's own record of the install outlives the manifest.
    if (auto recorded = _recorded_data_folder(install)) return *recorded;
    // The account was made with the data folder as its home, and keeps it until the account goes.
    std::error_code ec;
    // The account's home counts only when the system files have no known owner or belong to this
    // install; otherwise it may be the data folder of another one. symlink_status looks at the
    // name itself, so a dangling link still counts as present.
    if (auto owner = _system_files_owner(); !owner || same_folder(*owner, install))
        if (auto home = _service_home();
            home && fs::exists(fs::symlink_status(*home, ec)) && !_never_data_folder(*home))
            return *home;
    return default_data_dir("linux");
}

std::optional<fs::path> LinuxBackend::_service_home() {
    // Asked also in a dry run, which shows the folders the run would act on.
    std::string entry;
    // A getent that cannot be run is treated like a missing account, which lets _known_data_dir go
    // on to the default folder.
    try {
        entry = execute->run({"getent", "passwd", std::string(SERVICE_USER)}, {}).out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Collects the fields that end in a colon and stops at the newline. The line
    // "u:x:998:998::/srv/d:/bin/sh" gives six fields, with the home at index 5; the shell after
    // the last colon is not collected.
    for (std::size_t end; (end = entry.find_first_of(":\n", start)) != std::string::npos && entry[end] == ':';
         start = end + 1)
        fields.push_back(entry.substr(start, end - start));
    // Also turns down an empty or relative home, so a returned path is always absolute.
    if (fields.size() < 6 || fields[0] != SERVICE_USER || fields[5].empty() || fields[5].front() != '/')
        return std::nullopt;
    return fs::path(fields[5]);
}

// Guards against taking an account's home for the data folder when it is a shared system folder or
// concerns other people. Both sides are resolved before they are compared, so a link to one of
// these folders is recognised too.
bool LinuxBackend::_never_data_folder(const fs::path& folder) const {
    const fs::path target = paths::resolve_path(folder);
    for (const char* system : {"/", "/home", "/root", "/usr", "/var", "/etc"})
        if (paths::resolve_path(system) == target) return true;
    // A folder that is a person's home or holds one.
    for (const auto& home : home_folders_()) {
        // The relative path starts with ".." unless the home is the target or lies below it. For
        // the home /srv/p/ann, the target /srv/p gives "ann" and is refused, the home itself gives
        // "." and is refused, and /srv/data gives "../p/ann" and passes.
        const fs::path rel = paths::resolve_path(home).lexically_relative(target);
        if (!rel.empty() && *rel.begin() != "..") return true;
    }
    return false;
}

bool LinuxBackend::is_installed(const Answers& a) {
    // Wherever the headless uninstall would act, so that the wizard offers the removal a half-finished
    // uninstall asks to run again.
    auto folders = resolve(a);
    // The manifest alone settles it; the search for remains runs only when there is none.
    return read_manifest(folders->install_dir).has_value() ||
           _uninstall_finds(folders->install_dir, folders->data_dir, false);
}

// True only without a manifest, so together with is_installed it tells a broken or half-removed
// install from a complete one.
bool LinuxBackend::only_leftovers(const Answers& a) {
    auto folders = resolve(a);
    return !read_manifest(folders->install_dir) && _uninstall_finds(folders->install_dir, folders->data_dir, false);
}

std::optional<Folders> LinuxBackend::found_elsewhere(const Answers& a) {
    if (a.install_dir()) return std::nullopt;
    // Also what an unfinished uninstall left elsewhere: the wizard offers to remove it.
    auto found = _machine_install().folder;
    // Compared with what resolve would pick, so an install that the run would act on anyway is not
    // reported as being elsewhere.
    if (!found || same_folder(*found, resolve(a)->install_dir)) return std::nullopt;
    return Folders{*found, a.data_dir() ? *a.data_dir() : _known_data_dir(*found)};
}

std::optional<std::string> LinuxBackend::_machine_folder_problem(const fs::path& install, const fs::path& data) {
    // A path with "." or ".." parts reads differently to systemd, to the checks and to the steps.
    if (auto problem = dots_problem(install, data)) return problem;
    const auto found = _machine_install();
    // A problem in finding the machine's install ends the check before `folder` is used. The
    // folder comparison then comes ahead of the character, trust and reach checks, so a second
    // install is refused by naming the existing one.
    if (found.problem) return found.problem;
    if (found.folder && !same_folder(*found.folder, install)) return installed_elsewhere_text(*found.folder, install);
    if (auto problem = unit_character_problem(install, data)) return problem;
    if (auto problem = program_trust_problem(install, trust_)) return problem;
    if (auto problem = _data_trust_problem(data)) return problem;
    return reach_problem(install, data, reach_);
}

std::optional<std::string> LinuxBackend::_data_trust_problem(const fs::path& data) const {
    // On a first install the account may not exist yet; the trust check then gets no uid instead
    // of a made-up one.
    const auto owner = service_owner_();
    return data_trust_problem(data, owner ? std::optional<uid_t>(owner->uid) : std::nullopt, trust_);
}

std::optional<std::string> LinuxBackend::folder_refusal(const Folders& f) {
    // A link at the data folder is named as such, before what the folder it leads to holds.
    if (auto problem = dots_problem(f.install_dir, f.data_dir)) return problem;
    if (auto problem = _data_trust_problem(f.data_dir)) return problem;
    if (auto problem = folder_problem(f.install_dir, f.data_dir)) return problem;
    return _machine_folder_problem(f.install_dir, f.data_dir);
}

RunContext LinuxBackend::context(const Answers& a, std::optional<Folders> folders) {
    // The order matters: the base context comes first, settle_users then works on its users, and
    // the filter below runs last so that it sees the settled list.
    RunContext ctx = Backend::context(a, std::move(folders));
    settle_users(ctx, invoking_user_, [this] { return _group_members(); });
    // A name reaches usermod and gpasswd only when it is a real account and cannot be read as an option.
    std::vector<std::string> usable;
    // An unusable name is dropped with a warning and the run goes on with the others; the list may
    // end up empty.
    for (const auto& name : ctx.users) {
        if (!name.empty() && name.front() != '-' && account_exists_(name))
            usable.push_back(name);
        else
            log().warn("skipped the account name " + text_forms::quoted(name) +
                       ": there is no such user on this system");
    }
    ctx.users = std::move(usable);
    return ctx;
}

// The backend is built in place on the heap and handed to the caller, so the `this` captured in
// the constructor stays valid when the pointer moves.
std::unique_ptr<Backend> make_linux_backend(const LinuxBackendOptions& options) {
    return std::make_unique<LinuxBackend>(options);
}

}  // namespace orvane::install::routine
