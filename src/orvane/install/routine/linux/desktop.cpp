// The Linux menu entries, icons and tray autostart, and the tray start after a run.
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/file_read.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/linux_texts.hpp"
#include "orvane/install/routine/steps.hpp"
#include "orvane/posix/atomic_write.hpp"

namespace orvane::install::routine {

namespace {

// The icon files of the menu entries, relative to the icon theme's folder.
std::vector<fs::path> icon_names() {
    std::vector<fs::path> names;
    // A size of 48 gives 48x48/apps/orvane.png. Both the copying in _icons and the paths of
    // _icon_paths come from this list, so a size dropped here leaves the files of earlier installs
    // out of _icon_paths too.
    for (int n : ICON_SIZES)
        names.push_back(fs::path(std::to_string(n) + "x" + std::to_string(n)) / "apps" / "orvane.png");
    names.push_back(fs::path("scalable") / "apps" / "orvane.svg");
    return names;
}

// The folders of the icon-folder record, or none when there is no readable record.
std::vector<fs::path> recorded_folders(const fs::path& record) {
    std::vector<fs::path> out;
    auto text = file_read::read_regular(record, file_read::RECORD_LIMIT);
    if (!text) return out;
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // array, so a damaged record reads as an empty one instead of stopping the run.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_array()) return out;
    for (const auto& item : doc)
        if (item.is_string()) out.emplace_back(item.get<std::string>());
    return out;
}

}  // namespace

// Without `payload` the icons are left as they are, and without a kept installer copy no uninstall
// entry is written, since it would have no program to run.
void LinuxBackend::_desktop(const Answers& a, const fs::path& app, const std::optional<fs::path>& payload,
                            const std::optional<fs::path>& install) {
    const fs::path exe = app / std::string(APP_EXE);
    const std::optional<fs::path> copy = kept_installer_copy(install);
    if (payload) _icons(*payload, app);
    _write(applications_dir / "orvane.desktop", desktop_entry(exe, false, copy, install));
    if (copy) _write(applications_dir / "orvane-uninstall.desktop", uninstall_desktop_entry(*copy, install));
    // Runs after both entries are in place, because the database is built from the files in the
    // folder at that moment.
    cmd.try_run({"update-desktop-database", applications_dir});
    const fs::path autostart = autostart_dir / "orvane-tray.desktop";
    // An unanswered tray question counts as no. The no branch also takes away an autostart entry
    // left by an earlier run; removing one that does not exist is no error.
    if (a.tray().value_or(false))
        _write(autostart, desktop_entry(exe, true));
    else
        fs::remove(autostart);
}

void LinuxBackend::_icons(const fs::path& payload, const fs::path& app) {
    const fs::path src = payload / std::string(ICONS_PAYLOAD_DIR);
    // Comes before the check of the payload, so the app folder loses its icons folder even when
    // there is nothing to install.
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
        // The status is taken without following links, so a link in the payload is skipped, as is
        // a size the payload lacks.
        if (!fs::is_regular_file(fs::symlink_status(icon, ec))) continue;
        std::vector<fs::path> missing;
        // Climbs from the icon's folder to the first one that exists, before create_directories
        // makes that impossible to tell. If only the theme folder exists, 48x48/apps/orvane.png
        // gives 48x48 and then 48x48/apps, outermost first. The next icon finds these present, so
        // they are not noted twice.
        for (fs::path p = target.parent_path(); !p.empty() && !fs::exists(fs::symlink_status(p, ec));
             p = p.parent_path()) {
            missing.insert(missing.begin(), p);
            if (p == p.root_path()) break;
        }
        fs::create_directories(target.parent_path());
        made.insert(made.end(), missing.begin(), missing.end());
        posix::atomic_copy(icon, target, {.mode = 0644, .sync_folder = false});
    }
    if (!made.empty()) {
        // The record sits beside the app folder, and _remove_icon_folders looks for it directly in
        // the program folder, so `app` has to be a direct child of that folder.
        const fs::path record = app.parent_path() / std::string(ICON_FOLDERS_RECORD);
        // Starts from the earlier list, because a later run notes just the folders that were
        // missing this time; writing those alone would make the uninstall forget the ones made
        // before.
        std::vector<fs::path> all = recorded_folders(record);
        for (const auto& p : made)
            if (std::find(all.begin(), all.end(), p) == all.end()) all.push_back(p);
        nlohmann::json list = nlohmann::json::array();
        for (const auto& p : all) list.push_back(p.string());
        // The replace handler keeps dump from throwing on a path that is not valid UTF-8.
        _write(record, list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    }
    cmd.try_run({"gtk-update-icon-cache", "-f", "-t", icons_dir.string()});
}

// Has to run after the icons are deleted, or their folders are not empty yet, and before the
// program folder goes, since the record is in it.
void LinuxBackend::_remove_icon_folders(const fs::path& install) {
    std::vector<fs::path> folders = recorded_folders(install / std::string(ICON_FOLDERS_RECORD));
    // Deepest first; only folders on the way to or below the icon theme, and only empty ones.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& x, const fs::path& y) { return x.native().size() > y.native().size(); });
    const std::string theme = icons_dir.lexically_normal().string();
    for (const auto& folder : folders) {
        const std::string f = folder.lexically_normal().string();
        const bool related = (f.size() >= theme.size() && f.compare(0, theme.size(), theme) == 0) ||
                             (theme.size() > f.size() && theme.compare(0, f.size(), f) == 0 && theme[f.size()] == '/');
        // rmdir refuses a folder that still holds something, and the result is ignored, so a
        // folder other programs have put icons into stays. A child's path is longer than its
        // parent's, so the child is gone by the time the parent is tried.
        if (folder.is_absolute() && related) ::rmdir(folder.c_str());
    }
}

std::vector<fs::path> LinuxBackend::_icon_paths() const {
    std::vector<fs::path> paths;
    for (const auto& rel : icon_names()) paths.push_back(icons_dir / rel);
    return paths;
}

// Lists the paths whether or not the files exist, so a caller must expect missing ones. The
// icon-folder record is not among them.
std::vector<fs::path> LinuxBackend::_menu_files(const fs::path& install) const {
    std::vector<fs::path> paths = {autostart_dir / "orvane-tray.desktop", applications_dir / "orvane.desktop",
                                   applications_dir / "orvane-uninstall.desktop", bin_dir / "orvane"};
    for (auto& p : _icon_paths()) paths.push_back(p);
    paths.push_back(install / std::string(INSTALLER_NAME));
    paths.push_back(install / std::string(MANIFEST));
    return paths;
}

void LinuxBackend::_start_tray(const Answers& a, const fs::path& app, RunOutcome& outcome) {
    const fs::path exe = app / std::string(APP_EXE);
    std::vector<unsigned> served;
    // On a fresh install the step that stops the user's running programs is skipped; for any other
    // action it runs before the new tray starts.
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
                // The wait happens just when the tray is to open the browser; otherwise
                // service_ready stays unset, which means not asked rather than not answering. If
                // the service does not answer, --open-ui is dropped and the tray still starts.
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
            // With service_ready unset, opened_browser is left alone too. It becomes true when the
            // service answered and the tray started.
            if (outcome.service_ready) outcome.opened_browser = ok && *outcome.service_ready;
            // Reached even when the start reported failure, so that user counts as handled. A
            // SessionError jumps past this line, which leaves the user to the restart below.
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
    // A fresh install that handled its user ends here. Otherwise the restart runs, and is given
    // the ids already handled.
    if (!served.empty() && fresh) return;
    auto results = restart_trays_(exe, served);
    for (const auto& [who, ok, message] : results) {
        if (ok)
            log().info("Started the tray icon for " + who + ".");
        else
            log().warn("could not start the tray icon for " + who + " now (" + message +
                       "); it starts at the next sign-in");
    }
    // Stays silent when the first user was handled, even if that start failed, because a session
    // was found and its result is already logged.
    if (results.empty() && served.empty())
        log().info("No desktop session is signed in (or none was found); the tray starts at the next sign-in.");
}

}  // namespace orvane::install::routine
