// The Windows uninstall: the service, the registrations outside the program folder, the program files
// (with a clean-up deferred to the next sign-in when the kept uninstaller runs), then the data or a note
// where it was kept.
#include <memory>
#include <system_error>

#include "orvane/endpoint/run_request.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/answers.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/update_units.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/plan_checks.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/steps.hpp"
#include "orvane/install/routine/program_folder_names.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/install/routine/windows/backend.hpp"
#include "orvane/install/routine/windows/plan.hpp"
#include "orvane/install/routine/windows/service_control.hpp"
#include "orvane/install/routine/windows/steps.hpp"
#include "orvane/install/routine/windows/update_task.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/platform/windows_programs.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::windows_os {

namespace fs = std::filesystem;
using platform::WinPath;

namespace {

// The query script, the ownership test in Registrations::name and the deletion in _rm_shell all
// walk this one list, so a task added here is looked up, matched and deleted alike.
constexpr std::string_view PRODUCT_TASKS[] = {endpoint::TASK_NAME, update_helper::TASK_NAME,
                                              update_helper::RUN_TASK_NAME};
// Starts each line the query script prints for a task; read_registrations skips lines without it,
// so other PowerShell output is not taken for a task.
constexpr std::string_view TASK_MARK = "TASK ";

// A key path of reg.exe ("HKLM\...") as the registry calls take it, without its root.
std::string machine_key(std::string_view key) {
    constexpr std::string_view root = "HKLM\\";
    // Only a leading root is cut: "HKLM\SOFTWARE\X" gives "SOFTWARE\X", while a key already
    // without it passes unchanged, as the service key does.
    return std::string(key.substr(key.rfind(root, 0) == 0 ? root.size() : 0));
}

// The program a command line starts: its first word, between double quotes or up to ".exe" (an unquoted
// ImagePath may hold blanks); a "\??\" prefix of the kernel's form dropped.
std::string command_program(std::string_view given) {
    // The stripped text needs a named string of its own because `command` is only a view into it.
    const std::string stripped = text_forms::strip(given);
    const std::string_view command = stripped;
    std::string program;
    if (!command.empty() && command.front() == '"') {
        // A quote that is never closed takes the rest of the line. For "C:\A b\s.exe" -x the
        // closing quote is at 13, so the 12 characters after the first quote are the program.
        const std::size_t end = command.find('"', 1);
        program = std::string(command.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    } else {
        const std::string upper = platform::win_upper(command);
        // The search runs on an upper-cased copy, so the letter case of the extension does not
        // matter. C:\A b\s.Exe -x gives C:\A b\s.Exe; with no ".exe" at all, the first blank ends
        // the program.
        const std::size_t exe = upper.find(".EXE");
        program =
            std::string(exe == std::string::npos ? command.substr(0, command.find(' ')) : command.substr(0, exe + 4));
    }
    // Done after both branches, so a quoted path loses the prefix as well.
    if (program.rfind("\\??\\", 0) == 0) program.erase(0, 4);
    return program;
}

// False also covers a missing or relative path: callers then know only that the program is not
// shown to be in the folder.
bool inside(const std::optional<std::string>& path, const std::string& folder) {
    return path && WinPath(*path).is_absolute() && WinPath(*path).same_or_inside(WinPath(folder));
}

// Three results: the text of a string value, an empty string for a value of another type, and
// nothing when the value is missing or the registry cannot be reached. An empty result thus still
// means that the value exists.
std::optional<std::string> registry_text(WindowsBackend& b, std::string_view key, const std::string& name) {
    try {
        const auto v = b.winapi->registry_value(platform::RegistryRoot::local_machine, machine_key(key), name);
        if (v && (v->kind == platform::RegistryValue::Kind::string ||
                  v->kind == platform::RegistryValue::Kind::expand_string))
            return v->text;
        if (v) return std::string();
    } catch (const platform::Unavailable&) {}
    return std::nullopt;
}

}  // namespace

// With no service registered the answer is true, as nothing belongs to another install. A service
// whose program is unknown gives false, which keeps the uninstall from touching it.
bool Registrations::service_in(const std::string& folder) const { return !service || inside(service_program, folder); }

// The entry records the program folder itself, so this asks for the same folder and not for one
// inside it.
bool Registrations::entry_in(const std::string& folder) const {
    return !entry_folder || WinPath(*entry_folder).same_as(WinPath(folder));
}

bool Registrations::tray_in(const std::string& folder) const { return !tray_program || inside(tray_program, folder); }

bool Registrations::task_in(std::string_view task, const std::string& folder) const {
    // A task with several actions has one entry for each, and the first entry of that name
    // decides.
    for (const auto& [name, program] : tasks)
        if (name == task) return inside(program, folder);
    return false;  // not there, or not known to be there
}

// Unlike the single tests, an absent registration does not count here. Each one must exist before
// its folder is compared; otherwise a machine with nothing registered would seem to name every
// folder.
bool Registrations::name(const std::string& folder) const {
    if ((service && inside(service_program, folder)) || (entry_folder && entry_in(folder)) ||
        (tray_program && tray_in(folder)))
        return true;
    for (std::string_view task : PRODUCT_TASKS)
        if (task_in(task, folder)) return true;
    return false;
}

// The entry in the installed apps decides first and the service only when that gives no other
// folder. A service program D:\P\service\s.exe leads over D:\P\service to D:\P, hence the two
// parent steps.
std::optional<std::string> Registrations::other_folder(const std::string& folder) const {
    if (entry_folder && !entry_folder->empty() && !entry_in(folder)) return WinPath(*entry_folder).str();
    // The service wrapper stands in <program folder>\service.
    if (service && service_program && !inside(service_program, folder) && WinPath(*service_program).is_absolute())
        return WinPath(*service_program).parent().parent().str();
    return std::nullopt;
}

// Collects both sources where other_folder stops at the first, since the entry and the service can
// point at two different installs and data_user has to look at each. Paths that WinPath holds to
// be the same are listed once.
std::vector<std::string> Registrations::other_folders(const std::string& folder) const {
    std::vector<std::string> out;
    auto add = [&out](const WinPath& other) {
        for (const std::string& seen : out)
            if (WinPath(seen).same_as(other)) return;
        out.push_back(other.str());
    };
    if (entry_folder && !entry_folder->empty() && !entry_in(folder)) add(WinPath(*entry_folder));
    if (service && service_program && !inside(service_program, folder) && WinPath(*service_program).is_absolute())
        add(WinPath(*service_program).parent().parent());
    return out;
}

// Prints one line per action, the name and the program parted by a bar. A name is split at its
// last backslash: "\Orvane\Update" becomes the path "\Orvane\" and the name "Update". A task that
// does not exist prints nothing instead of failing the script.
std::string task_query_script() {
    std::string names;
    for (std::string_view task : PRODUCT_TASKS) names += (names.empty() ? "" : ", ") + platform::ps_literal(task);
    return "foreach ($n in @(" + names +
           ")) { $i = $n.LastIndexOf('\\'); "
           "$t = Get-ScheduledTask -TaskPath $n.Substring(0, $i + 1) -TaskName $n.Substring($i + 1) "
           "-ErrorAction SilentlyContinue; "
           "if ($t) { foreach ($x in @($t.Actions)) { '" +
           std::string(TASK_MARK) + "' + $n + '|' + $x.Execute } } }";
}

// The part of the registrations that needs no PowerShell, which lets installed_elsewhere ask
// without starting a process.
Registrations read_registry_registrations(WindowsBackend& b) {
    Registrations r;
    const std::string service_key = "SYSTEM\\CurrentControlSet\\Services\\" + std::string(SERVICE_ID);
    if (auto image = registry_text(b, service_key, "ImagePath")) {
        // Any ImagePath value marks the service as present. If its text is empty, service_program
        // stays unset and service_in answers false for every folder.
        r.service = true;
        if (!image->empty()) r.service_program = command_program(*image);
    }
    if (auto location = registry_text(b, UNINSTALL_KEY, "InstallLocation")) r.entry_folder = *location;
    if (auto run = registry_text(b, RUN_KEY, std::string(TRAY_RUN_VALUE))) r.tray_program = command_program(*run);
    return r;
}

Registrations read_registrations(WindowsBackend& b) {
    Registrations r = read_registry_registrations(b);
    try {
        const CommandResult out = run_read_script(*b.cmd.execute, task_query_script());
        // With code 0 an empty list means that there are no such tasks, not that the query failed.
        r.tasks_known = out.code == 0;
        for (const std::string& line : text_forms::splitlines(out.out)) {
            if (line.rfind(TASK_MARK, 0) != 0) continue;
            // "TASK \Orvane\Update|C:\P\a.exe -x" loses its mark, then splits at the first bar
            // into the name \Orvane\Update and the program C:\P\a.exe. A line without a bar is
            // dropped.
            const std::string rest = line.substr(TASK_MARK.size());
            const std::size_t bar = rest.find('|');
            if (bar != std::string::npos)
                r.tasks.emplace_back(rest.substr(0, bar), command_program(rest.substr(bar + 1)));
        }
    } catch (const std::system_error&) {
    } catch (const InstallError&) {}
    // Tested after the try block so that one warning covers both a failing exit code and a
    // PowerShell that could not be run.
    if (!r.tasks_known)
        b.log().warn("cannot tell which program the scheduled tasks of Orvane run; they are left as they are");
    return r;
}

// Nothing returned means that the uninstall may go on. A registration naming the folder is enough
// for that, so an install whose files are already gone can still have its leftovers removed.
// Otherwise the text says where another install is registered, if one is.
std::optional<std::string> nothing_to_uninstall(WindowsBackend& b, const ProductOptions& o, const Registrations& regs) {
    if (is_install_folder(b, o) || regs.name(o.program_dir)) return std::nullopt;
    if (auto other = regs.other_folder(o.program_dir))
        return text::t("installer.windows.nothing_to_uninstall_elsewhere",
                       {{"where", o.program_dir}, {"other", *other}, {"folder", "\"" + *other + "\""}});
    return text::t("installer.windows.nothing_to_uninstall", {{"where", o.program_dir}});
}

std::optional<std::string> installed_elsewhere(WindowsBackend& b, const std::string& program_dir) {
    const std::optional<std::string> other = read_registry_registrations(b).other_folder(program_dir);
    if (!other) return std::nullopt;
    return text::t("installer.windows.installed_elsewhere",
                   {{"where", *other}, {"path", program_dir}, {"folder", "\"" + *other + "\""}});
}

// With a null `regs` everything is deleted without asking whose it is. Otherwise each item goes
// only when it points into the program folder, and what belongs to another install is logged and
// left.
void _rm_shell(WindowsBackend& b, const Answers& a, const ProductOptions& o, const Registrations* regs) {
    const std::string& folder = o.program_dir;
    auto left = [&b, &folder](const std::string& what, const std::string& why) {
        b.log().info("Left " + what + " in place: " + why + ", which is not in " + folder + ".");
    };
    for (std::string_view task : PRODUCT_TASKS) {
        // task_in is false for an unknown task too, so a failed query leaves the tasks alone; the
        // message after the loop says so.
        if (regs && !regs->task_in(task, folder)) continue;
        // Code 1 is accepted so that a task that is not there does not end the uninstall.
        b.cmd.run({"schtasks", "/delete", "/tn", task, "/f"}, {0, 1});
    }
    if (regs && !regs->tasks_known) b.log().info("Left the scheduled tasks of Orvane as they are.");
    // The else branch can read tray_program because tray_in is true whenever there is none.
    if (!regs || regs->tray_in(folder))
        b.cmd.run({"reg", "delete", RUN_KEY, "/v", TRAY_RUN_VALUE, "/f"}, {0, 1});
    else
        left("the tray's start at sign-in", "it starts " + *regs->tray_program);
    // The shortcut and the app id carry no folder that is checked here, so the entry's
    // InstallLocation decides for all three together.
    if (!regs || regs->entry_in(folder)) {
        detail::remove_file(detail::local(b, b._lnk()));
        b.cmd.run({"reg", "delete", aumid_key(), "/f"}, {0, 1});
        b.cmd.run({"reg", "delete", UNINSTALL_KEY, "/f"}, {0, 1});
    } else {
        left("the entry in the installed apps, the shortcut and the app id",
             "they are the install's in " + *regs->entry_folder);
    }
    if (!regs || regs->service_in(folder)) {
        // The firewall rule and the group serve the service, so whoever owns the service owns
        // them. The group goes only when the data is removed too.
        b.cmd.run({"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + std::string(FIREWALL_RULE)}, {0, 1});
        if (a.remove_data()) b.cmd.run({"net", "localgroup", OPERATORS_GROUP, "/delete"}, {0, 2});
    } else {
        left("the firewall rule and the operators group",
             "they serve the service, which runs " + regs->service_program.value_or("a program it does not name"));
    }
}

std::string cleanup_command(const std::string& uninstall_dir, const std::string& program_dir,
                            const std::optional<std::string>& log_file) {
    auto quoted = [](const std::string& path) { return "\"" + path + "\""; };
    std::string command = "cmd /c rmdir /s /q " + quoted(uninstall_dir) + " & rmdir " + quoted(program_dir);
    if (log_file)
        command += " & del /f /q " + quoted(*log_file) + " & rmdir " + quoted(WinPath(*log_file).parent().str());
    return command;
}

// Doubt counts as pending: an unreachable registry or a command in another form gives true. Only a
// missing value or a command for another folder gives false.
bool cleanup_pending_for(WindowsBackend& b, const std::string& program_dir) {
    std::optional<platform::RegistryValue> value;
    try {
        value = b.winapi->registry_value(platform::RegistryRoot::local_machine, machine_key(RUNONCE_KEY),
                                         std::string(RUNONCE_CLEANUP_VALUE));
    } catch (const platform::Unavailable&) {
        return true;
    }
    if (!value) return false;
    // What cleanup_command wrote: its first folder is the uninstall folder of the program folder it is for.
    constexpr std::string_view start = "cmd /c rmdir /s /q \"";
    const std::string_view command = value->text;
    if (command.rfind(start, 0) != 0) return true;
    const std::size_t end = command.find('"', start.size());
    if (end == std::string_view::npos) return true;
    // A throwaway options object, so that the uninstall folder is derived by the same
    // uninstall_dir() that remove_program uses for the command.
    ProductOptions o;
    o.program_dir = program_dir;
    return WinPath(std::string(command.substr(start.size(), end - start.size()))).same_as(WinPath(o.uninstall_dir()));
}

// Counts the length as Windows counts a wide string, from UTF-8 input. A plain letter (1 byte), an
// accented one (2 bytes) and an emoji (4 bytes) give 1 + 1 + 2 = 4 units for 7 bytes.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;  // not a continuation byte: a character begins
        if (byte >= 0xF0) ++units;           // a four-byte sequence: a surrogate pair
    }
    return units;
}

std::optional<std::string> cleanup_refusal(const std::string& program_dir, const std::optional<std::string>& log_file) {
    // cmd expands %name% (and !name! where delayed expansion is on) even between double quotes, so such a
    // path could name another folder by the time rmdir sees it.
    for (const std::string* path : {&program_dir, log_file ? &*log_file : nullptr}) {
        // A null pointer stands for "no log file" and is passed over.
        if (path && path->find_first_of("%!") != std::string::npos)
            return text::t("installer.windows.cleanup_unsafe", {{"path", *path}});
    }
    // Measures the text cleanup_command itself builds, so a change to the command changes the
    // check with it. A length of exactly RUNONCE_MAX still passes.
    const std::string command = cleanup_command((WinPath(program_dir) / "uninstall").str(), program_dir, log_file);
    const std::size_t length = utf16_units(command);
    if (length > RUNONCE_MAX)
        return text::t(
            "installer.windows.cleanup_too_long",
            {{"path", program_dir}, {"length", std::to_string(length)}, {"limit", std::to_string(RUNONCE_MAX)}});
    return std::nullopt;
}

namespace {

// Folders whose removal would take the system or people's files with it: the Windows, program and
// program-data folders and every profile with the folder that holds them.
std::vector<WinPath> protected_folders(WindowsBackend& b) {
    using platform::KnownFolder;
    std::vector<WinPath> out;
    auto add = [&out](const std::optional<std::string>& p) {
        if (p && !p->empty()) out.emplace_back(*p);
    };
    try {
        for (auto f : {KnownFolder::windows, KnownFolder::system, KnownFolder::program_files,
                       KnownFolder::program_files_x86, KnownFolder::program_data})
            add(b.winapi->known_folder(f));
        if (auto local = b.winapi->known_folder(KnownFolder::local_app_data); local && !local->empty()) {
            const WinPath profile = WinPath(*local).parent().parent();
            out.push_back(profile);
            out.push_back(profile.parent());
        }
        const auto root = platform::RegistryRoot::local_machine;
        const std::string list(WINDOWS_PROFILE_LIST);
        if (auto dir = b.winapi->registry_value(root, list, "ProfilesDirectory")) add(dir->text);
        if (auto keys = b.winapi->registry_subkeys(root, list)) {
            // Each subkey stands for one profile. The parent is added every time because a profile
            // can lie outside the default profiles folder.
            for (const auto& key : *keys) {
                auto image = b.winapi->registry_value(root, list + "\\" + key, "ProfileImagePath");
                if (!image || image->text.empty()) continue;
                const WinPath profile(image->text);
                out.push_back(profile);
                out.push_back(profile.parent());
            }
        }
    } catch (const platform::Unavailable&) {}
    return out;
}

}  // namespace

std::optional<std::string> data_removal_refusal(WindowsBackend& b, const std::string& data_dir) {
    const WinPath data(data_dir);
    // A relative path is refused outright, as is one with no parts, before any folder is compared.
    bool refused = !data.is_absolute() || data.parts().empty();
    // The test runs from the protected folder to the data folder, not the other way round.
    // C:\ProgramData and C:\Users are refused, being or holding a protected folder, while
    // C:\ProgramData\X passes because no protected folder lies in it.
    for (const auto& folder : protected_folders(b)) {
        // Its removal would take the folder itself or something inside it.
        if (!folder.parts().empty() && folder.same_or_inside(data)) refused = true;
    }
    if (!refused) return std::nullopt;
    return text::t("installer.windows.data_dir_refused", {{"path", data_dir}});
}

// Windows does not delete the file of a running program, so remove_program asks this to choose
// between deleting the uninstall folder now and deferring it. Both paths are resolved first, so
// that a link on the way does not hide that they meet.
bool runs_from_kept_copy(WindowsBackend& b, const ProductOptions& o) {
    return b.installer_src &&
           routine::detail::_inside(platform::utf8_text(resolve_tolerant(detail::local(b, o.uninstall_dir()))),
                                    platform::utf8_text(resolve_tolerant(*b.installer_src)));
}

// The log goes with the data, and only when it is the default one; a log file placed elsewhere is
// left out of the clean-up.
std::optional<std::string> cleanup_log_file(WindowsBackend& b, const Answers& a) {
    if (a.remove_data() && b.log().is_default()) return platform::utf8_text(b.log().path());
    return std::nullopt;
}

// The manifest or the app's program is proof enough, so an install that lost one of them is still
// recognised. symlink_status does not follow links, so a link under the program's name does not
// count.
bool is_install_folder(WindowsBackend& b, const ProductOptions& o) {
    if (read_manifest(detail::local(b, o.program_dir))) return true;
    std::error_code ec;
    return fs::is_regular_file(
        fs::symlink_status(detail::local(b, detail::win_join(o.app_dir(), std::string(APP_EXE) + ".exe")), ec));
}

namespace {

void remove_path(const fs::path& p) {
    std::error_code ec;
    // The status is that of the name itself. A link to a folder therefore takes the file branch,
    // and the tree removal is not started on what it points to.
    const auto st = fs::symlink_status(p, ec);
    if (fs::is_directory(st))
        rollback::remove_tree_quietly(p);
    else
        detail::remove_file(p);
}

void remove_program(WindowsBackend& b, const Answers& a, const ProductOptions& o, const Registrations& regs) {
    // Keeps a mistyped folder from losing its subfolders that happen to share the names removed
    // below.
    if (!is_install_folder(b, o)) {
        b.log().warn("Left " + o.program_dir + " as it is: it holds no Orvane install.");
        return;
    }
    // Must come before the deletions, since Windows refuses to delete program files that are in
    // use.
    _stop_holders(o, b.cmd, b.sleep, installer_process_chain(), regs.task_in(endpoint::TASK_NAME, o.program_dir));
    const std::string app = o.app_dir();
    // Only names the install is known to create are collected, never the program folder as a
    // whole, so files that others put there survive.
    std::vector<std::string> paths = app_tree_names(app);
    for (std::string p : {o.service_dir(), detail::win_join(o.program_dir, update_helper::WORK_DIR),
                          detail::win_join(o.program_dir, MANIFEST), o.icon(), o.icon_png()})
        paths.push_back(std::move(p));
    for (const std::string& p : paths) remove_path(detail::local(b, p));

    const fs::path uninstall = detail::local(b, o.uninstall_dir());
    if (!runs_from_kept_copy(b, o)) {
        rollback::remove_tree_quietly(uninstall);
        std::error_code ec;
        // fs::remove takes a folder only when it is empty, so a foreign file makes it fail, and
        // that is logged instead of raised.
        fs::remove(detail::local(b, o.program_dir), ec);
        if (ec) b.log().info("Left " + o.program_dir + ": it still holds other files.");
        return;
    }
    const std::string cleanup = cleanup_command(o.uninstall_dir(), o.program_dir, cleanup_log_file(b, a));
    // Windows runs a RunOnce value at a later sign-in, when this copy is no longer running. /f
    // replaces a clean-up already waiting under the same name.
    b.cmd.run({"reg", "add", RUNONCE_KEY, "/v", RUNONCE_CLEANUP_VALUE, "/t", "REG_SZ", "/d", cleanup, "/f"});
}

// The program folder of another registered install that uses the data folder, or may: the data folder
// its manifest records (else the default one, as an earlier version's) is inside or around it, or it has
// no manifest to tell.
std::optional<std::string> data_user(WindowsBackend& b, const ProductOptions& o, const Registrations& regs) {
    const WinPath data(o.data_dir);
    for (const std::string& other : regs.other_folders(o.program_dir)) {
        const auto manifest = read_manifest(detail::local(b, other));
        // Without a manifest nobody can tell which data folder that install uses, so it counts as
        // a user and the data stays.
        if (!manifest) return other;
        const WinPath theirs(recorded_data_dir(manifest).value_or(
            detail::_default_data_dir([&b](const std::string& name) { return b.env(name); })));
        // Both directions matter: deleting D:\d would take D:\d\x from the other install, and
        // deleting D:\d\x would take a part of its D:\d.
        if (theirs.same_or_inside(data) || data.same_or_inside(theirs)) return other;
    }
    return std::nullopt;
}

void remove_data(WindowsBackend& b, const ProductOptions& o, const Registrations& regs) {
    // The data folder is machine-wide, as the service is: it goes only when no other install uses it.
    if (auto other = data_user(b, o, regs)) {
        b.log().info("Kept the data in " + o.data_dir + ": the install in " + *other +
                     ", which Windows has registered, uses it. Uninstall that install with --remove-data to "
                     "delete it.");
        return;
    }
    // Raised before anything is deleted. It comes after the check for another user, so data that
    // is kept anyway does not end in an error.
    if (auto refusal = data_removal_refusal(b, o.data_dir)) throw InstallError(*refusal);
    rollback::remove_tree_quietly(detail::local(b, o.data_dir));
    // Reached only when the data folder was to go; the early return above keeps the users' logs
    // together with the data.
    remove_user_logs(b._user_logs(), b.log());
}

}  // namespace

// What the uninstall steps of one run share.
struct win_plan::UninstallRun {
    Answers a;
    ProductOptions o;
    // Read once, before the first step changes anything.
    std::shared_ptr<std::optional<Registrations>> regs;
    // Reads the registrations at first use unless the caller supplied them. The steps hold copies
    // of this struct, but the shared pointer gives them one result, so a later step still sees
    // what was registered before an earlier one deleted the service. `regs` itself must not be
    // null.
    const Registrations& registrations(WindowsBackend& b) const {
        if (!*regs) *regs = read_registrations(b);
        return **regs;
    }
};

PlanStep win_plan::remove_service(WindowsBackend& b, const UninstallRun& r, std::string_view key) {
    // The step runs after this function has returned: it holds its own copy of the run but only a
    // reference to the backend, which must outlive the steps.
    return plan_step(key, [&b, r] {
        const Registrations& regs = r.registrations(b);
        if (!regs.service_in(r.o.program_dir)) {
            b.log().info("Left the service " + std::string(SERVICE_ID) + " in place: it runs " +
                         regs.service_program.value_or("a program it does not name") + ", which is not in " +
                         r.o.program_dir + ".");
            return;
        }
        _stop_service(b.cmd, b.sleep);
        // Asked after the stop, so that a service that does not exist is not handed to sc delete.
        if (_service_exists(b.cmd)) b.cmd.run({"sc", "delete", SERVICE_ID});
    });
}

PlanStep win_plan::remove_start_menu(WindowsBackend& b, const UninstallRun& r, std::string_view key) {
    // Passing the registrations turns on the ownership checks that a null pointer would skip.
    return plan_step(key, [&b, r] { _rm_shell(b, r.a, r.o, &r.registrations(b)); });
}

PlanStep win_plan::remove_app(WindowsBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, r] { remove_program(b, r.a, r.o, r.registrations(b)); });
}

PlanStep win_plan::remove_data(WindowsBackend& b, const UninstallRun& r, std::string_view key) {
    // The qualified name picks the function that deletes the data, not this step builder of the
    // same name.
    return plan_step(key, [&b, r] { windows_os::remove_data(b, r.o, r.registrations(b)); });
}

PlanStep win_plan::keep_data(WindowsBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, data = r.o.data_dir] {
        b.log().info("Kept the data in " + data + ". To delete it, delete that folder as an administrator.");
    });
}

Steps _uninstall_steps(WindowsBackend& b, const Answers& a, const ProductOptions& o,
                       std::optional<Registrations> regs) {
    // One shared object is made for the whole run. If the caller passes no registrations it starts
    // empty and the first step that needs them fills it.
    return table_steps(win_steps::UNINSTALL_STEPS, b,
                       win_plan::UninstallRun{a, o, std::make_shared<std::optional<Registrations>>(std::move(regs))},
                       a);
}

}  // namespace orvane::install::routine::windows_os
