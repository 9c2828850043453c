#pragma once
// What a program folder must be before root installs into it: a path systemd accepts for a program it
// starts, and folders only root may change. Root later runs what lies there (the service's updater unit,
// `orvane uninstall`); a folder on the way that another user owns or may write to lets that user swap
// the program for their own.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/routine/linux/reach.hpp"

namespace orvane::posix {
class FolderRefused;  // posix/held_folder.hpp, which the Windows build does not see
struct HoldRules;
struct MadePart;
}  // namespace orvane::posix

namespace orvane::install::routine {

// What the ownership check asks of the system; every empty member means the real facility.
struct TrustDeps {
    // The status of the path itself, a link not followed: none when nothing is there. Throws
    // std::system_error when it cannot be told.
    std::function<std::optional<FolderStat>(const std::filesystem::path&)> lstat;
    // What a link holds. Throws std::system_error when it cannot be read.
    std::function<std::filesystem::path(const std::filesystem::path&)> read_link;
    // An account's name, none when the user database has none for the id.
    std::function<std::optional<std::string>(uid_t)> user_name;
    // The one account that may own the folders.
    uid_t admin = 0;
};

// Why a folder on the way to the program folder lets someone else change it.
enum class Doubt {
    owner,       // another user owns it (a link too: its owner may replace it)
    writable,    // its group or everyone may write to it (sticky or not, as the rule says)
    unreadable,  // its status cannot be read, so nothing can be promised
    missing,     // it is not there, so whoever may write to the folder above may make it
};

// How a walk takes what it meets.
struct TrustRule {
    // A part that is not there is a doubt; otherwise the walk stops at it (the install makes the rest).
    bool missing_refused = false;
    // A sticky folder others may write to passes. The sticky bit keeps others from removing root's
    // folder in it, not the system's clean-ups of temporary folders, after which anyone may make the name
    // again: a folder to install into is refused below one.
    bool sticky_passes = true;
};
// A program folder to install into: the install makes what is missing, and judges it again as it does.
inline constexpr TrustRule INSTALL_RULE{false, false};
// A program root is about to start: nothing missing is trusted.
inline constexpr TrustRule START_RULE{true, true};

struct Untrusted {
    std::filesystem::path folder;
    Doubt why = Doubt::owner;
    uid_t owner = 0;
    mode_t mode = 0;  // its type and permission bits (0 when unreadable)
};

// The first existing folder or link met while the path is resolved from the root down (links followed
// the way the system follows them, each link itself judged too) that another account than `admin` could
// change, judged by `rule`; none when there is none. Without `missing_refused` the walk stops at the first
// part missing.
std::optional<Untrusted> untrusted_folder(const std::filesystem::path& path, const TrustDeps& deps = {},
                                          TrustRule rule = {});

// The refusal of a program folder that another user could change or make again, naming the folder on the way
// that allows it (INSTALL_RULE); none when only root can. A new folder is to be chosen elsewhere ("installer.routine.folder_others_change");
// one that holds an install (its manifest) is to be mended, and the text names the command that does it
// ("installer.routine.folder_others_change_installed").
std::optional<std::string> program_trust_problem(const std::filesystem::path& install, const TrustDeps& deps = {});

// What makes `found` root's alone again, for a person: the command to run as root (chown root:root, with -h
// for a link; chmod go-w), what to look at when its status cannot be read, or, for a shared sticky folder
// or a part that is gone, that the install belongs elsewhere.
std::string mend_text(const Untrusted& found);

// The refusal to start `program` (the kept installer, root's command) when another account could have
// changed it, the folder that holds it or one above, or when a part of its path is not there
// ("installer.routine.untrusted_program", START_RULE), naming that part, its owner and what mends it; none
// when only root can.
std::optional<std::string> untrusted_program_problem(const std::filesystem::path& program, const TrustDeps& deps = {});

// The same for the installer `program` when it is the copy an install keeps (the file beside an install's
// manifest); none for an installer anywhere else, which a person starts from where they downloaded it. A
// path whose folders are root's alone but that leads nowhere any more is refused too: nothing shows then
// whether it was a kept copy, nor whose the file that runs is.
std::optional<std::string> kept_installer_problem(const std::filesystem::path& program, const TrustDeps& deps = {});

// The rule of the walk (posix::hold_folder) that makes and judges the program folder: every folder on
// the way and the folder itself root's (`admin`'s) alone, root's own links followed, and no folder others
// may write to, sticky or not, as INSTALL_RULE says.
posix::HoldRules program_hold_rules(const TrustDeps& deps = {});

// Makes the program folder and the folders missing above it, from the top down, through descriptors
// (posix::hold_folder with program_hold_rules), judging each folder as it is reached: a folder above may
// have been opened to others after the plan's check, and a user then makes a missing folder (or a link at
// its name) there. Throws
// OSError with the plan's refusal when a folder on the way is not root's alone; once it is, nobody else
// can move or replace it, so the copy may write into it by path. `made` gets the folders made, outermost
// first, each with the identity the walk saw; a failed walk takes back what it made.
void make_program_folder(const std::filesystem::path& install, const TrustDeps& deps = {},
                         std::vector<posix::MadePart>* made = nullptr);

// Why another user could change the program folder ("installer.routine.folder_doubt": the folder on the
// way and its owner, or that others may write to it); none when only root can.
std::optional<std::string> program_trust_reason(const std::filesystem::path& install, const TrustDeps& deps = {});

// The first part of the data folder's path that would let another account than `admin` (and, for the
// folder itself, the service account `service`) turn root's changes of the folder elsewhere: a link at
// its name or on the way, something that is not a folder, a folder on the way that another account
// owns or that others may write to without the sticky bit, or the folder itself owned by another
// account. The walk stops at the first missing part (the install makes the rest by descriptor). The
// same rules as posix::hold_folder, which the data step then walks by.
std::optional<posix::FolderRefused> untrusted_data_folder(const std::filesystem::path& data,
                                                          std::optional<uid_t> service, const TrustDeps& deps = {});

// The refusal of a data folder that another account could turn into someone else's folder
// ("installer.routine.data_others_change"), naming the part; none when there is none.
std::optional<std::string> data_trust_problem(const std::filesystem::path& data, std::optional<uid_t> service,
                                              const TrustDeps& deps = {});

// The same message for a part the data step's walk refused.
std::string data_refusal(const std::filesystem::path& data, const posix::FolderRefused& refused,
                         const TrustDeps& deps = {});

// The refusal of a "." or ".." part in the program or the data folder ("installer.routine.folder_dots"),
// naming the part; none when both paths are plain.
std::optional<std::string> dots_problem(const std::filesystem::path& install, const std::filesystem::path& data);

// The first character of `path` that systemd refuses in the path of a program it starts (a quote of
// either kind, a backslash, a control character, DEL) or a byte that is not UTF-8, which it refuses on
// any unit line, named for a person ("a tab (U+0009)"); none when there is none.
std::optional<std::string> refused_character(std::string_view path, bool program);

// The refusal of folders whose path systemd would not take in the service's unit
// ("installer.routine.folder_unit_character"): in the program folder every character refused_character
// names, in the data folder (which the unit holds only as a quoted value) the bytes that are not UTF-8.
std::optional<std::string> unit_character_problem(const std::filesystem::path& install,
                                                  const std::filesystem::path& data);

}  // namespace orvane::install::routine
