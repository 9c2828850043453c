/*
 * Builds the text of the systemd unit and the desktop entries, and reads a version out of polkit's
 * output. The builders append fixed lines to a string and pass each path through a quoting helper
 * for its kind of file, then return the whole text without writing it to disk. Both menu entries
 * take their uninstall command from one helper, so the two cannot drift apart. The functions share
 * no state and can be called in any order.
 */
#include "orvane/install/routine/linux/texts.hpp"

#include <cctype>

#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/platform/quoting.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

using platform::refuse_line_breaks;

std::string unit_text(const fs::path& app_dir, const fs::path& data_dir) {
    std::string app = app_dir.string(), data = data_dir.string();
    // A line break in a path would end its setting and let the rest be read as another directive,
    // so both folders are checked before any text is built.
    refuse_line_breaks(app, "the app folder");
    refuse_line_breaks(data, "the data folder");
    std::string exe = (app_dir / std::string(APP_EXE)).string();
    std::string cfg = (data_dir / "config.toml").string();
    std::string out;
    out += "# Written by the Orvane installer; run the installer's repair to rewrite it.\n";
    out += "[Unit]\n";
    out += "Description=Orvane (audio capture and web server)\n";
    // After only sets the start order and pulls nothing in, so a machine without the chrony units
    // still starts the service; network-online.target needs the Wants line as well.
    out += "After=network-online.target sound.target chrony.service chrony-wait.service\n";
    out += "Wants=network-online.target\n";
    // With RestartSec=10, a service that fails at once uses up its five starts in under a minute,
    // and systemd then refuses further starts until the 600 second window allows them.
    out += "StartLimitIntervalSec=600\n";
    out += "StartLimitBurst=5\n";
    out += "\n";
    out += "[Service]\n";
    out += "Type=simple\n";
    out += "User=" + std::string(SERVICE_USER) + "\n";
    out += "SupplementaryGroups=" + std::string(UNIT_GROUP) + "\n";
    out += "WorkingDirectory=" + platform::unit_value(app_dir.string(), "the path") + "\n";
    // The whole assignment is quoted as one word, because systemd splits Environment at spaces and
    // a folder with a space would otherwise cut the path short.
    out += "Environment=" + platform::unit_word("WORKER_CONFIG=" + cfg) + "\n";
    out += "Environment=" + std::string(UNBUFFERED_ENV) + "=1\n";
    out += "MemoryMax=5G\n";
    out += "MemoryLow=1536M\n";
    out += "Restart=on-failure\n";
    out += "RestartSec=10\n";
    out += "ExecStart=" + platform::unit_word(exe) + " supervise\n";
    out += "\n";
    out += "[Install]\n";
    out += "WantedBy=multi-user.target\n";
    return out;
}

std::string detail::_quote_exec(const fs::path& path) { return platform::desktop_exec_word(path.string(), "the path"); }

namespace {

// The uninstall command of the menu entries; with the program folder it removes that install.
std::string uninstall_exec(const fs::path& installer, const std::optional<fs::path>& install_dir) {
    std::string out = detail::_quote_exec(installer) + " --action uninstall";
    if (install_dir) out += " --install-dir " + detail::_quote_exec(*install_dir);
    return out;
}

}  // namespace

// The autostart form leaves out the uninstall action, so `uninstaller` and `install_dir` have no
// effect there.
std::string desktop_entry(const fs::path& app_exe, bool autostart, const std::optional<fs::path>& uninstaller,
                          const std::optional<fs::path>& install_dir) {
    std::string out = "[Desktop Entry]\nType=Application\n";
    if (!autostart) {
        out += "Name=Orvane\n";
        out += "Comment=Open Orvane in the browser and show its tray icon\n";
        out += "Exec=" + detail::_quote_exec(app_exe) + " tray --open-ui\n";
        out += "Icon=orvane\nTerminal=false\nCategories=Utility;\n";
        if (uninstaller) {
            // The new group header ends the main group, so keys for [Desktop Entry] must be
            // appended before this point.
            out += "Actions=Uninstall;\n\n[Desktop Action Uninstall]\nName=Uninstall Orvane\n";
            out += "Exec=" + uninstall_exec(*uninstaller, install_dir) + "\n";
            out += "Icon=orvane\n";
        }
    } else {
        out += "Name=Orvane tray\n";
        out += "Comment=Orvane service status and control\n";
        out += "Exec=" + detail::_quote_exec(app_exe) + " tray\n";
        out += "Icon=orvane\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    }
    return out;
}

std::string uninstall_desktop_entry(const fs::path& installer, const std::optional<fs::path>& install_dir) {
    return "[Desktop Entry]\nType=Application\nName=Uninstall Orvane\nComment=Remove Orvane from this computer\nExec=" +
           uninstall_exec(installer, install_dir) + "\nIcon=orvane\nTerminal=false\nCategories=System;Settings;\n";
}

// Takes the first "digits.digits" in the text as the version; no output, or none with such a pair,
// gives false. "0.105" gives true, while "0.106" and a plain "121" give false.
bool polkit_too_old(const std::optional<std::string>& version_output) {
    const std::string s = version_output.value_or("");
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) continue;
        std::size_t j = i;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        if (j < s.size() && s[j] == '.' && j + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
            std::size_t k = j + 1;
            while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
            std::string major = s.substr(i, j - i), minor = s.substr(j + 1, k - j - 1);
            // Compare as integers of any length: strip leading zeros, then by length, then by digits.
            auto norm = [](std::string d) {
                // An all-zero string makes the search return npos, so the cap at size minus one
                // keeps a single "0".
                d.erase(0, std::min(d.find_first_not_of('0'), d.size() - 1));
                return d;
            };
            major = norm(major);
            minor = norm(minor);
            if (major != "0") return false;
            // Fewer than three digits is below 106 and more is above it; with exactly three, text
            // order equals number order.
            if (minor.size() != 3) return minor.size() < 3;
            return minor < "106";
        }
        i = j;  // digits without a following ".digits": the search goes on after them
    }
    return false;
}

}  // namespace orvane::install::routine
