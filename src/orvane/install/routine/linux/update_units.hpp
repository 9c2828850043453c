#pragma once
// The updater: the update request file the service leaves in the spool, the systemd units (a oneshot
// service that applies a downloaded update as root, and a path unit that starts it when a request waits).
// The Windows scheduled task that does the same job there: routine/windows/update_task.hpp.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::install::routine::update_helper {

inline constexpr std::string_view UNIT = "orvane-update.service";
inline constexpr std::string_view PATH_UNIT = "orvane-update.path";
inline constexpr std::string_view OLD_POLKIT_FILE = "51-orvane-update.rules";
inline constexpr std::string_view SUBCOMMAND = "update-apply";
inline constexpr std::string_view WORK_DIR = "update";
inline constexpr std::string_view REQUEST_DIR = "update-request";
inline constexpr std::string_view REQUEST_TMP = "tmp";
inline constexpr std::string_view REQUEST_NEW = "new";
inline constexpr std::string_view REQUEST_FILE = "request.json";
inline constexpr std::string_view REQUEST_FORMAT = "orvane-update-request";
inline constexpr std::array<std::string_view, 2> REQUEST_BY = {"user", "schedule"};
inline constexpr std::size_t MAX_REQUEST = 1024;
inline constexpr int START_LIMIT_INTERVAL_S = 300;
inline constexpr int START_LIMIT_BURST = 10;

// A path that a unit file cannot carry (a line break or another control character) is a ValueError.
std::string unit_text(const std::filesystem::path& app_exe,
                      const std::optional<std::filesystem::path>& data_dir = std::nullopt);
std::string path_unit_text(const std::filesystem::path& install);

// ---- the request file ----
// Whether `version` is an acceptable update version: three numeric parts without leading zeros (at most six
// digits each), optional pre-release and build parts, ASCII only, at most 64 characters.
bool valid_version(std::string_view version);
// The request as one line of pure-ASCII JSON: format, version, by, at (the time's whole seconds, toward
// zero). A time that is not finite is a ValueError; nothing else is checked.
std::string request_text(std::string_view version, std::string_view by, double at);
// The (version, by) of a request file's bytes. A refusal is a ValueError whose message names the first
// test that failed: "too large", "unexpected keys", "wrong format", "bad version", "bad 'by'", "bad 'at'";
// bytes that are not UTF-8 or not JSON give the decoder's or reader's own message.
std::pair<std::string, std::string> parse_request(std::string_view raw);

}  // namespace orvane::install::routine::update_helper
