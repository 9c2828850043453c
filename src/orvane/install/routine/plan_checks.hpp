#pragma once
// What every backend's plan settles and checks the same way: where a run's folders are, which accounts it
// serves, and the refusals of a plan that cannot run (no install to upgrade, folders that are not its own,
// no payload). A refusal is an AnswersError with the catalogue text the run shows.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/run_context.hpp"
#include "orvane/platform/platform.hpp"

namespace orvane::install::routine {

// Reads the install manifest of a program folder.
using ManifestReader = std::function<std::optional<nlohmann::ordered_json>(const std::filesystem::path& install_dir)>;

// The data folder an install manifest records, when it records a non-empty one.
std::optional<std::string> recorded_data_dir(const std::optional<nlohmann::ordered_json>& manifest);

// A run's folders: the answered program folder, else `default_install`; the answered data folder, else the
// one the program folder's manifest records, else `default_data`. `read` (default read_manifest) reads the
// manifest only when no data folder is answered. A backend passes the answers' folders as it takes them
// (Windows and macOS count an empty one as none).
Folders resolve(const std::optional<std::filesystem::path>& install, const std::optional<std::filesystem::path>& data,
                const std::filesystem::path& default_install, const std::filesystem::path& default_data,
                const ManifestReader& read = {});

// Refuses an upgrade or a repair of a program folder that holds no install manifest
// ("installer.routine.not_installed"); `where` names the folder.
void refuse_unless_installed(const RunContext& ctx, const std::string& where);

// Refuses folders that folder_problem finds fault with.
void refuse_folder_problem(const std::filesystem::path& install, const std::filesystem::path& data,
                           platform::Platform platform = {});

// How each backend refuses a run that has no payload folder at all.
enum class NoPayload {
    no_payload,     // "installer.routine.no_payload" (Linux)
    missing_blank,  // the missing-program text with an empty folder name (Windows)
    missing_none,   // the missing-program text naming the folder "None" (macOS)
};

// The payload folder of a run: the backend's own (`own`), else the answers'. Refused when there is none
// (as `absent` says) or when it lacks the core program of `platform` ("installer.routine.payload_missing").
std::filesystem::path require_payload(const std::optional<std::filesystem::path>& own, const Answers& a,
                                      platform::Platform platform = {}, NoPayload absent = NoPayload::no_payload);

// Settles the accounts the run serves and records (known_users over the accounts of the context's manifest)
// into `ctx`, except for an uninstall, which serves nobody, and an upgrade or repair of no install, which its
// plan refuses: neither asks anyone. `invoker` gives the person who started the installer, `members` the
// operators group's members.
void settle_users(RunContext& ctx, const std::function<std::optional<std::string>()>& invoker,
                  const std::function<std::vector<std::string>()>& members);

}  // namespace orvane::install::routine
