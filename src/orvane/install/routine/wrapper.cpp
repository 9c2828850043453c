#include "orvane/install/routine/wrapper.hpp"

#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

using platform::refuse_line_breaks;
using platform::shell_single;

std::string wrapper_script(const fs::path& app_exe, const std::optional<fs::path>& installer,
                           const std::optional<fs::path>& install_dir) {
    std::string exe = app_exe.string();
    refuse_line_breaks(exe, "the app path");
    std::string out = "#!/bin/sh\nif [ \"$1\" = \"uninstall\" ]; then\n  shift\n";
    if (installer) {
        std::string inst = installer->string();
        refuse_line_breaks(inst, "the installer path");
        std::string folder;
        if (install_dir) {
            folder = install_dir->string();
            refuse_line_breaks(folder, "the program folder");
            folder = " --install-dir " + shell_single(folder);
        }
        out += "  exec " + shell_single(inst) + " --action uninstall" + folder + " \"$@\"\n";
    } else {
        std::string msg = t("installer.routine.uninstaller_not_kept");
        refuse_line_breaks(msg, "the message");
        out += "  echo " + shell_single(msg) + " >&2; exit 1\n";
    }
    out += "fi\nexec " + shell_single(exe) + " \"$@\"\n";
    return out;
}

}  // namespace orvane::install::routine
