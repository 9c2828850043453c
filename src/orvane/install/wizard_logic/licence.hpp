#pragma once
// The text the wizard's licence page shows: the agreement (or a placeholder) with the notices text that
// ships beside the payload, its change notes dropped unless the run is an upgrade, and its Markdown marks
// taken off for a plain text box. Reads files; writes and logs nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::install::wizard_logic {

// The notices file name prefix, and the line of "=" around the notices heading.
inline constexpr std::string_view NOTICES_PREFIX = "THIRD_PARTY_NOTICES";
inline constexpr std::size_t BANNER_WIDTH = 60;

// What stands in for a missing agreement text; looked up once.
const std::string& placeholder_licence();

// A header line holding a change note: "Changes:", "Change type:" or "Previous version:" at its very
// start, letters in any case.
bool is_change_line(std::string_view line);

// The agreement text for the payload (the placeholder when there is none) and, when one ships beside or in
// the payload folder, the first non-empty notices text under a banner. Never fails for missing or
// unreadable files.
std::string find_licence_text(const std::optional<std::filesystem::path>& payload = std::nullopt,
                              const std::optional<std::filesystem::path>& repo_root = std::nullopt);

// The text to show for an action: unchanged for "upgrade"; otherwise the header's change notes dropped.
std::string licence_for(std::string_view text, std::string_view action);

// The text without heading marks, one level of quote marks and bold marks.
std::string plain_licence(std::string_view text);

namespace detail {

// A text file whole, its line ends as line feeds (a byte-order mark stays); none when it cannot be opened
// or read. Bytes that are not UTF-8 are shown as replacement characters.
std::optional<std::string> read(const std::filesystem::path& path);

}  // namespace detail

}  // namespace orvane::install::wizard_logic
