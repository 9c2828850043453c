// The macOS steps that put the system files in place: the property lists, the launcher app, the tray
// agent, the kept installer, the command wrapper and the manifest.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "orvane/file_read.hpp"
#include "orvane/install/routine/linux_texts.hpp"
#include "orvane/install/routine/macos/backend.hpp"
#include "orvane/install/routine/macos/utilities.hpp"
#include "orvane/install/routine/macos/texts.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/posix/atomic_write.hpp"

namespace orvane::install::routine::macos_os {

namespace {

// A folder that must be new: an entry already there fails.
void make_new_folder(const fs::path& path) {
    // mkdir also fails on a link, even a dangling one, so the new folder cannot end up behind it.
    if (::mkdir(path.c_str(), 0755) != 0)
        throw fs::filesystem_error("cannot create the folder", path, std::error_code(errno, std::generic_category()));
}

}  // namespace

void MacBackend::_write_plist(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // Unlinking first means that a link here is dropped, not written through, and that a file from
    // an earlier run is not in the way.
    remove_file(path);
    posix::write_new(path, bytes, 0644);
    // launchd expects system-wide property lists to be owned by root and not writable by others,
    // hence this owner and the 0644 above.
    cmd.run({std::string(CHOWN), "-h", "root:wheel", detail::_s(path)});
    // The lint result is not looked at, so a complaint about the syntax does not stop the step
    // here.
    cmd.try_run({std::string(PLUTIL), "-lint", detail::_s(path)});
}

void MacBackend::_tray(const Options& o) {
    // With the tray off, a property list left by an earlier install is deleted; a missing one is
    // fine.
    if (o.tray)
        _write_plist(agent_plist(), tray_plist(o));
    else
        remove_file(agent_plist());
}

void MacBackend::_launcher(const Options& o, const fs::path& payload_dir) {
    const fs::path app = launcher();
    // A link in the app's place goes as a link; a folder is removed without following links in it.
    remove_entry_quietly(app);
    fs::create_directories(app.parent_path());
    // The removal above ignores errors, so a leftover shows here: mkdir fails and no old content
    // gets mixed into the new bundle.
    make_new_folder(app);
    make_new_folder(app / "Contents");
    make_new_folder(app / "Contents" / "MacOS");
    make_new_folder(app / "Contents" / "Resources");
    posix::write_new(app / "Contents" / "Info.plist", launcher_info_plist(), 0644);
    posix::write_new(app / "Contents" / "MacOS" / "Orvane", launcher_script(o), 0755);

    const fs::path icns = payload_dir / std::string(ICNS_PAYLOAD_NAME);
    // Only the copy in the program folder goes; the icon is read below from the payload folder.
    remove_file(o.app_dir() / std::string(ICNS_PAYLOAD_NAME));
    std::error_code ec;
    // symlink_status does not follow links, so a linked icon counts as no icon; O_NOFOLLOW then
    // refuses a link swapped in between this check and the read.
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
    // Runs last so that the recursive change reaches all entries made above; -h changes a link
    // itself, not its target.
    cmd.run({std::string(CHOWN), "-R", "-h", "root:wheel", detail::_s(app)});
}

void MacBackend::_uninstaller(const Answers& a, const fs::path& install, const Options& o) {
    std::optional<fs::path> src = bundle_of(installer_src);
    std::optional<fs::path> kept_exe;
    std::error_code ec;
    if (src && fs::is_directory(*src, ec)) {
        const fs::path kept = install / std::string(INSTALLER_APP);
        // When the installer runs from its kept copy, source and target are the same bundle, and
        // removing the target would destroy the source before ditto could copy it.
        if (resolve_tolerant(fs::absolute(*src)) != resolve_tolerant(fs::absolute(kept))) {
            remove_entry_quietly(kept);
            cmd.run({std::string(DITTO), detail::_s(*src), detail::_s(kept)});
            cmd.run({std::string(CHOWN), "-R", "-h", "root:wheel", detail::_s(kept)});
        }
        kept_exe = kept / "Contents" / "MacOS" / installer_src->filename();
    } else {
        log().warn("this installer is not an app bundle, so no copy is kept for 'orvane uninstall'");
    }
    fs::create_directories(bin_dir);
    const fs::path wrapper = bin_dir / "orvane";
    remove_file(wrapper);
    posix::write_new(wrapper, wrapper_script(o.runtime_exe(), kept_exe), 0755);
    write_manifest(install, o.data_dir, a, record_users);
}

}  // namespace orvane::install::routine::macos_os
