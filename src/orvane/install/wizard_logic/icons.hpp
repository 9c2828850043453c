#pragma once
// Where the product's icon files lie for the installer's own window: directly in the program root, else
// in the launcher's packaging folder of a source tree. Only looks; creates and logs nothing.
#include <filesystem>
#include <optional>
#include <utility>

namespace orvane::install::wizard_logic {

// (PNG file or none, ICO file or none): for each, the first existing regular file (links followed) of
// <root>/orvane.png, <root>/packaging/launcher/linux-icons/256x256/apps/orvane.png, and of
// <root>/orvane.ico, <root>/packaging/launcher/orvane.ico. The root is taken as given; without one, the
// program root.
std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>> icon_files(
    const std::optional<std::filesystem::path>& root = std::nullopt);

}  // namespace orvane::install::wizard_logic
