/*
 * Builds a development install in place: the code stays in the checkout, and an environment is
 * made whose search path leads to it. Each step gets the options and a runner; commands go through
 * the runner, while file writes happen here and are skipped in a dry run. Windows path texts go
 * into commands as they are and pass through local_of before this process opens them. step_program
 * has to come first, because step_data runs the interpreter it sets up.
 */
#include "orvane/install/windows_steps/dev_steps.hpp"

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/platform/files.hpp"
#include "orvane/install/constants.hpp"
#include "orvane/install/windows_steps/download.hpp"
#include "orvane/install/windows_steps/texts.hpp"
#include "orvane/platform/download.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::windows_steps {

namespace {

using platform::ps_literal;
using platform::WinPath;

// The environment tool's own words.
constexpr const char* TOOL_RUNTIME = "python";
constexpr const char* TOOL_ENV = "venv";
constexpr const char* TOOL_PACKAGES = "pip";
constexpr const char* TOOL_SELECT = "--python";
constexpr const char* TOOL_MANAGED = "--python-preference=only-managed";

// Gives a Windows path text for use in commands; file calls of this process need it passed through
// local_of.
std::string join(const std::string& base, std::string_view rel) { return (WinPath(base) / rel).str(); }

// Without the hook the text is read as UTF-8, so names outside the code page keep their
// characters.
fs::path local_of(const DevDeps& deps, const std::string& windows_path) {
    if (deps.local) return deps.local(windows_path);
    return platform::utf8_path(windows_path);
}

// Returned by value: a step adds its variable to the copy, and this process's own environment
// stays as it was.
routine::Env environment_of(const DevDeps& deps) {
    if (deps.environment) return deps.environment();
    // Through the wide calls on Windows: the narrow table is in the code page.
    return platform::process_environment();
}

// The text's line ends become CR LF here, once.
void write_text(const fs::path& path, std::string_view text) { platform::write_replace(path, windows_text(text)); }

void say(Runner& r, const std::string& text) {
    if (r.out) r.out(text);
}

// Puts the service wrapper in place: a given file as it is; otherwise a wrapper already there as it is, else
// a download that is checked before it is written.
void place_winsw(const Options& o, const DevDeps& deps) {
    const fs::path target = local_of(deps, o.winsw_exe());
    if (o.winsw) {
        fs::copy_file(local_of(deps, *o.winsw), target, fs::copy_options::overwrite_existing);
        return;
    }
    // symlink_status does not follow links, so even a dangling link counts as a wrapper already
    // there. The error code keeps a failed lookup from throwing.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) return;
    const std::string expected = deps.winsw_sha256 ? *deps.winsw_sha256 : std::string(WINSW_SHA256);
    // An empty digest would let any bytes through.
    if (expected.empty())
        throw InstallError(t("installer.windows.winsw_digest_unset", {{"url", std::string(WINSW_URL)}}));
    if (deps.download)
        deps.download(std::string(WINSW_URL), target, expected);
    else
        _download(std::string(WINSW_URL), target, expected);
}

}  // namespace

// Walks the search path in order and takes the first regular file with the tool's name. The
// fallback is returned without a check that it exists, so a missing tool shows up when
// step_program runs it.
std::string default_env_tool(const EnvLookup& env) {
    auto get = [&env](const std::string& name) -> std::optional<std::string> {
        if (env) return env(name);
        return platform::environment_variable(name);
    };
#ifdef _WIN32
    const char sep = ';';
    const std::string exe = std::string(ENV_TOOL) + ".exe";
    const std::string home = get("USERPROFILE").value_or("");
#else
    const char sep = ':';
    const std::string exe(ENV_TOOL);
    const std::string home = get("HOME").value_or("");
#endif
    const std::string dirs = get("PATH").value_or("");
    std::size_t start = 0;
    while (start < dirs.size()) {
        // The last entry has no separator after it, so the end of the text closes it. With ':' and
        // "/a:bin:/b", the entries are cut at 0 to 2, 3 to 6 and 7 to 9; "bin" is relative and
        // skipped, and start becomes 10, past the size of 9, which ends the loop.
        std::size_t end = dirs.find(sep, start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        start = end + 1;
        // Only absolute folders: a relative entry would find a program in whatever folder we run from.
        if (dir.empty() || !platform::utf8_path(dir).is_absolute()) continue;
        const fs::path candidate = platform::utf8_path(dir) / platform::utf8_path(exe);
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return platform::utf8_text(candidate);
    }
    return platform::utf8_text(platform::utf8_path(home) / ".local" / "bin" / platform::utf8_path(exe));
}

// Python reads .pth files in site-packages at start and adds the folders they list to its module
// search path, so edits in the checkout take effect without another install.
std::string path_file(const Options& o) { return join(o.env_dir(), "Lib\\site-packages\\orvane_app.pth"); }

std::string windows_text(std::string_view text) { return text_forms::with_crlf(text); }

void step_program(const Options& o, Runner& r, const DevDeps& deps) {
    // Windows does not let a program or library be replaced while a process has it loaded, so the
    // service and other holders are stopped before the environment is touched.
    _stop_service(r, deps.sleep);
    _stop_holders(o, r, deps.sleep);
    if (!o.dev_source) throw InstallError(t("installer.source.needs_checkout"));
    // The star tells icacls that a SID follows instead of a name, which works in every display
    // language. (OI)(CI) passes read and execute on to files and subfolders, so the account can
    // use code that stays in the checkout.
    r.run({"icacls", *o.dev_source, "/grant", "*" + std::string(SID_LOCAL_SERVICE) + ":(OI)(CI)RX", "/Q"});
    routine::Env tool_env = environment_of(deps);
    // Shared by the three tool calls below, so the runtime is installed and looked up in the same
    // folder under the program folder.
    tool_env[std::string(ENV_TOOL_RUNTIME_VAR)] = join(o.program_dir, RUNTIMES_DIR_NAME);
    const std::string version(RUNTIME_VERSION);
    r.run({o.env_tool, TOOL_RUNTIME, "install", version}, {0}, tool_env);
    // An existing environment is reused instead of refused, which lets the install be repeated.
    // The preference keeps the tool from picking a Python that happens to be on the machine.
    r.run({o.env_tool, TOOL_ENV, "--allow-existing", TOOL_SELECT, version, TOOL_MANAGED, o.env_dir()}, {0}, tool_env);
    // Makes the packages match the lock file, and so needs the environment from the call above.
    // Copying avoids hard links into the tool's cache, whose files would share their access
    // rights.
    r.run({o.env_tool, TOOL_PACKAGES, "sync", TOOL_SELECT, o.runtime_exe(), "--link-mode", "copy",
           join(o.app_dir(), "requirements.lock")},
          {0}, tool_env);
    const std::string pth = path_file(o);
    say(r, t("installer.source.writing", {{"path", pth}}));
    // Written after the environment is made, since its site-packages folder must exist by then.
    if (!r.dry_run) write_text(local_of(deps, pth), o.app_dir() + "\n");
    r.run({o.runtime_exe(), join(o.app_dir(), "packaging\\build_tickscan.py")});
}

void step_data(const Options& o, Runner& r, const DevDeps& deps) {
    say(r, t("installer.source.data_dir", {{"path", o.data_dir}}));
    if (!r.dry_run) {
        fs::create_directories(local_of(deps, join(o.data_dir, "logs")));
        const fs::path config = local_of(deps, o.config());
        std::error_code ec;
        // A config that is already there is kept, so a repeated install does not overwrite edits,
        // and new options do not reach it through this step.
        if (!fs::exists(fs::symlink_status(config, ec))) write_text(config, config_text(o));
    }
    step_data_acl(o, r);
    routine::Env env = environment_of(deps);
    // The child learns the config's path from this variable, so the file has to be in place before
    // the command runs.
    env["WORKER_CONFIG"] = o.config();
    r.run({o.runtime_exe(), "-m", "orvane", "web-bundle"}, {0}, env);
}

// Registers the service afresh on each run: stop, delete, install, then settings and access
// rights, which are set again because the delete dropped them.
void step_service(const Options& o, Runner& r, const DevDeps& deps) {
    _stop_service(r, deps.sleep);
    const std::string id(SERVICE_ID);
    if (_service_exists(r)) r.run({"sc", "delete", id});
    if (!r.dry_run) {
        fs::create_directories(local_of(deps, o.service_dir()));
        place_winsw(o, deps);
        std::string xml = o.winsw_exe();
        // WinSW reads the XML file that has its own base name and lies beside it: "C:\a\svc.exe"
        // gives "C:\a\svc.xml". It must be written before the install command below.
        xml = xml.substr(0, xml.size() - 4) + ".xml";  // winsw_exe ends in ".exe"
        write_text(local_of(deps, xml), winsw_xml(o));
    }
    r.run({o.winsw_exe(), "install"});
    for (const auto& c : service_settings_cmds()) r.run(routine::CommandLine(c));
    std::string group_sid =
        text_forms::strip(r.script_output("(Get-LocalGroup -Name " + ps_literal(OPERATORS_GROUP) + ").SID.Value"));
    // Output that is no SID, such as an empty answer when the group is missing, counts as no
    // group.
    if (!is_sid(group_sid)) group_sid.clear();
    std::string sddl;
    // sc prints the descriptor with line breaks around it; "\r\nD:(A;;CC;;;SY)\r\n" becomes
    // "D:(A;;CC;;;SY)".
    for (char c : r.output({"sc", "sdshow", id}))
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') sddl += c;
    // sdset replaces the whole descriptor, so it is built from the current one; if that or the
    // group is unknown, the service keeps what it has.
    if (group_sid.empty() || sddl.empty()) return;
    sddl = add_ace(sddl, operators_ace(group_sid));
    const std::string user = user_sid(o, r);
    // A new group membership counts from the next sign-in, whereas the user's own entry works in
    // the present session.
    if (!user.empty()) sddl = add_ace(sddl, operators_ace(user));
    r.run({"sc", "sdset", id, sddl});
}

void step_defender(const Options& o, Runner& r) {
    if (!o.defender) return;
    r.powershell("Add-MpPreference -ExclusionPath " + ps_literal(o.data_dir));
}

void step_tray(const Options& o, Runner& r) {
    if (!o.tray) return;
    // The inner quotes become part of the registry value, because Windows runs it as a command
    // line and the path may hold spaces.
    r.run({"reg", "add", std::string(RUN_KEY), "/v", std::string(TRAY_RUN_VALUE), "/t", "REG_SZ", "/d",
           "\"" + o.runtime_exe_windowless() + "\" -m orvane tray", "/f"});
}

// Paths go through ps_literal so that a quote in one cannot end the PowerShell string early. The
// ",0" picks the first icon in the file.
std::string shortcut_script(const Options& o, std::string_view shortcut) {
    return "$s = (New-Object -ComObject WScript.Shell).CreateShortcut(" + ps_literal(shortcut) + "); " +
           "$s.TargetPath = " + ps_literal(o.runtime_exe_windowless()) + "; " +
           "$s.Arguments = '-m orvane tray --open-ui'; " +  //
           "$s.WorkingDirectory = " + ps_literal(o.program_dir) + "; " +
           "$s.IconLocation = " + ps_literal(o.icon() + ",0") + "; " +
           "$s.Description = " + ps_literal(SHORTCUT_DESCRIPTION) + "; " +  //
           "$s.Save()";
}

void step_start_menu(const Options& o, Runner& r, const DevDeps& deps) {
    say(r, t("installer.windows.icons", {{"icon", o.icon()}, {"png", o.icon_png()}}));
    if (!r.dry_run) write_icons(o, deps);
    r.powershell(shortcut_script(o, join(start_menu_dir(), SHORTCUT_NAME)));
    const std::string key = aumid_key();
    r.run({"reg", "add", key, "/v", "DisplayName", "/t", "REG_SZ", "/d", std::string(APP_NAME), "/f"});
    r.run({"reg", "add", key, "/v", "IconUri", "/t", "REG_SZ", "/d", o.icon_png(), "/f"});
}

// The mask is 0x116 for the four write rights, 0xD0000 for delete, permissions and ownership, and
// 0x50000000 for the generic ones. Read and execute, 0x200A9, gives 0 and is skipped; Modify,
// 0x301BF, gives 0x10116 and is printed. Deny entries are passed over, not subtracted, so an
// account with both kinds is still listed.
std::string checkout_writers_script(std::string_view checkout) {
    // Rights that change files or the folder: write and append data, extended attributes and attributes,
    // delete, change permissions, take ownership, and the generic write and all rights of inherit-only
    // entries.
    return "$acl = Get-Acl -LiteralPath " + ps_literal(checkout) +
           "; foreach ($e in @($acl.Access)) { if ($e.AccessControlType -ne 'Allow') { continue }; "
           "if (([int64]$e.FileSystemRights -band 0x500D0116) -eq 0) { continue }; "
           "try { $sid = $e.IdentityReference.Translate([System.Security.Principal.SecurityIdentifier]).Value } "
           "catch { $sid = [string]$e.IdentityReference }; Write-Output (\"$sid \" + $e.IdentityReference.Value) }";
}

std::vector<std::string> checkout_writers(const Options& o, Runner& r, std::string_view user_sid) {
    if (!o.dev_source) return {};
    // Administrators, SYSTEM, TrustedInstaller and CREATOR OWNER (the creator of a file, who could write
    // there already).
    static const std::vector<std::string> trusted = {std::string(SID_ADMINS), std::string(SID_SYSTEM), "S-1-3-0",
                                                     "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"};
    const std::string answer = r.script_output(checkout_writers_script(*o.dev_source));
    std::vector<std::string> found;
    std::istringstream lines(answer);
    std::string line;
    while (std::getline(lines, line)) {
        line = text_forms::strip(line);
        const std::size_t blank = line.find(' ');
        // Splits at the first blank, since names may hold blanks too: "S-1-5-11 NT
        // AUTHORITY\Authenticated Users" gives the first 8 characters as the SID and the rest as
        // the name. Without a blank, the whole line is the SID and also serves as the name.
        const std::string sid = line.substr(0, blank);
        if (!is_sid(sid)) continue;
        if (std::find(trusted.begin(), trusted.end(), sid) != trusted.end()) continue;
        if (!user_sid.empty() && sid == user_sid) continue;
        const std::string name = blank == std::string::npos ? sid : text_forms::strip(line.substr(blank + 1));
        // An account can have several entries, for instance an inherited one and its own; it is
        // named once, in the order found.
        if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
    }
    return found;
}

}  // namespace orvane::install::windows_steps
