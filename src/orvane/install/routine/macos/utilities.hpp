#pragma once
// Pieces the packaged macOS backend and the development command share: the text form of paths and
// numbers, account lookups, opening a web page in a user's login, the app bundle around a program,
// the guards that keep outside text out of commands, and removing and replacing entries without ever
// following a link.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/install/routine/commands.hpp"
#include "orvane/install/routine/macos/constants.hpp"

namespace orvane::install::routine::macos_os {

using UidOf = std::function<std::optional<unsigned long>(const std::string& user)>;

namespace detail {
// Paths in POSIX form (forward slashes); numbers in decimal; text unchanged.
std::string _s(const std::filesystem::path& p);
std::string _s(std::string_view text);
std::string _s(const std::string& text);
std::string _s(const char* text);
std::string _s(long long n);
inline std::string _s(int n) { return _s(static_cast<long long>(n)); }
// The user id of an account name from the password database; none when there is no such account.
std::optional<unsigned long> _uid_of(const std::string& user);
}  // namespace detail

// Whether a text may stand as an account name in a command: letters, digits, ".", "_" and "-", not
// starting with "-".
bool valid_account_name(std::string_view name);

// /bin/launchctl asuser UID /usr/bin/sudo -u USER /usr/bin/open URL. Refuses (ValueError) an account
// name or address that open_url would not accept.
std::vector<std::string> open_url_argv(const std::string& url, const std::string& user, unsigned long uid);

// Whether the text is an http or https address without blanks or control characters.
bool openable_url(std::string_view url);

// Opens the address in the user's login session; false for no user, an unknown or unsafe account name,
// an address that is not http(s), or a non-zero exit code.
bool open_url(const std::string& url, const std::optional<std::string>& user, const platform::ExecutePtr& execute = {},
              const UidOf& uid_of = detail::_uid_of);

// The ".app" folder around a program in X.app/Contents/MacOS/, judged on the path text alone; else none.
std::optional<std::filesystem::path> bundle_of(const std::optional<std::filesystem::path>& program);

// The extended regular expression that matches the command line of a tray started with `command`:
// "^" + the words, escaped, + " tray( |$)". Refuses (ValueError) words holding a control character.
std::string tray_pattern(const std::vector<std::string>& command);

// Whether the path names a folder that an uninstall must never remove whole: "/", a folder of the
// system's own layout, or an account's home folder.
bool system_folder(const std::filesystem::path& path);

// Whether anything, a dangling link included, stands at the path.
bool lexists(const std::filesystem::path& path);

// Removes whatever stands at the path: a link or file is unlinked, a folder is removed as a tree that
// is walked without following links. Errors are ignored.
void remove_entry_quietly(const std::filesystem::path& path) noexcept;

// The same, but an entry that is still there afterwards fails with a filesystem_error.
void remove_entry(const std::filesystem::path& path);

// Deletes one file or link; a missing one is success, other errors fail.
void remove_file(const std::filesystem::path& path);

// Deletes what stands at the path (remove_file), then creates the file anew with `bytes` and exactly
// `mode`; an entry that reappears in between fails the creation instead of being written through.
void replace_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

}  // namespace orvane::install::routine::macos_os
