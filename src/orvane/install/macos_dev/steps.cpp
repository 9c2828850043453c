/*
 * Carries out the development install on macOS as an ordered list of steps, and decides which
 * environment tool may be run for it. Each step in install_steps gets the same Options and Runner
 * and works out its paths from the options. Commands go through r.run, while direct file writes
 * are skipped when r.dry_run is set, so a new step has to keep both habits. Order matters:
 * step_service writes the property list that step_start later loads, and step_program must have
 * made the environment before its runtime can be used.
 */
#include "orvane/install/macos_dev/steps.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/file_read.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/macos/plan.hpp"
#include "orvane/install/routine/macos/steps.hpp"
#include "orvane/install/routine/macos/utilities.hpp"
#include "orvane/install/routine/macos/texts.hpp"
#include "orvane/text/text.hpp"
#include "orvane/posix/atomic_write.hpp"

extern char** environ;

namespace orvane::install::macos_dev {

using namespace routine::macos_os;
using routine::macos_os::detail::_s;

namespace {

const std::string LAUNCHCTL_S(LAUNCHCTL);
const std::string CHMOD_S(CHMOD);
const std::string PLUTIL_S(PLUTIL);

// The environment tool's own words: its runtime, environment and package commands, the
// runtime-selection option, the switch for runtimes it manages itself and its runtime-folder variable.
constexpr const char* TOOL_RUNTIME = "python";
constexpr const char* TOOL_ENV = "venv";
constexpr const char* TOOL_PACKAGES = "pip";
constexpr const char* TOOL_SELECT = "--python";
constexpr const char* TOOL_MANAGED = "--python-preference=only-managed";
constexpr const char* TOOL_RUNTIME_DIR_VAR = "UV_PYTHON_INSTALL_DIR";

// Callers announce a write before they test r.dry_run, so a dry run shows the same message as a
// real one.
void say(Runner& r, const std::string& key, const text::Fields& fields = {}) { r.say(t(key, fields)); }

// Owners are changed only on what the install made: a link in the place of one of those paths could
// hand a file elsewhere to the account.
void refuse_link(const fs::path& path) {
    struct stat st {};
    // lstat describes the link itself, where stat would follow it. A path that does not exist
    // passes, which a dry run needs because nothing has been written by then.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw InstallError(t("installer.macos.link_refused", {{"path", _s(path)}}));
}

routine::Env process_environment() {
    routine::Env env;
    for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        // Splits at the first equals sign only, so "A=b=c" gives the name A and the value "b=c".
        // An entry without one is skipped.
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

void put_be32(std::string& out, std::uint32_t v) {
    // Most significant byte first, as the ICNS format wants: 512 becomes the bytes 00 00 02 00.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The caller must make sure that four bytes exist from `at` on; there is no range check here.
std::uint32_t get_be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    // Without the cast to unsigned char a byte such as 0x89 could be sign-extended and overwrite
    // the higher bits already gathered.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

}  // namespace

void detail::_bootout(Runner& r, const std::string& domain, const std::string& label) {
    r.run(bootout_argv(job_target(domain, label)), {0, 3, 5, 113});
}

void detail::_install_plist(Runner& r, const fs::path& target, const std::string& bytes) {
    say(r, "installer.source.writing", {{"path", _s(target)}});
    if (!r.dry_run) {
        fs::create_directories(target.parent_path());
        replace_file(target, bytes, 0644);
    }
    // The check sits right before the owner change it guards. It also runs on a dry run, so a link
    // already at the target is reported then.
    refuse_link(target);
    r.run(root_owner_argv(target));
    r.run({CHMOD_S, "644", _s(target)});
}

void step_accounts(Options&, Runner& r) { say(r, "installer.macos.no_service_account"); }

std::string account_label(unsigned long uid) {
    // getpwuid may reuse its record at the next call, so the name is copied into the result at
    // once. An id without an entry, or with an empty name, gives for example "user id 501".
    if (struct passwd* pw = ::getpwuid(static_cast<uid_t>(uid)); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
    return "user id " + std::to_string(uid);
}

std::optional<std::string> env_tool_problem(const std::string& tool, unsigned long invoking_uid) {
    // Adds the tool's path and the invoking account to each message, so a check passes only the
    // fields peculiar to it.
    auto says = [&](const char* key, text::Fields fields = {}) {
        fields.emplace_back("path", tool);
        fields.emplace_back("user", account_label(invoking_uid));
        return t(std::string("installer.macos.") + key, fields);
    };
    auto trusted = [&](uid_t owner) { return owner == 0 || static_cast<unsigned long>(owner) == invoking_uid; };
    if (tool.empty() || tool.front() != '/') return says("env_tool_not_absolute");

    std::string real;
    // Resolves all links, so the checks below judge the program file itself. realpath allocates
    // the result when given a null buffer, hence the free after copying.
    if (char* r = ::realpath(tool.c_str(), nullptr)) {
        real = r;
        std::free(r);
    } else {
        return says("env_tool_missing");
    }
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return says("env_tool_missing");
    if (!trusted(st.st_uid)) return says("env_tool_owner", {{"owner", account_label(st.st_uid)}});
    // 022 covers the write bits of group and others: mode 0755 passes, while 0775 leaves 020 and
    // is refused.
    if ((st.st_mode & 022) != 0) return says("env_tool_writable");

    // Whoever may write a folder on the way may put another program in the tool's place: the folder of
    // the name as given (a link there can be replaced) and the folder of the program it leads to.
    std::vector<fs::path> folders = {fs::path(tool).parent_path(), fs::path(real).parent_path()};
    // A tool that is not a link into another folder has one folder to check. With /a/bin/tool
    // leading to /b/tool, both /a/bin and /b are checked.
    if (folders[0] == folders[1]) folders.pop_back();
    for (const auto& folder : folders) {
        struct stat fst {};
        if (::stat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) return says("env_tool_missing");
        if (!trusted(fst.st_uid))
            return says("env_tool_folder_owner", {{"folder", _s(folder)}, {"owner", account_label(fst.st_uid)}});
        if ((fst.st_mode & 022) != 0) return says("env_tool_folder_writable", {{"folder", _s(folder)}});
    }
    return std::nullopt;
}

void check_env_tool(const std::string& tool, unsigned long invoking_uid) {
    if (auto problem = env_tool_problem(tool, invoking_uid)) throw InstallError(*problem);
}

std::string default_env_tool() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    // The bound includes dirs.size(), so a trailing colon gives one last empty piece, which is
    // skipped like other empty entries. For "a:b" the pieces start at 0 and 2, and start then
    // becomes 4 and ends the loop.
    while (start <= dirs.size() && !dirs.empty()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            fs::path candidate = fs::path(dir) / std::string(ENV_TOOL);
            std::error_code ec;
            // The error_code form keeps an unreadable folder from throwing; the search just goes
            // on to the next one.
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        start = end + 1;
    }
    std::string home;
    // The home folder is that of the effective user, so under root it is root's. Without a
    // password entry the result is a relative path, which env_tool_problem refuses.
    if (struct passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) home = pw->pw_dir;
    return (fs::path(home) / ".local" / "bin" / std::string(ENV_TOOL)).string();
}

// Python reads .pth files in site-packages at start and adds the folders named there to its module
// search path. The version in the folder name has to match the runtime that the environment was
// made with.
fs::path search_path_file(const Options& o) {
    return o.env_dir() / "lib" / ("python" + std::string(RUNTIME_VERSION)) / "site-packages" / "orvane_app.pth";
}

void step_program(Options& o, Runner& r) {
    if (!o.dev_source) throw InstallError(t("installer.source.needs_checkout"));
    routine::Env tool_env = process_environment();
    // Puts the runtime below the program folder, where the recursive chmod at the end of the step
    // reaches it too.
    tool_env[TOOL_RUNTIME_DIR_VAR] = _s(o.program_dir / std::string(RUNTIME_DIR_NAME));
    const std::string version(RUNTIME_VERSION);
    // The runtime has to be there before the environment is made, since the next command accepts
    // only runtimes the tool manages itself.
    r.run({o.env_tool, TOOL_RUNTIME, "install", version}, {0}, tool_env);
    r.run({o.env_tool, TOOL_ENV, "--allow-existing", TOOL_SELECT, version, TOOL_MANAGED, _s(o.env_dir())}, {0},
          tool_env);
    // Copy mode makes the packages files of their own instead of links into the tool's cache, so
    // later changes to them cannot reach the cache.
    r.run({o.env_tool, TOOL_PACKAGES, "sync", TOOL_SELECT, _s(o.runtime_exe()), "--link-mode", "copy",
           _s(o.app_dir() / "requirements.lock")},
          {0}, tool_env);
    const fs::path pth = search_path_file(o);
    say(r, "installer.source.writing", {{"path", _s(pth)}});
    // From here on the environment's runtime can import the checkout's modules, also in the build
    // script run next.
    if (!r.dry_run) replace_file(pth, _s(o.app_dir()) + "\n", 0644);
    r.run({_s(o.runtime_exe()), _s(o.app_dir() / "packaging" / "build_tickscan.py")});
    // Comes last so that it takes group and other write access from everything the step put below
    // the program folder.
    r.run({CHMOD_S, "-R", "go-w", _s(o.program_dir)});
}

void step_data(Options& o, Runner& r) {
    const fs::path data = o.run_data_dir(), config = o.config();
    say(r, "installer.macos.data_dir_checkout", {{"data", _s(data)}, {"config", _s(config)}});
    if (!r.dry_run) {
        fs::create_directories(data / "logs");
        // An existing configuration is kept, so repeating the install does not overwrite its
        // settings.
        if (!lexists(config)) posix::write_new(config, source_config_text(o), 0644);
    }
    if (o.user && !o.user->empty()) {
        // The name becomes a bare argument of chown, so it is checked before any command is built
        // from it.
        if (!valid_account_name(*o.user)) throw InstallError(t("installer.macos.bad_account", {{"name", *o.user}}));
        refuse_link(data);
        refuse_link(config);
        // With -h, links met on the way down have their own owner changed and not that of their
        // targets. refuse_link has already ruled out links at the two starting paths.
        r.run({std::string(CHOWN), "-R", "-h", *o.user, _s(data), _s(config)});
    }
}

void step_service(Options& o, Runner& r) {
    // The system job is unloaded before its property list is replaced, so that step_start can
    // bootstrap the new one. An agent gets only a message, and no job is unloaded for it.
    if (o.agent)
        say(r, "installer.macos.launchagent");
    else
        detail::_bootout(r, "system", std::string(SERVICE_LABEL));
    const fs::path target = o.server_plist();
    detail::_install_plist(r, target, server_plist(o));
    r.run({PLUTIL_S, "-lint", _s(target)});
}

void step_tray(Options& o, Runner& r) {
    if (!o.tray) return;
    const fs::path target = o.tray_plist();
    detail::_install_plist(r, target, tray_plist(o));
    r.run({PLUTIL_S, "-lint", _s(target)});
}

std::string icns_from_png(const std::string& png) {
    static const std::string SIGNATURE("\x89PNG\r\n\x1a\n", 8);
    // 24 bytes are the signature (8), the first chunk's length and type (4 each), and the width
    // and height (4 each). This keeps the reads at 16 and 20 in range.
    if (png.size() < 24 || png.compare(0, 8, SIGNATURE) != 0 || png.compare(12, 4, "IHDR") != 0)
        throw ValueError("the icon source is not a PNG image");
    if (get_be32(png, 16) != 512 || get_be32(png, 20) != 512)
        throw ValueError("the icon source is not a 512 by 512 pixel image");
    std::string out = "icns";
    // Both lengths count their own 8-byte headers: a PNG of 1000 bytes gives 1016 for the file and
    // 1008 for the entry.
    put_be32(out, static_cast<std::uint32_t>(8 + 8 + png.size()));
    out += "ic09";  // 512 by 512 pixels, PNG data
    put_be32(out, static_cast<std::uint32_t>(8 + png.size()));
    out += png;
    return out;
}

void step_launcher(Options& o, Runner& r, const fs::path& app) {
    say(r, "installer.source.writing", {{"path", _s(app)}});
    if (!r.dry_run) {
        refuse_link(app);
        fs::create_directories(app / "Contents" / "MacOS");
        fs::create_directories(app / "Contents" / "Resources");
        write_launcher_files(app, o);
        const fs::path source = o.app_dir() / "orvane" / "web" / "icon-512.png";
        file_read::Failure failure;
        auto png = file_read::read_all(source, 0, &failure);
        if (!png)
            throw fs::filesystem_error("cannot read the icon", source,
                                       std::error_code(failure.err, std::generic_category()));
        replace_file(app / "Contents" / "Resources" / std::string(ICNS_PAYLOAD_NAME), icns_from_png(*png), 0644);
    }
    // Runs after the files are written, so that none is added to the bundle after the owner
    // change.
    r.run(root_owner_argv(app, true));
}

void step_time(Options& o, Runner& r) {
    if (!o.time_server || o.time_server->empty()) return;
    for (const auto& argv : time_cmds(*o.time_server)) r.run(argv);
}

void step_start(Options& o, Runner& r) {
    if (!o.start) return;
    // bootstrap loads the property list into the system domain, and kickstart -k then restarts the
    // job if loading already started it. An agent is not started here; the user is told about
    // logging in instead.
    if (!o.agent) {
        r.run(bootstrap_argv("system", o.server_plist()));
        r.run({LAUNCHCTL_S, "kickstart", "-k", daemon_target()});
        return;
    }
    say(r, "installer.macos.agent_log_in", {{"uid", "<uid>"}});
}

const std::vector<std::pair<std::string, Step>>& install_steps() {
    // Built at the first call, so whatever t needs must be set up before then. The lambda supplies
    // the bundle path, the third argument that Step has no place for.
    static const std::vector<std::pair<std::string, Step>> steps = {
        {t("installer.macos.step_accounts"), step_accounts},
        {t("installer.source.step_runtime"), step_program},
        {t("installer.source.step_data"), step_data},
        {routine::step_title(routine::macos_steps::SERVICE), step_service},
        {t("installer.source.step_tray"), step_tray},
        {t("installer.macos.step_launcher"),
         [](Options& o, Runner& r) { step_launcher(o, r, fs::path(std::string(LAUNCHER_APP))); }},
        {routine::step_title(routine::linux_steps::TIME_SYNC), step_time},  // the Linux step's title, as before
        {t("installer.source.step_start"), step_start},
    };
    return steps;
}

}  // namespace orvane::install::macos_dev
