// The Windows uninstall: the service, the registrations outside the program folder, the program files
// (with a clean-up deferred to the next sign-in when the kept uninstaller runs), then the data or a note
// where it was kept.
#include <system_error>

#include "orvane/endpoint/run_request.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/answers.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/update_units.hpp"
#include "orvane/install/routine/manifest.hpp"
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

void _rm_shell(WindowsBackend& b, const Answers& a, const ProductOptions& /*o*/) {
    for (std::string_view task : {endpoint::TASK_NAME, update_helper::TASK_NAME, update_helper::RUN_TASK_NAME})
        b.cmd.run({"schtasks", "/delete", "/tn", task, "/f"}, {0, 1});
    b.cmd.run({"reg", "delete", RUN_KEY, "/v", TRAY_RUN_VALUE, "/f"}, {0, 1});
    detail::remove_file(detail::local(b, b._lnk()));
    b.cmd.run({"reg", "delete", aumid_key(), "/f"}, {0, 1});
    b.cmd.run({"reg", "delete", UNINSTALL_KEY, "/f"}, {0, 1});
    b.cmd.run({"netsh", "advfirewall", "firewall", "delete", "rule", "name=" + std::string(FIREWALL_RULE)}, {0, 1});
    if (a.remove_data()) b.cmd.run({"net", "localgroup", OPERATORS_GROUP, "/delete"}, {0, 2});
}

std::string cleanup_command(const std::string& uninstall_dir, const std::string& program_dir,
                            const std::optional<std::string>& log_file) {
    auto quoted = [](const std::string& path) { return "\"" + path + "\""; };
    std::string command = "cmd /c rmdir /s /q " + quoted(uninstall_dir) + " & rmdir " + quoted(program_dir);
    if (log_file)
        command += " & del /f /q " + quoted(*log_file) + " & rmdir " + quoted(WinPath(*log_file).parent().str());
    return command;
}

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
        if (path && path->find_first_of("%!") != std::string::npos)
            return text::t("installer.windows.cleanup_unsafe", {{"path", *path}});
    }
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
    bool refused = !data.is_absolute() || data.parts().empty();
    for (const auto& folder : protected_folders(b)) {
        // Its removal would take the folder itself or something inside it.
        if (!folder.parts().empty() && folder.same_or_inside(data)) refused = true;
    }
    if (!refused) return std::nullopt;
    return text::t("installer.windows.data_dir_refused", {{"path", data_dir}});
}

bool runs_from_kept_copy(WindowsBackend& b, const ProductOptions& o) {
    return b.installer_src &&
           routine::detail::_inside(platform::utf8_text(resolve_tolerant(detail::local(b, o.uninstall_dir()))),
                                    platform::utf8_text(resolve_tolerant(*b.installer_src)));
}

std::optional<std::string> cleanup_log_file(WindowsBackend& b, const Answers& a) {
    if (a.remove_data() && b.log().is_default()) return platform::utf8_text(b.log().path());
    return std::nullopt;
}

bool is_install_folder(WindowsBackend& b, const ProductOptions& o) {
    if (read_manifest(detail::local(b, o.program_dir))) return true;
    std::error_code ec;
    return fs::is_regular_file(
        fs::symlink_status(detail::local(b, detail::win_join(o.app_dir(), std::string(APP_EXE) + ".exe")), ec));
}

namespace {

void remove_path(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (fs::is_directory(st))
        rollback::remove_tree_quietly(p);
    else
        detail::remove_file(p);
}

void remove_program(WindowsBackend& b, const Answers& a, const ProductOptions& o) {
    _stop_holders(o, b.cmd, b.sleep);
    if (!is_install_folder(b, o)) {
        b.log().warn("Left " + o.program_dir + " as it is: it holds no Orvane install.");
        return;
    }
    const std::string app = o.app_dir();
    std::vector<std::string> paths = app_tree_names(app);
    for (std::string p : {o.service_dir(), detail::win_join(o.program_dir, update_helper::WORK_DIR),
                          detail::win_join(o.program_dir, MANIFEST), o.icon(), o.icon_png()})
        paths.push_back(std::move(p));
    for (const std::string& p : paths) remove_path(detail::local(b, p));

    const fs::path uninstall = detail::local(b, o.uninstall_dir());
    if (!runs_from_kept_copy(b, o)) {
        rollback::remove_tree_quietly(uninstall);
        std::error_code ec;
        fs::remove(detail::local(b, o.program_dir), ec);
        if (ec) b.log().info("Left " + o.program_dir + ": it still holds other files.");
        return;
    }
    const std::string cleanup = cleanup_command(o.uninstall_dir(), o.program_dir, cleanup_log_file(b, a));
    b.cmd.run({"reg", "add", RUNONCE_KEY, "/v", RUNONCE_CLEANUP_VALUE, "/t", "REG_SZ", "/d", cleanup, "/f"});
}

void remove_data(WindowsBackend& b, const ProductOptions& o) {
    if (auto refusal = data_removal_refusal(b, o.data_dir)) throw InstallError(*refusal);
    rollback::remove_tree_quietly(detail::local(b, o.data_dir));
    remove_user_logs(b._user_logs(), b.log());
}

}  // namespace

// What the uninstall steps of one run share.
struct win_plan::UninstallRun {
    Answers a;
    ProductOptions o;
};

PlanStep win_plan::remove_service(WindowsBackend& b, const UninstallRun&, std::string_view key) {
    return plan_step(key, [&b] {
        _stop_service(b.cmd, b.sleep);
        if (_service_exists(b.cmd)) b.cmd.run({"sc", "delete", SERVICE_ID});
    });
}

PlanStep win_plan::remove_start_menu(WindowsBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, a = r.a, o = r.o] { _rm_shell(b, a, o); });
}

PlanStep win_plan::remove_app(WindowsBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, a = r.a, o = r.o] { remove_program(b, a, o); });
}

PlanStep win_plan::remove_data(WindowsBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, o = r.o] { windows_os::remove_data(b, o); });
}

PlanStep win_plan::keep_data(WindowsBackend& b, const UninstallRun& r, std::string_view key) {
    return plan_step(key, [&b, data = r.o.data_dir] {
        b.log().info("Kept the data in " + data + ". To delete it, delete that folder as an administrator.");
    });
}

Steps _uninstall_steps(WindowsBackend& b, const Answers& a, const ProductOptions& o) {
    return table_steps(win_steps::UNINSTALL_STEPS, b, win_plan::UninstallRun{a, o}, a);
}

}  // namespace orvane::install::routine::windows_os
