// The desktop's view of the install: the tray's autostart, the Start-menu shortcut, the tray's
// application user model id, the kept uninstaller and the entry in the installed-programs list.
#include <system_error>

#include "orvane/install/answers.hpp"
#include "orvane/install/constants.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/install/routine/windows/backend.hpp"
#include "orvane/install/routine/windows/step_files.hpp"
#include "orvane/install/routine/windows/steps.hpp"
#include "orvane/platform/files.hpp"

namespace orvane::install::routine::windows_os {

namespace fs = std::filesystem;

std::string aumid_key() { return std::string(AUMID_KEY) + "\\" + std::string(APP_USER_MODEL_ID); }

// The autostart follows the option on each run: a run without the tray also takes away a value an
// earlier one set.
void _shell(WindowsBackend& b, const ProductOptions& o) {
    if (o.tray) {
        b.cmd.run(CommandLine(tray_run_command(o)));
    } else {
        // reg exits with 1 when the value is not there, so 1 is accepted beside 0 and a machine
        // without the autostart gets through.
        b.cmd.run({"reg", "delete", RUN_KEY, "/v", TRAY_RUN_VALUE, "/f"}, {0, 1});
    }
    b.cmd.powershell(product_shortcut_script(o, b._lnk()));
    b.cmd.run({"reg", "add", aumid_key(), "/v", "DisplayName", "/t", "REG_SZ", "/d", APP_NAME, "/f"});
}

namespace {

// The folder is created here because _uninstaller also comes this way when it has kept no copy and
// so made no folder.
void write_windows_manifest(WindowsBackend& b, const ProductOptions& o, const Answers& a) {
    const fs::path dir = detail::local(b, o.program_dir);
    fs::create_directories(dir);
    platform::write_replace(dir / std::string(MANIFEST), manifest_text(o.program_dir, o.data_dir, a, b.record_users));
}

// Both paths name one file, links and "." or ".." parts resolved.
bool same_file(const fs::path& x, const fs::path& y) {
    std::error_code ec;
    // With `ec`, a path that cannot be looked up gives false instead of a throw, and the resolved
    // paths then decide.
    if (fs::equivalent(x, y, ec)) return true;
    return resolve_tolerant(x) == resolve_tolerant(y);
}

}  // namespace

void _uninstaller(WindowsBackend& b, const Answers& a, const ProductOptions& o) {
    // Goes before the copy: a clean-up left pending would delete the uninstall folder, and the
    // uninstaller kept below with it, at the next sign-in.
    b.cmd.run({"reg", "delete", RUNONCE_KEY, "/v", RUNONCE_CLEANUP_VALUE, "/f"}, {0, 1});
    std::error_code ec;
    const bool single_program = b.installer_src && fs::is_regular_file(*b.installer_src, ec);
    if (!single_program) {
        b.log().warn("this installer is not a single program, so no uninstaller is registered with Windows");
    } else {
        fs::create_directories(detail::local(b, o.uninstall_dir()));
        const fs::path kept = detail::local(b, o.uninstaller());
        // An install started from the kept uninstaller has the same file as source and target, and
        // copy_file fails on that.
        if (!same_file(*b.installer_src, kept)) {
            fs::copy_file(*b.installer_src, kept, fs::copy_options::overwrite_existing);
            fs::last_write_time(kept, fs::last_write_time(*b.installer_src));
            fs::permissions(kept, fs::status(*b.installer_src).permissions());
        }
        // Registered only once the copy is in place, so a copy that throws adds no entry.
        for (const auto& c : uninstall_entry_commands(o)) b.cmd.run(CommandLine(c));
    }
    write_windows_manifest(b, o, a);
}

}  // namespace orvane::install::routine::windows_os
