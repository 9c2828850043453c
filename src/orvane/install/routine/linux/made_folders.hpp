#pragma once
// What an install made that outlives its program folder: the folders a run makes on the way to the program
// folder and to the data folder (`--install-dir /srv/p/q/orvane` makes /srv/p and /srv/p/q), the data
// folder itself and the memberships it added. The run's own undo takes them from what it holds in memory;
// every later uninstall from the install record, a file of root's in a folder of root's outside both
// folders (a kept-data uninstall removes the program folder, the data folder is the service account's),
// which the last uninstall that needs it removes last. Earlier builds kept a record of the folders in the
// program folder: it is still read, never written.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/install/routine/linux/program_folder_names.hpp"

namespace orvane::posix {
struct MadePart;  // posix/held_folder.hpp, which the Windows build does not see
}  // namespace orvane::posix

namespace orvane::install::routine {

// A folder a run made, with its device and inode when the run saw it made (none: known by name only).
struct MadeFolder {
    std::filesystem::path path;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity;
};

// A group an install added an account to that was not in it before. The uninstall that removes the
// service's group takes these back too; memberships that were there before the install are never named.
struct AddedMembership {
    std::string group, user;
    bool operator==(const AddedMembership&) const = default;
};

// The folders above the program folder and above the data folder that installs made, outermost first.
struct MadeFolders {
    std::vector<MadeFolder> program, data;
    // The memberships a run added besides the operators group's, for its undo.
    std::vector<AddedMembership> joined;
};

// Of `made` (what a walk made on the way to `folder`, outermost first, `folder` itself perhaps among
// them), the folders above `folder`, each with the identity the walk saw.
std::vector<MadeFolder> made_above(const std::filesystem::path& folder, const std::vector<posix::MadePart>& made);

// The earlier record in `install`, or empty lists when there is none that root wrote: it must be a regular file
// (not a link) owned by `admin` and written by nobody else, and only entries that are folders above
// `install` (program) or above `data` (data) count, so a record cannot name any other folder. The caller
// has found the program folder root's alone; an install of an earlier version has no record.
MadeFolders read_made_folders(const std::filesystem::path& install, const std::filesystem::path& data, uid_t admin);

// Removes each of `folders` that is empty, the deepest first, and only while it is `admin`'s and, where
// its identity is known, still the folder that was made. Each is reached from "/" by posix::hold_folder,
// through root's folders alone, never through a link; one that cannot be reached so, or is not empty, stays.
// Gives the folders removed.
std::vector<std::filesystem::path> remove_made_folders(const std::vector<MadeFolder>& folders, uid_t admin) noexcept;

// The supplementary group an install adds the people who run it to, besides the operators group.
inline constexpr std::string_view JOURNAL_GROUP = "systemd-journal";

// The memberships in the earlier record of `install` (a record as read_made_folders takes it): only those of
// JOURNAL_GROUP, for names that cannot be read as an option.
std::vector<AddedMembership> read_added_memberships(const std::filesystem::path& install, uid_t admin);

// Where the install record lives and whose alone it must be to be believed.
struct RecordPlace {
    std::filesystem::path folder = std::string(INSTALL_RECORD_DIR);
    uid_t admin = 0;
};

// What one install (known by its program folder) made.
struct InstallRecord {
    std::filesystem::path program_folder;
    std::optional<std::filesystem::path> data_folder;  // the data folder it had last
    std::vector<MadeFolder> program;                   // made above the program folder
    std::vector<MadeFolder> data;                      // made above a data folder it had
    bool earlier = false;  // first recorded by an uninstall of an install that kept no record
};

struct InstallRecords {
    std::vector<InstallRecord> installs;
    std::vector<AddedMembership> memberships;  // the groups' memberships installs added
    bool empty() const { return installs.empty() && memberships.empty(); }
};

// The install record, empty when there is none root alone could have written: every folder on the way
// root's and closed to others, the record folder and the file root's (not links) and written by nobody
// else. Entries that name no plain absolute program folder, folders not above theirs and memberships of
// other groups are dropped.
InstallRecords read_install_records(const RecordPlace& at);

// The entry of the install in `install`, none when the record has none.
std::optional<InstallRecord> read_install_record(const RecordPlace& at, const std::filesystem::path& install);

// The data folder the record keeps for the install in `install` (what the uninstall acts on once the
// manifest is gone), none when it keeps none.
std::optional<std::filesystem::path> recorded_data_folder(const RecordPlace& at, const std::filesystem::path& install);

// Reads the record, lets `change` change it and writes it back atomically, through the folder held from
// "/" (made when missing, mode 0700); an empty record is removed with its folder. Throws when the record
// cannot be written, or when its folder is not root's alone (InstallError naming it).
void change_install_records(const RecordPlace& at, const std::function<void(InstallRecords&)>& change);

// The entry of `install` in `records`, added (with `data`) when missing.
InstallRecord& install_entry(InstallRecords& records, const std::filesystem::path& install,
                             const std::optional<std::filesystem::path>& data = std::nullopt);

// Adds to `into` the folders of `more` it does not name yet (by name only).
void add_folders(std::vector<MadeFolder>& into, const std::vector<MadeFolder>& more);

// The record's text as it is, for putting back after a roll-back (none: no record).
std::optional<std::string> install_record_text(const RecordPlace& at);
// Puts back the record `text` gave (none: removes the record and its folder when that is empty).
void put_back_install_record(const RecordPlace& at, const std::optional<std::string>& text);

}  // namespace orvane::install::routine
