#pragma once
// What one run settles before its first step, and what it found out by the end.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/install/answers.hpp"

namespace orvane::install::routine {

// The folders a run with given answers uses.
struct Folders {
    std::filesystem::path install_dir;
    std::filesystem::path data_dir;
};

// What the steps of a run report for the finish page; none where no step found it out.
struct RunOutcome {
    std::optional<bool> opened_browser;
    std::optional<bool> service_ready;
    // Whether a copy of the installer was kept to uninstall from; none until a step tries to keep one.
    std::optional<bool> kept_uninstaller;
    // Whether an uninstall's data step found a data folder and deleted it; none when no step tried.
    std::optional<bool> data_removed;
};

// The values a run settles once and hands to its plan and its undo plan. Steps take what they need of it
// by value; the outcome is shared, so a step writes it where the run reads it.
struct RunContext {
    Answers answers;
    std::optional<Folders> folders;                  // none when the backend offers no folder resolution
    std::optional<nlohmann::ordered_json> manifest;  // the program folder's install manifest, when there is one
    std::vector<std::string> users;                  // the accounts this run serves
    std::vector<std::string> record_users;           // the accounts the manifest records
    std::shared_ptr<RunOutcome> outcome = std::make_shared<RunOutcome>();
};

}  // namespace orvane::install::routine
