#pragma once
// The install manifest: the installer's own record of an install, "install.json" in the program folder,
// and the choices it settles on later runs (the tray, the accounts served).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/install/answers.hpp"

namespace orvane::install::routine {

// The manifest of that program folder, or none (missing, unreadable, not UTF-8, not JSON, a byte-order
// mark, not an object, or another format). Member order is kept as the file gives it.
std::optional<nlohmann::ordered_json> read_manifest(const std::filesystem::path& install_dir);

// The person accounts a manifest lists, in order, repeats kept.
std::vector<std::string> manifest_users(const std::optional<nlohmann::ordered_json>& m);

// The manifest text: every member in its fixed order, an indent of 2, ASCII only, one final line end.
std::string manifest_text(const std::filesystem::path& install_dir, const std::filesystem::path& data_dir,
                          const Answers& answers, const std::vector<std::string>& users = {});

// Writes the manifest (the program folder is created when missing). The file is replaced atomically.
void write_manifest(const std::filesystem::path& install_dir, const std::filesystem::path& data_dir,
                    const Answers& answers, const std::vector<std::string>& users = {});

// (users this run serves, users to record in the manifest).
std::pair<std::vector<std::string>, std::vector<std::string>> known_users(
    const Answers& a, const std::optional<std::string>& invoker,
    const std::function<std::vector<std::string>()>& recorded,
    const std::function<std::vector<std::string>()>& members);

// The tray choice recorded in that folder's manifest: false only for a JSON false; none without one.
std::optional<bool> existing_tray(const std::filesystem::path& install_dir);

// The answers with the tray choice filled in: set stays; else the manifest's, else true.
Answers settle_tray(const Answers& a, const std::optional<std::filesystem::path>& install_dir);

}  // namespace orvane::install::routine
