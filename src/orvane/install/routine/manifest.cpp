/*
 * Reads and writes the installer's JSON record and derives the tray choice and the user lists from
 * it. read_manifest is the gate for reading: what it does not accept is treated as no manifest,
 * and existing_tray and settle_tray build on that. Writing goes through manifest_text, which fixes
 * the member order, and write_manifest, which replaces the file and on POSIX systems keeps an
 * existing file's mode and tries to keep its owner. known_users does not read the file itself but
 * gets the recorded users and group members through callbacks.
 */
#include "orvane/install/routine/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "orvane/file_read.hpp"
#include "orvane/json_depth.hpp"
#include "orvane/file_replace.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/platform/files.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

std::optional<std::string> read_bytes(const fs::path& path) {
    return file_read::read_regular(path, file_read::RECORD_LIMIT);
}

bool valid_utf8(std::string_view bytes) { return text_forms::is_valid_utf8(bytes); }

// Drops names that are not persons and keeps the first of each repeat in place: bo, ann, bo
// becomes bo, ann.
std::vector<std::string> unique_people(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        if (!is_person(n)) continue;
        if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    return out;
}

}  // namespace

std::optional<ojson> read_manifest(const fs::path& install_dir) {
    auto bytes = read_bytes(install_dir / std::string(MANIFEST));
    if (!bytes) return std::nullopt;
    // A byte-order mark makes it no manifest (the JSON reader would skip it silently).
    if (bytes->rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
    std::optional<ojson> doc = json_depth::parse_whole<ojson>(*bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto it = doc->find("format");
    // The type is tested before the value, because get<std::string> throws on a member that is not
    // a string.
    if (it == doc->end() || !it->is_string() || it->get<std::string>() != MANIFEST_FORMAT) return std::nullopt;
    return doc;
}

// Takes the optional that read_manifest returns, so callers need no check of their own. A missing
// or wrongly typed list gives no users, and a bad item is skipped by itself: ["ann", 5] still
// gives ann.
std::vector<std::string> manifest_users(const std::optional<ojson>& m) {
    std::vector<std::string> out;
    if (!m || !m->is_object()) return out;
    auto it = m->find("users");
    if (it == m->end() || !it->is_array()) return out;
    for (const auto& item : *it)
        if (item.is_string() && is_person(item.get<std::string>())) out.push_back(item.get<std::string>());
    return out;
}

std::string manifest_text(const fs::path& install_dir, const fs::path& data_dir, const Answers& answers,
                          const std::vector<std::string>& users) {
    // An ordered_json object keeps its members in the order they are added, so the order of these
    // assignments is the order in the file.
    ojson doc = ojson::object();
    doc["format"] = std::string(MANIFEST_FORMAT);
    doc["version"] = detail::_version();
    doc["install_dir"] = platform::utf8_text(install_dir);
    doc["data_dir"] = platform::utf8_text(data_dir);
    // An unanswered tray choice is written as null, which existing_tray later reads as true.
    doc["tray"] = answers.tray() ? ojson(*answers.tray()) : ojson(nullptr);
    doc["users"] = unique_people(users);
    // ASCII only: everything else as \u escapes; text that is not UTF-8 is replaced, never thrown on.
    return doc.dump(2, ' ', true, ojson::error_handler_t::replace) + "\n";
}

void write_manifest(const fs::path& install_dir, const fs::path& data_dir, const Answers& answers,
                    const std::vector<std::string>& users) {
    fs::create_directories(install_dir);
    const fs::path target = install_dir / std::string(MANIFEST);
#if defined(_WIN32)
    // A Windows file takes its access list from the folder; there are no modes or POSIX owners to keep.
    platform::write_replace(target, manifest_text(install_dir, data_dir, answers, users));
#else
    // An existing manifest keeps its mode and owner; a new one is 0644 and belongs to us.
    struct stat old {};
    // lstat looks at the entry itself, so a symbolic link at this path does not count as an
    // existing manifest and its target's mode is not taken over.
    const bool kept = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // The mask drops the file type bits and keeps the permissions: 0100640 becomes 0640.
    const mode_t mode = kept ? (old.st_mode & 07777) : 0644;
    // Replaced whole in one step, so a crash never leaves a torn manifest.
    atomic_write_text(target, manifest_text(install_dir, data_dir, answers, users), mode);
    // The replacement is a new file that belongs to the running user, so a different former owner
    // or group has to be set again.
    if (kept && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        // An ordinary user may not give files away, so a failure is an error only for root;
        // otherwise the manifest stays with the running user.
        if (::fchownat(AT_FDCWD, target.c_str(), old.st_uid, old.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && ::geteuid() == 0)
            throw std::system_error(errno, std::generic_category(), target.string());
    }
#endif
}

// Returns first the users served now and then the longer list to record. The user named in the
// answers wins over the invoker, and the invoker counts only when no such person is given.
std::pair<std::vector<std::string>, std::vector<std::string>> known_users(
    const Answers& a, const std::optional<std::string>& invoker,
    const std::function<std::vector<std::string>()>& recorded,
    const std::function<std::vector<std::string>()>& members) {
    std::vector<std::string> who;
    if (is_person(a.user()))
        who.push_back(*a.user());
    else if (is_person(invoker))
        who.push_back(*invoker);
    std::vector<std::string> old = recorded ? recorded() : std::vector<std::string>{};
    // Only an upgrade or repair may fall back on earlier users; for other actions the first list
    // stays empty. The recorded users come first, and the group members are asked for only when
    // nothing is recorded.
    if (who.empty() && (a.action() == "upgrade" || a.action() == "repair")) {
        if (!old.empty()) {
            who = old;
        } else if (members) {
            for (const auto& m : members())
                if (is_person(m)) who.push_back(m);
        }
    }
    // Earlier users are kept and new ones added behind them: a repair for bo with ann on record
    // serves bo and records ann, bo.
    std::vector<std::string> record;
    for (const auto* list : {&old, &who})
        for (const auto& n : *list)
            if (std::find(record.begin(), record.end(), n) == record.end()) record.push_back(n);
    return {who, record};
}

std::optional<bool> existing_tray(const fs::path& install_dir) {
    auto m = read_manifest(install_dir);
    if (!m) return std::nullopt;
    auto it = m->find("tray");
    // A missing, null or otherwise typed member counts as true, so only an explicit false turns
    // the tray off.
    if (it != m->end() && it->is_boolean() && !it->get<bool>()) return false;
    return true;
}

Answers settle_tray(const Answers& a, const std::optional<fs::path>& install_dir) {
    if (a.tray()) return a;
    std::optional<bool> recorded;
    // An uninstall does not look at the manifest and so gets true when no choice was given.
    if (a.action() != "uninstall" && install_dir) recorded = existing_tray(*install_dir);
    // value_or tests whether a value is present, not whether it is true, so a recorded false stays
    // false.
    return a.with_tray(recorded.value_or(true));
}

}  // namespace orvane::install::routine
