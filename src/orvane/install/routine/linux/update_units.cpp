#include "orvane/install/routine/linux/update_units.hpp"

#include <array>

#include "orvane/errors.hpp"

namespace orvane::install::routine::update_helper {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> HOME_DIRS = {"/home", "/root", "/run/user"};
constexpr std::string_view HEADER = "# Written by the Orvane installer; run the installer's repair to rewrite it.\n";

std::string unit_value(const fs::path& p) {
    std::string s = p.string();
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f)
            throw ValueError("the path holds a control character and cannot be written into a unit file: " + s);
        out += static_cast<char>(c);
        if (c == '%') out += '%';  // "%" starts a unit specifier
    }
    return out;
}

bool in_home_area(const std::string& path) {
    for (auto root : HOME_DIRS) {
        if (path == root) return true;
        if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
            return true;
    }
    return false;
}

}  // namespace

std::string unit_text(const fs::path& app_exe, const std::optional<fs::path>& data_dir) {
    std::string exe = unit_value(app_exe);
    // A double quote or backslash would end or escape the quoted word of ExecStart.
    if (exe.find_first_of("\"\\") != std::string::npos)
        throw ValueError("the program path holds a quote or a backslash and cannot be written into a unit file: " +
                         app_exe.string());
    fs::path install = app_exe.parent_path().parent_path();
    bool home = in_home_area(install.string()) || (data_dir && in_home_area(data_dir->string()));
    std::string out(HEADER);
    out += "[Unit]\n";
    out += "Description=Orvane update (installs a downloaded, verified update)\n";
    out += "StartLimitIntervalSec=" + std::to_string(START_LIMIT_INTERVAL_S) + "\n";
    out += "StartLimitBurst=" + std::to_string(START_LIMIT_BURST) + "\n";
    out += "\n";
    out += "[Service]\n";
    out += "Type=oneshot\n";
    out += "ExecStart=\"" + exe + "\" " + std::string(SUBCOMMAND) + "\n";
    out += "TimeoutStartSec=infinity\n";
    out += "UMask=0077\n";
    out += "PrivateTmp=yes\n";
    out += "NoNewPrivileges=yes\n";
    if (!home) out += "ProtectHome=read-only\n";
    return out;
}

std::string path_unit_text(const fs::path& install) {
    std::string watched = unit_value(install / std::string(REQUEST_DIR) / std::string(REQUEST_NEW));
    std::string out(HEADER);
    out += "[Unit]\n";
    out += "Description=Orvane update request (starts " + std::string(UNIT) + " when the service asks)\n";
    out += "\n";
    out += "[Path]\n";
    out += "DirectoryNotEmpty=" + watched + "\n";
    out += "Unit=" + std::string(UNIT) + "\n";
    out += "\n";
    out += "[Install]\n";
    out += "WantedBy=multi-user.target\n";
    return out;
}

}  // namespace orvane::install::routine::update_helper
