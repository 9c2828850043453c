#pragma once
// The updater's systemd units: a oneshot service that applies a downloaded update as root, and a path
// unit that starts it when the service leaves a request in the spool.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::install::routine::update_helper {

inline constexpr std::string_view UNIT = "orvane-update.service";
inline constexpr std::string_view PATH_UNIT = "orvane-update.path";
inline constexpr std::string_view OLD_POLKIT_FILE = "51-orvane-update.rules";
inline constexpr std::string_view SUBCOMMAND = "update-apply";
inline constexpr std::string_view WORK_DIR = "update";
inline constexpr std::string_view REQUEST_DIR = "update-request";
inline constexpr std::string_view REQUEST_TMP = "tmp";
inline constexpr std::string_view REQUEST_NEW = "new";
inline constexpr int START_LIMIT_INTERVAL_S = 300;
inline constexpr int START_LIMIT_BURST = 10;

// A path that a unit file cannot carry (a line break or another control character) is a ValueError.
std::string unit_text(const std::filesystem::path& app_exe,
                      const std::optional<std::filesystem::path>& data_dir = std::nullopt);
std::string path_unit_text(const std::filesystem::path& install);

}  // namespace orvane::install::routine::update_helper
