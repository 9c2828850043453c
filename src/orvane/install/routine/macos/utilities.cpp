/*
 * Holds the small checks and file operations on which the macOS install and uninstall code builds.
 * The name and address checks come before any command is put together: open_url returns false on
 * bad input, while open_url_argv throws. The path functions bundle_of and system_folder judge
 * mostly by text, the latter also asking the password database for home folders. The removal
 * functions differ in how they report failure, from silence in remove_entry_quietly to an
 * exception in remove_entry and remove_file.
 */
#include "orvane/install/routine/macos/utilities.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "orvane/errors.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/posix/atomic_write.hpp"
#include "orvane/posix/errors.hpp"
#include "orvane/posix/tree.hpp"

namespace orvane::install::routine::macos_os {

namespace fs = std::filesystem;

std::string detail::_s(const fs::path& p) { return p.generic_string(); }
std::string detail::_s(std::string_view text) { return std::string(text); }
std::string detail::_s(const char* text) { return std::string(text); }
std::string detail::_s(const std::string& text) { return text; }
std::string detail::_s(long long n) { return std::to_string(n); }

std::optional<unsigned long> detail::_uid_of(const std::string& user) {
    // c_str() ends at the first NUL, so without this check a name such as "root", NUL, "x" would
    // be looked up as root.
    if (user.empty() || user.find('\0') != std::string::npos) return std::nullopt;
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The strings of the found entry live in this buffer, so only the numeric id may leave the
    // function. An entry that needs more than 16384 bytes makes the call fail and counts as no
    // account.
    std::string buf(16384, '\0');
    int rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || found == nullptr) return std::nullopt;
    return static_cast<unsigned long>(found->pw_uid);
}

// A leading "-" is refused because a command could read the name as an option. The ranges are
// spelled out so that the result does not depend on the locale.
bool valid_account_name(std::string_view name) {
    if (name.empty() || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

bool openable_url(std::string_view url) {
    if (!(url.starts_with("http://") || url.starts_with("https://"))) return false;
    auto rest = url.substr(url.find("//") + 2);
    if (rest.empty()) return false;
    return std::none_of(url.begin(), url.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

std::vector<std::string> open_url_argv(const std::string& url, const std::string& user, unsigned long uid) {
    if (!valid_account_name(user)) throw ValueError("not an account name that can open a web page: '" + user + "'");
    if (!openable_url(url)) throw ValueError("not a web address that can be opened: '" + url + "'");
    // launchctl asuser enters the login session of that user id but does not change the user, so
    // sudo -u is needed as well. Each value is an argument of its own, with no shell in between.
    return {std::string(LAUNCHCTL), "asuser", std::to_string(uid), std::string(SUDO_BIN), "-u", user,
            std::string(OPEN_BIN),  url};
}

bool open_url(const std::string& url, const std::optional<std::string>& user, const platform::ExecutePtr& execute,
              const UidOf& uid_of) {
    if (!user || user->empty()) return false;
    // Makes the same checks as open_url_argv beforehand, so bad input gives false here instead of
    // an exception.
    if (!valid_account_name(*user) || !openable_url(url)) return false;
    // A caller may pass an empty function; calling it would throw, so the password database lookup
    // takes its place.
    auto uid = (uid_of ? uid_of : UidOf(detail::_uid_of))(*user);
    if (!uid) return false;
    return platform::or_system(execute)->run(open_url_argv(url, *user, *uid)).code == 0;
}

std::optional<fs::path> bundle_of(const std::optional<fs::path>& program) {
    if (!program) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : *program) {
        if (part.empty()) continue;
        parts.push_back(part.string());
    }
    // The checks below reach back four parts, and n - 4 would wrap around on a shorter path.
    if (parts.size() < 4) return std::nullopt;
    // For /Applications/X.app/Contents/MacOS/run, n is 6 with the root counted as a part: index 4
    // is MacOS, 3 is Contents and 2 is X.app. Three steps up from the program then give the X.app
    // folder.
    std::size_t n = parts.size();
    if (parts[n - 2] != "MacOS" || parts[n - 3] != "Contents") return std::nullopt;
    const std::string& app = parts[n - 4];
    // A folder named just ".app" has no name before the suffix and is refused.
    if (app.size() <= 4 || !app.ends_with(".app")) return std::nullopt;
    return program->parent_path().parent_path().parent_path();
}

// The words {/opt/a.b, run} give ^/opt/a\.b run tray( |$). Escaping the dot keeps it from matching
// any other character.
std::string tray_pattern(const std::vector<std::string>& command) {
    std::string joined;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (i) joined += ' ';
        joined += command[i];
    }
    std::string out = "^";
    for (char c : joined) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            throw ValueError("the program path holds a control character, so its tray processes cannot be matched: '" +
                             joined + "'");
        // The characters that are special in an extended expression; "]" and "}" are not, and a
        // backslash before them would be undefined.
        if (std::string_view("\\.[()*+?{|^$").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    // The group demands a space or the end after the word, so "tray --open-ui" matches and "tray2"
    // does not.
    out += " tray( |$)";
    return out;
}

bool system_folder(const fs::path& path) {
    fs::path p = path.lexically_normal();
    std::string text = p.generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // An empty or current-folder path names no particular folder, so it is treated as protected.
    if (text.empty() || text == "/" || text == ".") return true;
    static const std::vector<std::string> fixed = {"/Applications", "/Library",       "/Library/Application Support",
                                                   "/System",       "/Users",         "/Users/Shared",
                                                   "/Volumes",      "/private",       "/private/var",
                                                   "/private/tmp",  "/private/etc",   "/usr",
                                                   "/usr/local",    "/usr/local/bin", "/opt",
                                                   "/var",          "/var/root",      "/tmp",
                                                   "/etc",          "/bin",           "/sbin",
                                                   "/cores",        "/Network",       "/dev",
                                                   "/home"};
    if (std::find(fixed.begin(), fixed.end(), text) != fixed.end()) return true;
    // Each direct child of /Users or /home counts as a home folder even without an account;
    // /Users/ann/Orvane, one level deeper, does not match here.
    fs::path parent = fs::path(text).parent_path();
    if (parent == "/Users" || parent == "/home") return true;
    // Any account's home folder.
    ::setpwent();
    bool home = false;
    // getpwent keeps its position in state shared by the whole process. The loop therefore leaves
    // by break and not by return, so that endpwent below always runs.
    while (struct passwd* pw = ::getpwent()) {
        if (pw->pw_dir == nullptr) continue;
        std::string h = fs::path(pw->pw_dir).lexically_normal().generic_string();
        while (h.size() > 1 && h.back() == '/') h.pop_back();
        if (!h.empty() && h != "/" && h == text) {
            home = true;
            break;
        }
    }
    ::endpwent();
    return home;
}

bool lexists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void remove_entry_quietly(const fs::path& path) noexcept {
    try {
        posix::remove_tree(path);
    } catch (...) {
        // Whatever cannot be removed stays.
    }
}

void remove_entry(const fs::path& path) {
    // A false result without an exception is turned into an error too, so returning normally means
    // that the removal was reported as done.
    if (!posix::remove_tree(path, {.raise = true})) posix::throw_errno(ENOTEMPTY, "cannot remove", path);
}

void remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) posix::throw_errno(errno, "cannot remove", path);
}

// Unlinking first leaves the old file's content untouched, so a program that has it open, or
// another hard link to it, keeps the old bytes.
void replace_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    remove_file(path);
    posix::write_new(path, bytes, static_cast<mode_t>(mode));
}

}  // namespace orvane::install::routine::macos_os
