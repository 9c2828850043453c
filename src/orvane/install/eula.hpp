#pragma once
// The licence agreement: finding its text, identifying a text by version and SHA-256, reading its header,
// and the acceptance record eula.json with its history and pending text eula-pending.md in the data folder.
// Shared with the service program. No lock: every write is an atomic replacement, and the pending text is
// checked against the record when it is read.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orvane/file_replace.hpp"

namespace orvane::install::eula {

inline constexpr std::string_view MINOR = "minor";
inline constexpr std::string_view SUBSTANTIVE = "substantive";
inline constexpr std::size_t MAX_CHANGES = 300;

inline constexpr std::string_view FILE = "eula.json";
inline constexpr std::string_view PENDING_TEXT = "eula-pending.md";
inline constexpr std::size_t MAX_TEXT = 262144;
inline constexpr std::size_t MAX_RECORD = 16384;
inline constexpr std::size_t HISTORY = 20;

// Which text: its version (at most 100 characters, may be empty) and the SHA-256 of its canonical bytes.
struct Identity {
    std::string version;
    std::string sha256;
    friend bool operator==(const Identity&, const Identity&) = default;
};

// The header fields of a text (the lines before its first "## " heading).
struct Header {
    std::string version;
    std::string changes;
    std::string change_type{SUBSTANTIVE};
    std::string previous;
    bool minor() const { return change_type == MINOR; }
    friend bool operator==(const Header&, const Header&) = default;
};

// An acceptance record as read: the parsed JSON object.
using Record = nlohmann::json;

Header header(std::string_view text);

// Whether `h` is a minor change from the text that `accepted` holds as accepted.
bool minor_from(const Header& h, const std::optional<Record>& accepted);

// The canonical bytes: leading U+FEFF dropped, CR LF and CR as LF, exactly one final LF.
std::string normalise(std::string_view text);

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

Identity identity(std::string_view text);

// The folder that holds the program: the built program's base folder, or the source tree's root.
std::filesystem::path program_root();

// The agreement text for a payload: EULA.md beside the payload folder, in it, then in the program root
// (`repo_root` when given), the first non-empty one; else <root>/docs/legal/EULA.md as it stands, or none.
std::optional<std::string> find_text(const std::optional<std::filesystem::path>& payload = std::nullopt,
                                     const std::optional<std::filesystem::path>& repo_root = std::nullopt);

// <data_dir>/eula.json
std::filesystem::path record_path(const std::filesystem::path& data_dir);

// The record when `raw` is a valid acceptance record.
std::optional<Record> parse_record(const nlohmann::json& raw);

// The valid acceptance record of a data folder; none when missing, too large, unreadable or invalid.
std::optional<Record> read_accepted(const std::filesystem::path& data_dir);

// Whether the record accepts the text with that digest; true when there is no text.
bool is_accepted(const std::optional<Record>& accepted, const std::optional<std::string>& sha256);

// Records the acceptance of a text and gives the record now in force; an already accepted text writes
// nothing.
// `owner`, when set, owns the new record from before it appears under its name.
Record record(const std::filesystem::path& data_dir, const Identity& ident, std::string_view by, double at,
              const std::optional<std::string>& app_version = std::nullopt,
              const std::optional<Owner>& owner = std::nullopt);

namespace detail {
// A text file's content with its line ends as LF; none for any operating-system error. Content that is not
// UTF-8 throws DecodeError.
std::optional<std::string> _read(const std::filesystem::path& path);
bool _is_hex64(const nlohmann::json& v);
void _write(const std::filesystem::path& data_dir, const Record& doc, const std::optional<Owner>& owner = std::nullopt);
}  // namespace detail

// Marks a text as pending (stores its canonical form beside the record) and gives the record written.
Record mark_pending(const std::filesystem::path& data_dir, std::string_view text, double at,
                    const std::optional<std::string>& app_version = std::nullopt);

// The record's pending entry when it names a text other than the accepted one.
std::optional<nlohmann::json> pending(const std::optional<Record>& accepted);

// The canonical pending text, when the file on disk belongs to the pending entry `p`.
std::optional<std::string> pending_text(const std::filesystem::path& data_dir, const nlohmann::json& p);

// False only for an upgrade whose text the service program already holds as pending: the person is asked.
bool installer_should_record(const std::filesystem::path& data_dir, const Identity& ident, std::string_view action);

// The file form of eula.json: one line, sorted keys, ", " and ": ".
std::string record_text(const Record& doc);

}  // namespace orvane::install::eula
