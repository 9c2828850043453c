#pragma once
// The one install of a machine, wherever it lives. The service unit, the account and the system files have
// fixed names, so the install they belong to is the one the service runs from: where systemd runs, as
// systemd itself says (its reading of the unit, drop-ins and specifiers included), checked against the
// unit's files; elsewhere as the files read by systemd's rules say.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvane/install/routine/run_context.hpp"
#include "orvane/platform/execute.hpp"

namespace orvane::install::routine {

// What one reader says of where the service runs.
struct ServiceReading {
    std::string by;                                    // who says it: systemd, or the unit's files
    std::optional<std::filesystem::path> working_dir;  // none when unset (or the home folder)
    std::vector<std::filesystem::path> programs;       // the program of each ExecStart command
    std::optional<std::string> doubt;                  // why this reader cannot tell, for a person
    bool offline_only = false;                         // the doubt is a value only a running systemd knows
};

// Where the machine's service runs from.
struct ServiceUnit {
    bool present = false;                         // a unit of that name is there
    std::optional<ServiceReading> reading;        // the reading that counts (systemd's while it runs)
    std::optional<std::filesystem::path> folder;  // the program folder it runs, when it runs an install
    std::optional<std::string> problem;           // the readings differ, or cannot tell: the refusal (code 2)
};

struct ServiceUnitDeps {
    std::vector<std::filesystem::path> search;  // the unit folders, in systemd's order
    std::string name = "orvane.service";
    bool systemd = false;          // systemd runs: it is asked (systemctl show), its files checked against it
    platform::ExecutePtr execute;  // runs systemctl
};

// The one answer to "which folder does this machine's Orvane run from", as far as the service unit
// tells it: the folder above its working folder "app", the one whose app/orvane-core it starts.
ServiceUnit service_unit(const ServiceUnitDeps& deps);

// The program folder the unit file (and the drop-ins beside it) runs from, read without systemd; none
// when it is absent or unreadable, or runs from somewhere else (a developer checkout).
std::optional<std::filesystem::path> unit_program_dir(const std::filesystem::path& unit);

// Whether two program folders are one: compared resolved, so a link or a trailing separator makes no
// other folder.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The refusal of an install, upgrade or repair of `install` while the machine's install lives in
// `other` (found by the one finder): "installer.routine.installed_elsewhere", or the text for what an
// unfinished uninstall left there; none when `other` is `install`.
std::string installed_elsewhere_text(const std::filesystem::path& other, const std::filesystem::path& install);

}  // namespace orvane::install::routine
