#pragma once
// The construction options of the Windows backend. The backend itself is not part of this build yet;
// its record is here so that backend_for can already hand one over, and whoever builds the backend
// adds its options to this record.
#include <filesystem>
#include <optional>
#include <string>

#include "orvane/install/routine/backend.hpp"

namespace orvane::install::routine::windows_os {

// Every empty member takes the backend's default.
struct WindowsBackendOptions : BackendBasics {
    std::optional<std::filesystem::path> start_menu;    // the all-users Start menu programs folder
    std::optional<std::filesystem::path> winsw;         // the service wrapper program of the payload
    std::optional<std::filesystem::path> system_dir;    // the system folder (System32)
    std::optional<std::filesystem::path> program_data;  // the ProgramData folder
    std::optional<std::string> user;                    // the account the tray is set up for
};

}  // namespace orvane::install::routine::windows_os
