// The Linux menu entries, icons and tray autostart, and the tray start after a run.
#include <algorithm>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/linux/files.hpp"
#include "orvane/install/routine/linux_texts.hpp"
#include "orvane/install/routine/steps.hpp"

namespace orvane::install::routine {

void LinuxBackend::_desktop(const Answers& a, const fs::path& app, const std::optional<fs::path>& payload,
                            const std::optional<fs::path>& install) {
    const fs::path exe = app / std::string(APP_EXE);
    const std::optional<fs::path> copy = kept_installer_copy(install);
    if (payload) _icons(*payload, app);
    _write(applications_dir / "orvane.desktop", desktop_entry(exe, false, copy));
    if (copy) _write(applications_dir / "orvane-uninstall.desktop", uninstall_desktop_entry(*copy));
    cmd.try_run({"update-desktop-database", applications_dir});
    const fs::path autostart = autostart_dir / "orvane-tray.desktop";
    if (a.tray().value_or(false))
        _write(autostart, desktop_entry(exe, true));
    else
        fs::remove(autostart);
}

void LinuxBackend::_icons(const fs::path& payload, const fs::path& app) {
    const fs::path src = payload / std::string(ICONS_PAYLOAD_DIR);
    rollback::remove_tree_quietly(app / std::string(ICONS_PAYLOAD_DIR));
    std::error_code ec;
    if (!fs::is_directory(src, ec)) {
        log().warn("this payload carries no icons; the menu entry will have none");
        return;
    }
    // <size>/apps/orvane.<ext>, hidden names left out as a shell pattern would.
    std::vector<fs::path> found;
    for (const auto& size : fs::directory_iterator(src)) {
        std::string size_name = size.path().filename().string();
        if (size_name.empty() || size_name[0] == '.' || !size.is_directory()) continue;
        const fs::path apps = size.path() / "apps";
        if (!fs::is_directory(apps, ec)) continue;
        for (const auto& icon : fs::directory_iterator(apps)) {
            std::string name = icon.path().filename().string();
            if (name.rfind("orvane.", 0) != 0) continue;
            if (!fs::is_regular_file(icon.symlink_status())) continue;
            found.push_back(icon.path());
        }
    }
    std::sort(found.begin(), found.end());
    for (const auto& icon : found) {
        const fs::path target = icons_dir / fs::relative(icon, src);
        fs::create_directories(target.parent_path());
        linux_files::replace_copy(icon, target, 0644);
    }
    cmd.try_run({"gtk-update-icon-cache", "-f", "-t", icons_dir.string()});
}

std::vector<fs::path> LinuxBackend::_icon_paths() const {
    std::vector<fs::path> paths;
    for (int n : ICON_SIZES) {
        std::string size = std::to_string(n) + "x" + std::to_string(n);
        paths.push_back(icons_dir / size / "apps" / "orvane.png");
    }
    paths.push_back(icons_dir / "scalable" / "apps" / "orvane.svg");
    return paths;
}

std::vector<fs::path> LinuxBackend::_menu_files(const fs::path& install) const {
    std::vector<fs::path> paths = {autostart_dir / "orvane-tray.desktop", applications_dir / "orvane.desktop",
                                   applications_dir / "orvane-uninstall.desktop", bin_dir / "orvane"};
    for (auto& p : _icon_paths()) paths.push_back(p);
    paths.push_back(install / std::string(INSTALLER_NAME));
    paths.push_back(install / std::string(MANIFEST));
    return paths;
}

void LinuxBackend::_start_tray(const Answers& a, const fs::path& app) {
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
                service_ready = wait_for_service(log(), static_cast<int>(a.port()), session_.wait_for_port);
                if (!*service_ready) args.erase(std::remove(args.begin(), args.end(), "--open-ui"), args.end());
            }
            std::vector<std::string> argv = {exe.string()};
            argv.insert(argv.end(), args.begin(), args.end());
            auto result = session_.start_detached ? session_.start_detached(name, argv, environ_)
                                                  : session_linux::start_detached(
                                                        name, argv, environ_, session_linux::spawn_through(execute),
                                                        1.5, session_linux::wait_through(execute));
            ok = result.first;
            message = result.second;
            if (service_ready) opened_browser = ok && *service_ready;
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

}  // namespace orvane::install::routine
