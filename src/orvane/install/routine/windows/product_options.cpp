/*
 * Derives a packaged install's paths, texts and registry commands from one options record;
 * commands are returned as argument lists for a caller to run. The paths grow from program_dir
 * through join, so shortcut, Run value and Uninstall entry name the same folder. The configuration
 * and service wrapper start as the development install's texts and are then edited by matching
 * that install's own constants. The choice tray_exe makes flows into shortcut, Run value and
 * display icon, so built before the app folder is filled, they name the core launcher instead.
 */
#include "orvane/install/routine/windows/product_options.hpp"

#include <system_error>

#include "orvane/install/routine/constants.hpp"
#include "orvane/install/win_acl/win_acl.hpp"
#include "orvane/install/windows_steps/texts.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::windows_os {

namespace fs = std::filesystem;

namespace {

std::string join(const std::string& base, std::string_view rel) { return (platform::WinPath(base) / rel).str(); }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (from.empty()) return text;
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Continues after the inserted text, so a replacement that contains the pattern is not
        // replaced again: "a" to "aa" ends.
        at += to.size();
    }
    return text;
}

fs::path slashed(const std::string& windows_path) {
    std::string out = windows_path;
    for (char& c : out)
        if (c == '\\') c = '/';
    return fs::path(out);
}

}  // namespace

// The mapping is tried at each call of the returned function, so a platform without Windows paths
// shows itself there, not here. Exceptions other than Unavailable reach the caller.
LocalPath local_paths(platform::WinApiPtr api) {
    api = platform::or_system(std::move(api));
    return [api](const std::string& windows_path) -> fs::path {
        try {
            return api->local_path(windows_path);
        } catch (const platform::Unavailable&) {
            return slashed(windows_path);
        }
    };
}

std::string ProductOptions::app_dir() const { return join(program_dir, "app"); }

std::string ProductOptions::runtime_exe() const { return join(app_dir(), std::string(APP_EXE) + ".exe"); }

std::string ProductOptions::runtime_exe_windowless() const { return runtime_exe(); }

std::string ProductOptions::tray_exe() const {
    const std::string tray = join(app_dir(), std::string(GUI_APP_EXE) + ".exe");
    std::error_code ec;
    // The mapped path serves the test alone; what is returned stays Windows text, since it ends up
    // in commands and registry values. With the error code, a failed look-up counts as no tray
    // program instead of throwing.
    const fs::path where = local ? local(tray) : local_paths()(tray);
    // A folder of that name is no tray program.
    if (fs::is_regular_file(where, ec)) return tray;
    return runtime_exe();
}

std::string ProductOptions::uninstall_dir() const { return join(program_dir, "uninstall"); }

std::string ProductOptions::uninstaller() const { return join(uninstall_dir(), std::string(INSTALLER_NAME) + ".exe"); }

std::string product_config_text(const ProductOptions& o) {
    // Both calls must use the same data_dir: the line to drop is rebuilt from it and has to equal
    // the one just generated.
    return strip_web_bundle_dir(windows_steps::config_text(o), o.data_dir);
}

std::string strip_web_bundle_dir(std::string_view text, std::string_view data_dir) {
    const std::string target = windows_steps::web_bundle_line(data_dir);
    std::string out;
    for (const std::string& line : text_forms::splitlines(text, true))
        if (text_forms::strip(line) != target) out += line;
    return out;
}

std::string product_winsw_xml(const ProductOptions& o) {
    std::string xml = replace_all(windows_steps::winsw_xml(o), windows_steps::WINSW_ARGUMENTS, "supervise");
    // The development command the header comment names between backquotes.
    const std::string_view comment = windows_steps::WINSW_COMMENT;
    const std::size_t open = comment.find('`');
    // Without a first backquote, open + 1 would wrap to 0, so the second search is skipped. In
    // "run `x y` now" open is 4 and close 8, and the 5 characters from 4 are replaced, backquotes
    // included.
    const std::size_t close = open == std::string_view::npos ? open : comment.find('`', open + 1);
    if (close != std::string_view::npos)
        xml = replace_all(std::move(xml), comment.substr(open, close - open + 1), "the Orvane installer");
    return xml;
}

std::string product_shortcut_script(const ProductOptions& o, std::string_view lnk) {
    using platform::ps_literal;
    // Asked once, so the target and the icon name the same program even if the file appears or
    // goes meanwhile.
    const std::string tray = o.tray_exe();
    const std::vector<std::string> parts = {
        "$s = (New-Object -ComObject WScript.Shell).CreateShortcut(" + ps_literal(lnk) + ")",
        "$s.TargetPath = " + ps_literal(tray),
        "$s.Arguments = 'tray --open-ui'",
        "$s.WorkingDirectory = " + ps_literal(o.app_dir()),
        "$s.IconLocation = " + ps_literal(tray + ",0"),
        "$s.Description = 'Open Orvane and its tray icon'",
        "$s.Save()",
    };
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

std::string normalise_win_path(std::string_view path) {
    const platform::WinPath p(path);
    std::vector<std::string> parts;
    for (const auto& part : p.parts()) {
        // A ".." cancels the folder before it: "C:\Orvane\app\.." becomes "c:\orvane". In a path
        // without a root, a ".." with nothing to cancel is kept, as it still changes the meaning.
        if (part == ".." && !parts.empty() && parts.back() != "..")
            parts.pop_back();
        else if (part == ".." && p.has_root())
            continue;  // above the root is the root
        else
            parts.push_back(part);
    }
    std::string out = p.drive();
    // A UNC path gets its separator in the loop, before the first part too, so a bare share ends
    // without one. "C:\x" gets it here, which keeps it distinct from the drive-relative "C:x".
    if (p.has_root() && !p.is_unc()) out += '\\';
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 || p.is_unc()) out += '\\';
        out += parts[i];
    }
    return text_forms::lower(out);
}

bool is_custom_install_dir(const Answers& a, const EnvLookup& env) {
    // No folder in the answers means the default one. The comparison is of text only, so a link to
    // the default folder counts as custom.
    if (!a.install_dir()) return false;
    return normalise_win_path(a.install_dir()->string()) !=
           normalise_win_path(default_install_dir("win32", env).string());
}

std::vector<Command> program_acl_cmds(std::string_view program_dir, std::string_view icacls) {
    // The caller must keep this order. The "*" tells icacls that a SID follows, so the command
    // does not depend on the localized group name.
    return {
        {std::string(icacls), std::string(program_dir), "/setowner", "*" + std::string(win_acl::SID_ADMINS), "/Q"},
        win_acl::acl_command(program_dir, true, icacls),
    };
}

Command staging_acl_cmd(std::string_view path, std::string_view icacls) {
    // "/inheritance:r" drops the entries coming from the parent folder, which would otherwise
    // still apply. (OI)(CI) passes each grant on to the files and folders inside, and F is full
    // control.
    return {std::string(icacls),
            std::string(path),
            "/inheritance:r",
            "/grant:r",
            "*" + std::string(win_acl::SID_ADMINS) + ":(OI)(CI)F",
            "/grant:r",
            "*" + std::string(win_acl::SID_SYSTEM) + ":(OI)(CI)F",
            "/Q"};
}

// Windows reads the value as a command line, so a folder with a space in its name needs the
// quotes.
std::string tray_run_data(const ProductOptions& o) { return "\"" + o.tray_exe() + "\" tray"; }

std::vector<UninstallValue> uninstall_values(const ProductOptions& o) {
    const std::string name(windows_steps::APP_NAME);
    // The data is text even for REG_DWORD, because it becomes the "/d" argument of reg. The
    // uninstall string is a command line and needs quotes; the icon is a path with an index.
    // NoModify and NoRepair leave removal as the one action Windows offers.
    return {
        {"DisplayName", "REG_SZ", name},
        {"DisplayVersion", "REG_SZ", routine::detail::_version()},
        {"Publisher", "REG_SZ", name},
        {"InstallLocation", "REG_SZ", o.program_dir},
        {"UninstallString", "REG_SZ", "\"" + o.uninstaller() + "\" --action uninstall"},
        {"DisplayIcon", "REG_SZ", o.tray_exe() + ",0"},
        {"NoModify", "REG_DWORD", "1"},
        {"NoRepair", "REG_DWORD", "1"},
    };
}

std::vector<std::string> tray_run_command(const ProductOptions& o) {
    // "/f" overwrites an existing value without asking; otherwise reg would wait for an answer
    // when the install is repeated.
    return {"reg",  "add",     std::string(windows_steps::RUN_KEY), "/v", std::string(windows_steps::TRAY_RUN_VALUE),
            "/t",   "REG_SZ",  "/d",                               tray_run_data(o), "/f"};
}

std::vector<std::vector<std::string>> uninstall_entry_commands(const ProductOptions& o) {
    std::vector<std::vector<std::string>> out;
    for (const auto& v : uninstall_values(o))
        out.push_back({"reg", "add", std::string(UNINSTALL_KEY), "/v", v.name, "/t", v.type, "/d", v.data, "/f"});
    return out;
}

}  // namespace orvane::install::routine::windows_os
