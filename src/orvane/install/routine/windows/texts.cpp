/*
 * Turns install options into the texts and command lines that a Windows install writes or runs;
 * the functions return strings and argument lists and leave writing and running to the caller. The
 * product_ functions for the configuration and the service XML reuse the general builders and
 * change only what differs. Two pairs must stay in step: web_bundle_line is both written by
 * config_text and searched for by strip_web_bundle_dir, and uninstall_values feeds
 * uninstall_entry_commands.
 */
#include "orvane/install/routine/windows/texts.hpp"

#include "orvane/install/constants.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/win_acl/win_acl.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::windows_os {

namespace {

using platform::WinPath;

std::string join(std::string_view base, std::string_view rel) { return (WinPath(base) / rel).str(); }

// Only the text is escaped; the indent and the element name go in as they are, so pass fixed names
// here.
std::string element(std::string_view indent, std::string_view name, std::string_view text) {
    return std::string(indent) + "<" + std::string(name) + ">" + platform::xml_text(text) + "</" + std::string(name) +
           ">\n";
}

// A folder as a TOML string: literal when it can be, basic (backslashes doubled) when it holds a quote.
std::string toml_folder(std::string_view path) {
    return platform::toml_literal_or_basic(path, "the data folder path", "config.toml");
}

}  // namespace

// The comment goes in unescaped and ahead of the root element, so it must be a complete XML
// comment by itself. Folders should have passed winsw_xml_refusal first, since escaping cannot
// help with a character that XML 1.0 forbids.
std::string winsw_xml(const Options& o, std::string_view comment, std::string_view arguments) {
    const std::string in = "  ";
    std::string out;
    out += std::string(comment) + "\n";
    out += "<service>\n";
    out += element(in, "id", SERVICE_ID);
    out += element(in, "name", "Orvane");
    out += element(in, "description", "Orvane capture and web server (supervisor)");
    out += element(in, "executable", o.runtime_exe());
    out += element(in, "arguments", arguments);
    out += element(in, "workingdirectory", o.app_dir());
    out += element(in, "startmode", "Automatic");
    out += element(in, "stoptimeout", "60 sec");
    // The delays apply to successive failures: 5 seconds after the first, 10 after the second, 60
    // after the third and later ones, until resetfailure clears the count after an hour.
    out += in + "<onfailure action=\"restart\" delay=\"5 sec\"/>\n";
    out += in + "<onfailure action=\"restart\" delay=\"10 sec\"/>\n";
    out += in + "<onfailure action=\"restart\" delay=\"60 sec\"/>\n";
    out += element(in, "resetfailure", "1 hour");
    out += element(in, "logpath", join(o.data_dir, "logs"));
    out += in + "<log mode=\"roll-by-size\">\n";
    out += element("    ", "sizeThreshold", "5120");
    out += element("    ", "keepFiles", "4");
    out += in + "</log>\n";
    out += "</service>\n";
    return out;
}

std::optional<std::string> winsw_xml_refusal(const Options& o) {
    // Wrapping the two fixed folders in optionals lets them share one list with dev_source, which
    // is skipped when unset. The order decides which folder the message names when several are
    // unfit.
    for (const std::optional<std::string>& folder :
         {std::optional<std::string>(o.program_dir), std::optional<std::string>(o.data_dir), o.dev_source}) {
        if (folder && !platform::xml_text_ok(*folder))
            return text::t("installer.windows.folder_not_xml", {{"path", *folder}});
    }
    return std::nullopt;
}

std::string operators_ace(std::string_view sid) {
    return "(A;;" + std::string(OPERATORS_SERVICE_RIGHTS) + ";;;" + std::string(sid) + ")";
}

// Text after "S:" belongs to the system list, so an entry appended there would land in the wrong
// list. With ace (B), "D:(A)S:(C)" becomes "D:(A)(B)S:(C)", and "D:(A)" becomes "D:(A)(B)".
// Presence is tested by exact text.
std::string add_ace(std::string_view sddl, std::string_view ace) {
    if (sddl.find(ace) != std::string_view::npos) return std::string(sddl);
    const std::size_t sacl = sddl.find("S:");
    if (sacl == std::string_view::npos) return std::string(sddl) + std::string(ace);
    return std::string(sddl.substr(0, sacl)) + std::string(ace) + std::string(sddl.substr(sacl));
}

std::string web_bundle_line(std::string_view data_dir) {
    return "web_bundle_dir = " + toml_folder(join(data_dir, "web_dist"));
}

std::string config_text(const Options& o) {
    std::string out;
    out += "# Written by install-windows. Every key is documented in config/example.toml.\n";
    out += "[server]\n";
    out += std::string("host = ") + (o.lan ? "\"0.0.0.0\"" : "\"127.0.0.1\"") + "\n";
    out += "port = " + std::to_string(o.port) + "\n";
    out += "\n";
    out += "[paths]\n";
    out += "# Built by the elevated installer and read by the service: fixed, not probed per account.\n";
    out += web_bundle_line(o.data_dir) + "\n";
    out += "plugins_dir = " + toml_folder(join(o.data_dir, "plugins")) + "\n";
    return out;
}

std::string product_config_text(const ProductOptions& o) { return strip_web_bundle_dir(config_text(o), o.data_dir); }

// Compares whole trimmed lines, so a web_bundle_dir line that names another folder, or has a
// trailing comment, stays. Any change to the spelling in web_bundle_line also changes which lines
// are recognised here.
std::string strip_web_bundle_dir(std::string_view text, std::string_view data_dir) {
    const std::string target = web_bundle_line(data_dir);
    std::string out;
    for (const std::string& line : text_forms::splitlines(text, true))
        if (text_forms::strip(line) != target) out += line;
    return out;
}

std::string product_winsw_xml(const ProductOptions& o) {
    return winsw_xml(o, PRODUCT_WINSW_COMMENT, PRODUCT_WINSW_ARGUMENTS);
}

std::string product_shortcut_script(const ProductOptions& o, std::string_view lnk) {
    using platform::ps_literal;
    // Asked for once, as tray_exe looks on the disk: target and icon then name the same file.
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
    // The separator goes before each part except the first, so the statements form one line: "a;
    // b; c".
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

// Works on the text alone and never asks the disk, so links are not resolved and the folder need
// not exist. C:\A\B\..\C has the parts A, B, .., C; the ".." removes B, and the result is c:\a\c.
std::string normalise_win_path(std::string_view path) {
    const platform::WinPath p(path);
    std::vector<std::string> parts;
    for (const auto& part : p.parts()) {
        // A ".." cancels the name before it. In a relative path with nothing left to cancel it is
        // kept, so ..\..\x stays as it is.
        if (part == ".." && !parts.empty() && parts.back() != "..")
            parts.pop_back();
        else if (part == ".." && p.has_root())
            continue;  // above the root is the root
        else
            parts.push_back(part);
    }
    std::string out = p.drive();
    // For a network path each part, the first included, gets its own backslash in the loop, so
    // adding the root here would double it.
    if (p.has_root() && !p.is_unc()) out += '\\';
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 || p.is_unc()) out += '\\';
        out += parts[i];
    }
    return text_forms::lower(out);
}

// Without a folder in the answers the default applies, which is not custom. Otherwise both sides
// are normalised, so a difference in case alone does not count.
bool is_custom_install_dir(const Answers& a, const EnvLookup& env) {
    if (!a.install_dir()) return false;
    return normalise_win_path(platform::utf8_text(*a.install_dir())) !=
           normalise_win_path(platform::utf8_text(default_install_dir("win32", env)));
}

// Run these in order: the owner is set before the access list. The star tells icacls that a SID
// follows, which avoids group names that differ between Windows languages.
std::vector<Command> program_acl_cmds(std::string_view program_dir, std::string_view icacls) {
    return {
        {std::string(icacls), std::string(program_dir), "/setowner", "*" + std::string(win_acl::SID_ADMINS), "/Q"},
        win_acl::acl_command(program_dir, true, icacls),
    };
}

// /inheritance:r drops the entries inherited from the parent folder; without it, accounts admitted
// there would keep their access. (OI)(CI) passes full control on to the files and folders inside.
Command staging_acl_cmd(std::string_view path, std::string_view icacls) {
    return {std::string(icacls),
            std::string(path),
            "/inheritance:r",
            "/grant:r",
            "*" + std::string(win_acl::SID_ADMINS) + ":(OI)(CI)F",
            "/grant:r",
            "*" + std::string(win_acl::SID_SYSTEM) + ":(OI)(CI)F",
            "/Q"};
}

std::string aumid_key() { return std::string(AUMID_KEY) + "\\" + std::string(APP_USER_MODEL_ID); }

// The quotes keep a program path with spaces together as one argument when Windows runs the value.
std::string tray_run_data(const ProductOptions& o) { return "\"" + o.tray_exe() + "\" tray"; }

std::string uninstall_string(const ProductOptions& o, bool name_folder) {
    std::string command = "\"" + o.uninstaller() + "\" --action uninstall";
    if (!name_folder) return command;
    // Between quotes (a path holds none), a root's backslash doubled so that it does not escape the last one.
    std::string folder = o.program_dir;
    if (!folder.empty() && folder.back() == '\\') folder += '\\';
    return command + " --install-dir \"" + folder + "\"";
}

// The ",0" picks the first icon in the tray program. NoModify and NoRepair set to 1 tell Windows
// to offer neither action for this entry.
std::vector<UninstallValue> uninstall_values(const ProductOptions& o, bool name_folder) {
    const std::string name(APP_NAME);
    return {
        {"DisplayName", "REG_SZ", name},
        {"DisplayVersion", "REG_SZ", routine::detail::_version()},
        {"Publisher", "REG_SZ", name},
        {"InstallLocation", "REG_SZ", o.program_dir},
        {"UninstallString", "REG_SZ", uninstall_string(o, name_folder)},
        {"DisplayIcon", "REG_SZ", o.tray_exe() + ",0"},
        {"NoModify", "REG_DWORD", "1"},
        {"NoRepair", "REG_DWORD", "1"},
    };
}

std::vector<std::string> tray_run_command(const ProductOptions& o) {
    return {"reg",    "add", std::string(RUN_KEY), "/v", std::string(TRAY_RUN_VALUE), "/t",
            "REG_SZ", "/d",  tray_run_data(o),     "/f"};
}

// One reg add per value; /f overwrites without a prompt, so a reinstall refreshes the entry and an
// unattended run does not wait for an answer.
std::vector<std::vector<std::string>> uninstall_entry_commands(const ProductOptions& o, bool name_folder) {
    std::vector<std::vector<std::string>> out;
    for (const auto& v : uninstall_values(o, name_folder))
        out.push_back({"reg", "add", std::string(UNINSTALL_KEY), "/v", v.name, "/t", v.type, "/d", v.data, "/f"});
    return out;
}

}  // namespace orvane::install::routine::windows_os
