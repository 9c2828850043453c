/*
 * Holds the decisions behind the wizard's pages apart from any window: which pages an action
 * shows, whether the typed folders are acceptable, what to ask on quitting, and how the form
 * becomes Answers. Folder checks and build_answers share expanded_folder, so given the same rules
 * the path that was checked is the path that is stored. FolderRules carries the platform choice
 * and an optional home lookup, so Windows rules can be applied on another system. build_answers
 * does not validate; folder_error is the check for that.
 */
#include "orvane/install/wizard_logic/pages.hpp"

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include "orvane/errors.hpp"
#include "orvane/install/routine/invoking_user.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::wizard_logic {

namespace fs = std::filesystem;
namespace tf = orvane::text_forms;

namespace {

#if !defined(_WIN32)
std::optional<fs::path> home_of_entry(const passwd* pw) {
    // A missing account and an account without a home folder both count as no home.
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') return std::nullopt;
    return fs::path(pw->pw_dir);
}

std::optional<fs::path> home_of_name(const std::string& name) {
    passwd pw{};
    passwd* found = nullptr;
    // The strings of the entry point into this buffer, so the path has to be built before the
    // function returns.
    std::string buf(16384, '\0');
    // A lookup error, including a buffer that is too small, is reported like an unknown account.
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0) return std::nullopt;
    return home_of_entry(found);
}

std::optional<fs::path> home_of_uid(uid_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    std::string buf(16384, '\0');
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0) return std::nullopt;
    return home_of_entry(found);
}
#endif

const char* action_key(std::string_view action, const char* install, const char* upgrade, const char* repair,
                       const char* uninstall) {
    if (action == "install") return install;
    if (action == "upgrade") return upgrade;
    if (action == "repair") return repair;
    if (action == "uninstall") return uninstall;
    // There is no neutral wording to fall back on, so callers must pass one of the four actions.
    throw KeyError(std::string(action));
}

// A code point below U+0020 or U+007F: never part of a folder name the installer writes into units and
// scripts (the answers validation refuses the same).
bool has_control_character(std::string_view text) {
    // Reading bytes as unsigned keeps UTF-8 text out of the first test: bytes of 0x80 and above
    // would be negative, and so below 0x20, where char is signed.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The Windows characters a folder name cannot hold: below U+0020, < > " | ? *, and a colon past the drive.
bool has_bad_windows_character(std::string_view text) {
    const std::u32string chars = tf::to_u32(text);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c < 0x20) return true;
        if (c == U'<' || c == U'>' || c == U'"' || c == U'|' || c == U'?' || c == U'*') return true;
        // Index 1 is the drive colon's place: "C:\a" passes, while "C:\a:b" has a second colon at
        // 4 and is refused.
        if (c == U':' && i >= 2) return true;
    }
    return false;
}

// Reports the first fault only, from an empty field to a path that is not absolute. It expects
// text that is already trimmed, since a field of blanks would otherwise not count as empty.
std::optional<std::string> field_fault(std::string_view text, const std::string& what, const FolderRules& rules) {
    if (text.empty()) return t("installer.folders.enter_path", {{"what", what}});
    if (rules.windows && has_bad_windows_character(text)) return t("installer.folders.bad_character", {{"what", what}});
    if (has_control_character(text)) return t("installer.folders.control_character", {{"what", what}});
    const bool whole =
        rules.windows ? platform::WinPath(text).is_absolute() : expanded_folder(text, rules).starts_with('/');
    if (!whole) {
        const std::string where = t(rules.windows ? "installer.folders.where_windows" : "installer.folders.where_unix");
        return t("installer.folders.whole_path", {{"what", what}, {"where", where}});
    }
    return std::nullopt;
}

// Path parts under POSIX rules: empty and "." parts dropped, ".." kept as written.
std::vector<std::string_view> posix_parts(std::string_view p) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // Running up to and including the end position handles the last part without a slash after it;
    // "/a/./b/" gives "a" and "b".
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

// Compares whole parts, so "/opt/ab" is not inside "/opt/a", and equal folders count as inside.
// The leading slash is lost in the split, so both paths must already be absolute.
bool posix_same_or_inside(std::string_view child, std::string_view parent) {
    const auto c = posix_parts(child);
    const auto p = posix_parts(parent);
    if (p.size() > c.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (c[i] != p[i]) return false;
    return true;
}

}  // namespace

std::optional<fs::path> invoking_home(const std::string& user) {
#if defined(_WIN32)
    // Windows folders are never written with "~": there is no home of an account to look up.
    (void)user;
    return std::nullopt;
#else
    if (!user.empty()) return home_of_name(user);
    // When an invoking user is reported, their home is used before that of the process's own user,
    // which may be a different account.
    if (auto invoker = routine::default_invoking_user()) return home_of_name(*invoker);
    return home_of_uid(::getuid());
#endif
}

std::vector<std::string> page_list(std::string_view action, bool found_install) {
    std::vector<std::string> pages;
    // The welcome page depends only on a found install, whatever the action; the folders page
    // below is for a new install alone.
    if (found_install) pages.emplace_back("welcome");
    if (action == "uninstall") {
        pages.insert(pages.end(), {"summary", "progress", "finish"});
        return pages;
    }
    pages.emplace_back("licence");
    if (action == "install") pages.emplace_back("folders");
    pages.insert(pages.end(), {"options", "sharing", "summary", "progress", "finish"});
    return pages;
}

std::string heading(std::string_view action) {
    return t(action_key(action, "installer.wizard.heading_install", "installer.wizard.heading_upgrade",
                        "installer.wizard.heading_repair", "installer.wizard.heading_remove"));
}

std::string expanded_folder(std::string_view text, const FolderRules& rules) {
    std::string s = tf::strip(text);
    if (rules.windows || !s.starts_with('~')) return s;
    const std::size_t slash = s.find('/');
    // For "~bob/x" the slash is at 4, giving the user "bob" and the rest "/x"; "~" and "~/x" give
    // an empty user name.
    const std::string user = s.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::optional<fs::path> home = rules.home ? rules.home(user) : invoking_home(user);
    // The text keeps its "~", so the check for a leading slash in field_fault then refuses it as
    // not a whole path.
    if (!home) return s;
    std::string base = platform::utf8_text(*home);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string rest = slash == std::string::npos ? std::string() : s.substr(slash);
    // With the home "/", "~/x" becomes "/x" and not "//x", while a lone "~" still gives "/".
    if (base == "/" && !rest.empty()) base.clear();
    return base + rest;
}

std::optional<std::pair<std::string, std::string>> folder_error(std::string_view install, std::string_view data,
                                                                bool windows, const HomeLookup& home) {
    const FolderRules rules{windows, home};
    const std::string install_text = tf::strip(install);
    const std::string data_text = tf::strip(data);
    // The program folder is checked first, and the returned field name tells the caller which
    // input is at fault.
    if (auto fault = field_fault(install_text, t("installer.folders.what_program"), rules))
        return std::pair{std::string("install_dir"), *fault};
    if (auto fault = field_fault(data_text, t("installer.folders.what_data"), rules))
        return std::pair{std::string("data_dir"), *fault};
    // Both paths have passed field_fault by now, so they are absolute. The test is one-way: a
    // program folder inside the data folder is not refused here.
    const bool inside =
        windows ? platform::WinPath(data_text).same_or_inside(platform::WinPath(install_text))
                : posix_same_or_inside(expanded_folder(data_text, rules), expanded_folder(install_text, rules));
    if (inside) return std::pair{std::string("data_dir"), t("installer.folders.data_inside_program")};
    return std::nullopt;
}

std::optional<std::string> quit_prompt(std::string_view page, std::string_view action) {
    // These two pages are settled before the action is looked up, so an unknown action throws only
    // on the other pages.
    if (page == "progress") return std::string(BUSY);
    if (page == "finish") return std::nullopt;
    const std::string what = t(action_key(action, "installer.wizard.past_installed", "installer.wizard.past_upgraded",
                                          "installer.wizard.past_repaired", "installer.wizard.past_removed"));
    return t("installer.wizard.quit_prompt", {{"what", what}});
}

// A non-empty string counts as true whatever it says, even "false"; a value that is neither a bool
// nor a string is false.
bool truth(const FormValue& v) {
    if (const bool* b = std::get_if<bool>(&v)) return *b;
    if (const std::string* s = std::get_if<std::string>(&v)) return !s->empty();
    return false;
}

Answers build_answers(const Form& form, const Answers& base, const FolderRules& rules) {
    auto flag = [&](std::string_view name, bool fallback) {
        auto it = form.find(name);
        return it == form.end() ? fallback : truth(it->second);
    };
    auto folder = [&](std::string_view name, const std::optional<fs::path>& fallback) -> std::optional<fs::path> {
        auto it = form.find(name);
        if (it == form.end() || !truth(it->second)) return fallback;
        const std::string text =
            std::holds_alternative<bool>(it->second) ? std::string("True") : std::get<std::string>(it->second);
        // Blanks alone pass truth() but are no folder, so they keep the base folder just as an
        // absent field does.
        if (tf::strip(text).empty()) return fallback;
        return platform::utf8_path(expanded_folder(text, rules));
    };
    const AnswersFields& b = base.fields();
    return base.with([&](AnswersFields& f) {
        f.accept_licence = flag("accept", b.accept_licence);
        f.install_dir = folder("install_dir", b.install_dir);
        f.data_dir = folder("data_dir", b.data_dir);
        // An absent field leaves the tray setting untouched, so it is not turned into an explicit
        // on or off.
        if (auto it = form.find("tray"); it != form.end()) f.tray = truth(it->second);
        f.remove_data = flag("remove_data", b.remove_data);
        f.install_chrony = flag("chrony", b.install_chrony);
        f.disable_timesyncd = flag("timesyncd", b.disable_timesyncd);
        f.w32time = flag("w32time", b.w32time);
        // A sharing choice missing from both the form and the base is recorded as false, so
        // silence never becomes consent.
        f.crash_reports = flag("crash", b.crash_reports.value_or(false));
        f.usage_statistics = flag("usage", b.usage_statistics.value_or(false));
        f.clock_data = flag("clock", b.clock_data.value_or(false));
        f.gear_photos = flag("photo", b.gear_photos.value_or(false));
        // Set on each call, even when the form holds no sharing field, and replaces the value from
        // the base.
        f.consent_by = "installer-wizard";
    });
}

}  // namespace orvane::install::wizard_logic
