#pragma once
// The vocabulary of the leftover cleanup: the kinds of setup folder that earlier installer runs can
// leave behind, their name and content rules, and the folders scanned for them on each platform.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::install::leftovers {

namespace fs = std::filesystem;

// Kinds of leftover folder.
inline constexpr std::string_view ONEFILE = "onefile";    // a single-file installer's own unpack folder
inline constexpr std::string_view PAYLOAD = "payload";    // the entry's payload staging folder
inline constexpr std::string_view UPDATE = "update";      // a staging folder of the product's updater
inline constexpr std::string_view ROLLBACK = "rollback";  // the rollback journal of an install run
inline constexpr std::string_view CONSENT = "consent";    // the folder the data-sharing choices are written through

// Owner SIDs of a Windows folder that may be removed: built-in Administrators and Local System (the owner
// check itself asks win_acl::TRUSTED_OWNERS).
inline constexpr std::string_view SID_ADMINS = "S-1-5-32-544";
inline constexpr std::string_view SID_SYSTEM = "S-1-5-18";
inline constexpr std::array<std::string_view, 2> WIN_TRUSTED{SID_ADMINS, SID_SYSTEM};

// Wall-clock seconds since the epoch at which the program loaded this module: the default start time
// of the current setup run.
extern const double STARTED;

// Appended to a folder's name just before it is deleted; a folder that keeps it is retried next time.
inline constexpr std::string_view REMOVING = ".removing";

// The name pattern of each kind, in the order `match` tries them. Every pattern must cover the whole
// name and matches case-sensitively on every platform. Where a pattern has a group, it is the process id
// of the run that made the folder.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> NAMES{{
    {ONEFILE, R"(orvane-installer-(\d+)-\d+-[A-Za-z0-9_-]+)"},
    {PAYLOAD, R"(orvane-payload-[a-z0-9_]{8})"},
    {UPDATE, R"(orvane-update-[a-z0-9_]{8})"},
    {ROLLBACK, R"(orvane-rollback-(\d+)-\d+-[A-Za-z0-9]+)"},
    {CONSENT, R"(orvane-consent-(\d+)-\d+-[A-Za-z0-9]+)"},
}};

// The names of the rollback journal and the consent folder before they carried the process id and time
// of their run: such a folder tells nothing of whether its run still goes on, and is removed only once
// the system has restarted since it was made.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> NAMES_WITHOUT_PID{{
    {ROLLBACK, R"(orvane-rollback-[A-Za-z0-9]{6})"},
    {CONSENT, R"(orvane-consent-[A-Za-z0-9]{6})"},
}};

// The entries of a rollback journal: the saved copies, named by their position.
inline constexpr std::string_view ROLLBACK_FILE = R"([0-9]+)";

// The one entry of a consent folder: a symbolic link to the pinned telemetry folder.
inline constexpr std::string_view CONSENT_LINK = "telemetry";

// The names under which an unpack folder holds the payload archive.
inline constexpr std::array<std::string_view, 3> ARCHIVES{"payload.tar", "payload.tar.gz", "payload.tar.xz"};

// The installer's entry program inside an unpack folder.
inline constexpr std::string_view ONEFILE_ENTRY = R"((installer_entry|orvane-installer)(\.dll|\.exe|\.bin)?)";

// The runtime files a single-file build unpacks beside its entry program: libraries (".dll", ".so" with
// an optional version, and ".pyd", the suffix of compiled extension modules on Windows), the Tk script
// folders, the time-zone database, the process-title module's entry, the licence text and the notices.
inline constexpr std::string_view ONEFILE_FILE =
    R"([\w.+-]+\.(dll|so(\.[\d.]+)?|pyd)|tcl\d*|tk\d*|tzdata|setproctitle|EULA\.md|THIRD_PARTY_NOTICES[\w.-]*)";

// The entries of an update folder: a downloaded installer, the apply script and the two logs.
inline constexpr std::string_view UPDATE_FILE =
    R"(orvane-installer-[A-Za-z0-9.+_-]+(\.exe)?|apply\.ps1|install\.log|rollback\.log)";

// The Windows file-attribute bit of a reparse point: such a folder is not a plain folder.
inline constexpr std::uint32_t REPARSE = 0x400;

// One stale setup folder. `path` is the folder as found (its name may end in ".removing"); `pid` is the
// process id in the name of a kind whose pattern has one, none for the other kinds and for an old name
// without it.
struct Leftover {
    fs::path path;
    std::string kind;
    std::optional<long long> pid;

    bool operator==(const Leftover&) const = default;
};

// The folders to scan, per kind. One folder may stand in several lists and is then scanned once per kind.
struct Roots {
    std::vector<fs::path> onefile;
    std::vector<fs::path> payload;
    std::vector<fs::path> update;
    std::vector<fs::path> rollback;
    std::vector<fs::path> consent;

    // (kind, folder) pairs in scan order: the kinds in the order of NAMES, each list in its order, a
    // folder whose text was already seen under the same kind dropped.
    std::vector<std::pair<std::string, fs::path>> items() const;

    bool operator==(const Roots&) const = default;
};

// What a leftover name says: its kind and, where its pattern has one, the process id in it.
struct NameMatch {
    std::string kind;
    std::optional<long long> pid;

    bool operator==(const NameMatch&) const = default;
};

// The kind of a directory entry name (a ".removing" suffix is ignored once), or none. A process id
// longer than any integer is carried as the largest one, which no process has.
std::optional<NameMatch> match(std::string_view name);

// Whether a folder of `kind` holds nothing but what the installer itself puts there, by the names of its
// entries (that the consent folder's entry is a link is for the caller to see). `reference` is the
// listing of the running installer's own unpack folder: a onefile folder whose names all occur in it
// passes.
bool contents_ok(std::string_view kind, const std::vector<std::string>& names,
                 const std::optional<std::vector<std::string>>& reference = std::nullopt);

// `contents_ok` a name at a time, for a folder too large to list at once; each name is given once.
class ContentsTally {
public:
    ContentsTally(std::string_view kind, const std::optional<std::vector<std::string>>& reference = std::nullopt);
    void add(std::string_view name);
    // Whether the names so far already fail, whatever follows.
    bool failed() const noexcept;
    // The answer for the names given.
    bool ok() const noexcept;

private:
    std::string kind_;
    std::optional<std::set<std::string>> ref_;
    std::size_t count_ = 0;
    bool only_ = true;   // every name is one the kind's rules allow
    bool known_ = true;  // every name is in the reference
    bool entry_ = false;
    bool archive_ = false;
};

// The folders scanned on a platform ("win32", a text starting "linux", anything else scans nothing; none:
// the running platform). Windows needs its system folder and ProgramData folder, else nothing is scanned.
// On Linux the folder of the single file this run started from (`single_file`) is scanned for onefile
// folders as well: its start-up program unpacks there when no temporary folder may run programs; and the
// temporary folder for rollback journals and consent folders.
Roots default_roots(std::optional<std::string_view> platform = std::nullopt,
                    const std::optional<std::string>& system_dir = std::nullopt,
                    const std::optional<std::string>& program_data = std::nullopt,
                    const std::optional<fs::path>& single_file = std::nullopt);

namespace detail {

// Whether the whole of `text` matches `pattern` (a pattern of the texts above); text that is not UTF-8
// never matches.
bool full_match(std::string_view pattern, std::string_view text);

}  // namespace detail

}  // namespace orvane::install::leftovers
