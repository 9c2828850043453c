#pragma once
// What a Linux install keeps by name, in its program folder (the one list the folder checks and the
// uninstall derive theirs from) and outside it. Only names: no header of one platform's own.
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/update_units.hpp"
#include "orvane/install/routine/program_folder_names.hpp"

namespace orvane::install::routine {

// The record, in the program folder, of the icon theme folders the icon step made.
inline constexpr std::string_view ICON_FOLDERS_RECORD = "icon-folders.json";

// The record, in the program folder, of the folders made on the way to it and to the data folder, as
// earlier versions kept it.
inline constexpr std::string_view MADE_FOLDERS_RECORD = "made-folders.json";

// The folder of the install record and the record's name in it (made_folders.hpp). Below /var/lib, root's
// by the system's own rules, and apart from every program and data folder, so no uninstall step removes it
// before the end.
inline constexpr std::string_view INSTALL_RECORD_DIR = "/var/lib/orvane-installer";
inline constexpr std::string_view INSTALL_RECORD_FILE = "installs.json";

// The Linux program files that the uninstall removes together: the app tree and the updater's folders.
inline std::vector<std::string> linux_program_files() {
    std::vector<std::string> names = app_tree_names();
    names.emplace_back(update_helper::WORK_DIR);
    names.emplace_back(update_helper::REQUEST_DIR);
    return names;
}

// Everything the Linux install puts into its program folder besides the manifest: the program files, the
// records of the icon folders (it goes with the menu entries) and of the folders made above the program
// folder (it goes with them), and the kept installer (it goes last).
inline std::vector<std::string> linux_program_entries() {
    std::vector<std::string> names = linux_program_files();
    names.emplace_back(ICON_FOLDERS_RECORD);
    names.emplace_back(MADE_FOLDERS_RECORD);
    names.emplace_back(INSTALLER_NAME);
    return names;
}

}  // namespace orvane::install::routine
