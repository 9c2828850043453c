#include "orvane/install/routine/linux/made_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "orvane/file_read.hpp"
#include "orvane/file_replace.hpp"
#include "orvane/json_depth.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/unique_fd.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

// An absolute path made only of plain names: no ".", "..", repeated or trailing separators.
bool plain_absolute(const fs::path& p) {
    if (!p.is_absolute() || p.lexically_normal().native() != p.native() || !p.has_filename()) return false;
    for (const auto& part : p.relative_path())
        if (part == "." || part == "..") return false;
    return true;
}

// Whether `folder` is one of the folders above `inner` ("/" never counts).
bool above(const fs::path& folder, const fs::path& inner) {
    if (!plain_absolute(folder)) return false;
    const fs::path in = inner.lexically_normal();
    auto f = folder.begin();
    auto i = in.begin();
    for (; f != folder.end(); ++f, ++i)
        if (i == in.end() || *f != *i) return false;
    return i != in.end() && !i->empty();
}

fs::path record_path(const fs::path& install) { return install / std::string(MADE_FOLDERS_RECORD); }

// The record as root wrote it, or null.
nlohmann::json read_record(const fs::path& install, uid_t admin) {
    const posix::UniqueFd fd = posix::open_read_no_follow(record_path(install));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != admin ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return nullptr;
    const auto text = file_read::read_rest(fd.get(), file_read::RECORD_LIMIT);
    if (!text) return nullptr;
    auto doc = json_depth::parse_whole(*text);
    return doc && doc->is_object() ? *doc : nlohmann::json(nullptr);
}

// The entries of `list` in the record, in their order, without repeats: those that are folders above
// `inner`, or without it every plain absolute path.
std::vector<MadeFolder> entries(const nlohmann::json& doc, const char* list, const std::optional<fs::path>& inner) {
    std::vector<MadeFolder> out;
    if (!doc.is_object() || !doc.contains(list) || !doc[list].is_array()) return out;
    for (const auto& item : doc[list]) {
        if (!item.is_string()) continue;
        const fs::path p = item.get<std::string>();
        const bool seen = std::any_of(out.begin(), out.end(), [&](const MadeFolder& m) { return m.path == p; });
        if (!seen && (inner ? above(p, *inner) : plain_absolute(p))) out.push_back({p, std::nullopt});
    }
    return out;
}

void merge(std::vector<MadeFolder>& into, const std::vector<MadeFolder>& more) {
    for (const auto& m : more)
        if (std::none_of(into.begin(), into.end(), [&](const MadeFolder& x) { return x.path == m.path; }))
            into.push_back({m.path, std::nullopt});
}

nlohmann::json names(const std::vector<MadeFolder>& folders) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : folders) list.push_back(f.path.string());
    return list;
}

std::vector<AddedMembership> memberships(const nlohmann::json& doc) {
    std::vector<AddedMembership> out;
    if (!doc.is_object() || !doc.contains("memberships") || !doc["memberships"].is_array()) return out;
    for (const auto& item : doc["memberships"]) {
        if (!item.is_object() || !item.contains("group") || !item.contains("user") || !item["group"].is_string() ||
            !item["user"].is_string())
            continue;
        AddedMembership m{item["group"].get<std::string>(), item["user"].get<std::string>()};
        if (m.group != JOURNAL_GROUP || m.user.empty() || m.user.front() == '-' ||
            m.user.find_first_of(":,\n") != std::string::npos)
            continue;
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
    }
    return out;
}

// The record with its folders and memberships, as one writes it.
void write_record(const fs::path& install, const MadeFolders& folders, const std::vector<AddedMembership>& joined) {
    nlohmann::ordered_json out;
    out["program"] = names(folders.program);
    out["data"] = names(folders.data);
    if (!joined.empty()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& m : joined) list.push_back({{"group", m.group}, {"user", m.user}});
        out["memberships"] = std::move(list);
    }
    atomic_write_text(record_path(install), out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                      0644);
}

// The folder at `folder` removed when it is empty, `admin`'s and the one made; its parent held by the
// same walk that made it, here without making anything and without following any link.
bool remove_one(const MadeFolder& made, uid_t admin) noexcept {
    const fs::path& folder = made.path;
    if (!plain_absolute(folder) || folder == folder.root_path()) return false;
    posix::HoldRules rules;
    if (admin != 0) rules.admins.push_back(admin);
    rules.make = false;
    posix::HeldFolder parent;
    try {
        parent = posix::hold_folder(folder.parent_path(), rules);
    } catch (...) {
        return false;  // gone, or no longer reached through root's folders alone: it stays
    }
    const int at = parent.fd.get();
    const std::string name = folder.filename().string();
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != admin)
        return false;
    if (made.identity && (static_cast<std::uint64_t>(st.st_dev) != made.identity->first ||
                          static_cast<std::uint64_t>(st.st_ino) != made.identity->second))
        return false;
    // Only an empty folder goes; one that holds anything stays as it is.
    return ::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::vector<MadeFolder> made_above(const fs::path& folder, const std::vector<posix::MadePart>& made) {
    std::vector<MadeFolder> out;
    for (const auto& p : made)
        if (above(p.path, folder)) out.push_back({p.path, std::make_pair(p.dev, p.ino)});
    return out;
}

MadeFolders read_made_folders(const fs::path& install, const fs::path& data, uid_t admin) {
    const nlohmann::json doc = read_record(install, admin);
    return {entries(doc, "program", install), entries(doc, "data", data)};
}

void record_made_folders(const fs::path& install, const std::vector<MadeFolder>& program,
                         const std::vector<MadeFolder>& data_made, uid_t admin) {
    if (program.empty() && data_made.empty()) return;
    // What earlier runs recorded stays (for another data folder too: an uninstall of that one takes them).
    const nlohmann::json doc = read_record(install, admin);
    MadeFolders all{entries(doc, "program", std::nullopt), entries(doc, "data", std::nullopt)};
    merge(all.program, program);
    merge(all.data, data_made);
    write_record(install, all, memberships(doc));
}

std::vector<AddedMembership> read_added_memberships(const fs::path& install, uid_t admin) {
    return memberships(read_record(install, admin));
}

void record_added_memberships(const fs::path& install, const std::vector<AddedMembership>& added, uid_t admin) {
    if (added.empty()) return;
    const nlohmann::json doc = read_record(install, admin);
    std::vector<AddedMembership> all = memberships(doc);
    for (const auto& m : added)
        if (std::find(all.begin(), all.end(), m) == all.end()) all.push_back(m);
    write_record(install, {entries(doc, "program", std::nullopt), entries(doc, "data", std::nullopt)}, all);
}

std::vector<fs::path> remove_made_folders(const std::vector<MadeFolder>& folders, uid_t admin) noexcept {
    std::vector<fs::path> removed;
    try {
        std::vector<MadeFolder> deepest_first = folders;
        std::stable_sort(deepest_first.begin(), deepest_first.end(), [](const MadeFolder& x, const MadeFolder& y) {
            return std::distance(x.path.begin(), x.path.end()) > std::distance(y.path.begin(), y.path.end());
        });
        for (const auto& made : deepest_first)
            if (remove_one(made, admin)) removed.push_back(made.path);
    } catch (...) {
        // Best effort: what cannot be taken stays, as an empty folder does when it cannot be removed.
    }
    return removed;
}

}  // namespace orvane::install::routine
