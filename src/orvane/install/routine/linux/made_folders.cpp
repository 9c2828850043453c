/*
 * Keeps a JSON account of the folders and group memberships an install added, so that they can be
 * taken back later, and removes those folders. Records are read from two places, the program
 * folder and a separate record folder, and what fails a check on owner, mode or form counts as
 * absent. Changes go one way: hold the record folder, parse its text, let the caller edit the
 * structure, then replace the file, or remove it once nothing is left. Removal works through held
 * folder descriptors, deepest folder first, and spares what is not empty.
 */
#include "orvane/install/routine/linux/made_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <string>

#include <nlohmann/json.hpp>

#include "orvane/file_read.hpp"
#include "orvane/file_replace.hpp"
#include "orvane/json_depth.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/errors.hpp"
#include "orvane/posix/errors.hpp"
#include "orvane/posix/held_folder.hpp"
#include "orvane/posix/io.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/random_name.hpp"
#include "orvane/posix/unique_fd.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

// An absolute path made only of plain names: no ".", "..", repeated or trailing separators.
bool plain_absolute(const fs::path& p) {
    // Comparing with the normal form drops "/srv//p" and "/srv/./p". A trailing separator survives
    // normalising, so has_filename is what turns away "/srv/p/", and also "/" itself.
    if (!p.is_absolute() || p.lexically_normal().native() != p.native() || !p.has_filename()) return false;
    for (const auto& part : p.relative_path())
        if (part == "." || part == "..") return false;
    return true;
}

// Whether `folder` is one of the folders above `inner` ("/" never counts).
bool above(const fs::path& folder, const fs::path& inner) {
    // Compares whole path parts, so "/srv/p" is not above "/srv/pq". For "/srv/p" and
    // "/srv/p/q/orvane" the parts "/", "srv" and "p" match and `i` stops at "q": true.
    if (!plain_absolute(folder)) return false;
    const fs::path in = inner.lexically_normal();
    auto f = folder.begin();
    auto i = in.begin();
    for (; f != folder.end(); ++f, ++i)
        if (i == in.end() || *f != *i) return false;
    // A part must be left over in `inner`, so a folder is not above itself. The empty last part
    // that a trailing separator leaves does not count as one.
    return i != in.end() && !i->empty();
}

fs::path record_path(const fs::path& install) { return install / std::string(MADE_FOLDERS_RECORD); }

// The record as root wrote it, or null.
nlohmann::json read_record(const fs::path& install, uid_t admin) {
    // The checks run on the open descriptor, not on the path, so the file that is checked is the
    // file that is read, even if the name is replaced meanwhile.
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
    // A null document, which read_record gives for a missing or refused record, yields an empty
    // list here, so callers need no check of their own.
    std::vector<MadeFolder> out;
    if (!doc.is_object() || !doc.contains(list) || !doc[list].is_array()) return out;
    for (const auto& item : doc[list]) {
        if (!item.is_string()) continue;
        const fs::path p = item.get<std::string>();
        const bool seen = std::any_of(out.begin(), out.end(), [&](const MadeFolder& m) { return m.path == p; });
        // The record stores paths only, so the identity stays empty and remove_one cannot compare
        // device and inode for these folders; its checks of owner, type and emptiness still hold.
        if (!seen && (inner ? above(p, *inner) : plain_absolute(p))) out.push_back({p, std::nullopt});
    }
    return out;
}

std::vector<AddedMembership> memberships(const nlohmann::json& doc) {
    std::vector<AddedMembership> out;
    if (!doc.is_object() || !doc.contains("memberships") || !doc["memberships"].is_array()) return out;
    for (const auto& item : doc["memberships"]) {
        if (!item.is_object() || !item.contains("group") || !item.contains("user") || !item["group"].is_string() ||
            !item["user"].is_string())
            continue;
        AddedMembership m{item["group"].get<std::string>(), item["user"].get<std::string>()};
        // Limits what a record can ask for: one fixed group, and no user name that a command would
        // take for an option (leading "-") or that contains a separator of the group file (":",
        // "," or a newline).
        if (m.group != JOURNAL_GROUP || m.user.empty() || m.user.front() == '-' ||
            m.user.find_first_of(":,\n") != std::string::npos)
            continue;
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
    }
    return out;
}

// The folder at `folder` removed when it is empty, `admin`'s and the one made; its parent held by the
// same walk that made it, here without making anything and without following any link.
bool remove_one(const MadeFolder& made, uid_t admin) noexcept {
    // False means the folder stays, whatever the reason. The cheap checks on the path come first;
    // the rest looks at the folder through its held parent.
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
    // From here the folder is named relative to the held parent, so a change to the path above it
    // cannot redirect the check or the removal.
    const int at = parent.fd.get();
    const std::string name = folder.filename().string();
    struct stat st {};
    // Without following links, a link to a folder shows up as a link, fails the S_ISDIR test and
    // stays.
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != admin)
        return false;
    // A folder of the same name but with another device or inode is not the one the run made, so
    // it stays even when empty. Without a known identity this test is skipped.
    if (made.identity && (static_cast<std::uint64_t>(st.st_dev) != made.identity->first ||
                          static_cast<std::uint64_t>(st.st_ino) != made.identity->second))
        return false;
    // Only an empty folder goes; one that holds anything stays as it is.
    return ::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::vector<MadeFolder> made_above(const fs::path& folder, const std::vector<posix::MadePart>& made) {
    // With /srv/p, /srv/p/q and /srv/p/q/orvane made for the folder /srv/p/q/orvane, the first two
    // are kept: `above` leaves out the folder itself.
    std::vector<MadeFolder> out;
    for (const auto& p : made)
        if (above(p.path, folder)) out.push_back({p.path, std::make_pair(p.dev, p.ino)});
    return out;
}

MadeFolders read_made_folders(const fs::path& install, const fs::path& data, uid_t admin) {
    // One read serves both lists, so they come from the same state of the file. `joined` stays
    // empty here; read_added_memberships gives the memberships of this record.
    const nlohmann::json doc = read_record(install, admin);
    return {entries(doc, "program", install), entries(doc, "data", data)};
}

std::vector<AddedMembership> read_added_memberships(const fs::path& install, uid_t admin) {
    return memberships(read_record(install, admin));
}

std::vector<fs::path> remove_made_folders(const std::vector<MadeFolder>& folders, uid_t admin) noexcept {
    std::vector<fs::path> removed;
    try {
        // Depth is the number of path parts: /srv/p/q has four with the root, /srv/p three. So q
        // goes first, which can leave p empty and removable in the same pass; the other way round
        // p would stay.
        std::vector<MadeFolder> deepest_first = folders;
        std::stable_sort(deepest_first.begin(), deepest_first.end(), [](const MadeFolder& x, const MadeFolder& y) {
            return std::distance(x.path.begin(), x.path.end()) > std::distance(y.path.begin(), y.path.end());
        });
        for (const auto& made : deepest_first)
            if (remove_one(made, admin)) removed.push_back(made.path);
    } catch (...) {
        // Best effort: what cannot be taken stays, as an empty folder does when it cannot be removed.
    }
    // Folders removed before an exception are still reported, as the list lives outside the try
    // block.
    return removed;
}

// The install record.

namespace {

// parse_records takes this number and no other. Raising it makes records already on disk read as
// empty, and the next change would then write over them, unless the parser also learns to take the
// old number.
constexpr int RECORD_FORMAT = 1;

posix::HoldRules place_rules(const RecordPlace& at, bool make) {
    posix::HoldRules rules;
    if (at.admin != 0) rules.admins.push_back(at.admin);
    rules.make = make;
    return rules;
}

// The record folder held from "/", none when it is missing; FolderRefused when it or a folder on the way
// is not root's alone.
posix::UniqueFd hold_place(const RecordPlace& at, bool make) {
    // A missing folder gives an empty descriptor only when `make` is false. Any other failure is
    // thrown, so callers can tell "no record yet" from "not to be believed".
    posix::HeldFolder held;
    try {
        held = posix::hold_folder(at.folder, place_rules(at, make));
    } catch (const fs::filesystem_error& e) {
        if (!make && e.code() == std::errc::no_such_file_or_directory) return {};
        throw;
    }
    struct stat st {};
    if (::fstat(held.fd.get(), &st) != 0)
        throw fs::filesystem_error("cannot inspect", at.folder, std::error_code(errno, std::generic_category()));
    // The record folder must belong to exactly `at.admin`: when that is not 0, a record folder
    // owned by root is refused too.
    if (st.st_uid != at.admin) throw posix::FolderRefused(at.folder, posix::PartDoubt::owner, st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw posix::FolderRefused(at.folder, posix::PartDoubt::writable, st.st_uid);
    return std::move(held.fd);
}

// The record's text in the held folder, none when there is none root wrote.
std::optional<std::string> record_text_at(int folder, uid_t admin) {
    const std::string name(INSTALL_RECORD_FILE);
    // O_NONBLOCK keeps the open from hanging when the name is a FIFO, which the S_ISREG test then
    // turns away. O_NOFOLLOW makes the open fail on a link.
    const posix::UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != admin ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    return file_read::read_rest(fd.get(), file_read::RECORD_LIMIT);
}

std::optional<fs::path> plain_path(const nlohmann::json& v) {
    if (!v.is_string()) return std::nullopt;
    fs::path p = v.get<std::string>();
    if (!plain_absolute(p)) return std::nullopt;
    return p;
}

InstallRecords parse_records(const std::optional<std::string>& text) {
    InstallRecords out;
    if (!text) return out;
    const auto doc = json_depth::parse_whole(*text);
    // Text that does not parse, is no object or has another format gives empty records, not an
    // error.
    if (!doc || !doc->is_object() || !doc->contains("format") || (*doc)["format"] != RECORD_FORMAT) return out;
    if (doc->contains("installs") && (*doc)["installs"].is_array())
        for (const auto& item : (*doc)["installs"]) {
            if (!item.is_object() || !item.contains("program_folder")) continue;
            const auto program = plain_path(item["program_folder"]);
            // Of two entries for one program folder the first counts; the later one is dropped
            // whole, not merged.
            if (!program || std::any_of(out.installs.begin(), out.installs.end(),
                                        [&](const InstallRecord& r) { return r.program_folder == *program; }))
                continue;
            // The program list is held to folders above the program folder. The data list takes
            // any plain absolute path, because it may name folders above a data folder the install
            // had before, which `data_folder` no longer shows.
            InstallRecord r{*program, std::nullopt, entries(item, "program", *program),
                            entries(item, "data", std::nullopt), item.contains("earlier") && item["earlier"] == true};
            // A data folder that is not a plain absolute path becomes none, while the rest of the
            // entry is kept.
            if (item.contains("data_folder")) r.data_folder = plain_path(item["data_folder"]);
            out.installs.push_back(std::move(r));
        }
    out.memberships = memberships(*doc);
    return out;
}

std::string record_text(const InstallRecords& records) {
    // Only the path is written; device and inode are left out, so they serve only within the run
    // that saw the folder made.
    auto names = [](const std::vector<MadeFolder>& folders) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& f : folders) list.push_back(f.path.string());
        return list;
    };
    nlohmann::ordered_json out;
    out["format"] = RECORD_FORMAT;
    out["installs"] = nlohmann::ordered_json::array();
    for (const auto& r : records.installs) {
        nlohmann::ordered_json item;
        item["program_folder"] = r.program_folder.string();
        if (r.data_folder) item["data_folder"] = r.data_folder->string();
        item["program"] = names(r.program);
        item["data"] = names(r.data);
        if (r.earlier) item["earlier"] = true;
        out["installs"].push_back(std::move(item));
    }
    out["memberships"] = nlohmann::ordered_json::array();
    for (const auto& m : records.memberships) out["memberships"].push_back({{"group", m.group}, {"user", m.user}});
    // With the replace handler, bytes that are not valid UTF-8 are written as the replacement
    // character; the default handler would throw here.
    return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Replaces the record in the held folder: a new file beside it, synced, renamed over it, the folder synced.
void write_record_at(int folder, const RecordPlace& at, const std::string& text) {
    const std::string name(INSTALL_RECORD_FILE);
    const fs::path path = at.folder / name;
    // The new file lies in the same folder as the record, so renameat stays within one file system
    // and readers see either the old record or the new one, never a half-written one.
    const std::string tmp = posix::random_name("." + name + ".", 8) + ".tmp";
    posix::UniqueFd fd = posix::create_new_at(folder, tmp.c_str(), 0600);
    if (!fd) posix::throw_errno(errno, "cannot create", at.folder / tmp);
    try {
        posix::write_all(fd.get(), text, path);
        // fchmod ignores the umask, so the mode is exactly 0644: readable by everyone, and without
        // the group and other write bits that would make record_text_at refuse it.
        if (::fchmod(fd.get(), 0644) != 0) posix::throw_errno(errno, "cannot set the mode of", path);
        // The contents must reach the disk before the rename; otherwise a crash could leave the
        // record's name on an empty or partial file.
        if (::fsync(fd.get()) != 0) posix::throw_errno(errno, "cannot sync", path);
        if (::renameat(folder, tmp.c_str(), folder, name.c_str()) != 0)
            posix::throw_errno(errno, "cannot replace", path);
    } catch (...) {
        (void)::unlinkat(folder, tmp.c_str(), 0);
        // Before the rename has succeeded the old record is untouched, so a failure costs only the
        // temporary file.
        throw;
    }
    (void)::fsync(folder);
}

// Removes the record and then its folder, where that is empty, through the folder above it.
void remove_record(int folder, const RecordPlace& at) {
    const std::string name(INSTALL_RECORD_FILE);
    // A record that is already gone counts as removed, so the folder is still cleared away.
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
        posix::throw_errno(errno, "cannot remove", at.folder / name);
    // A folder is removed by its name in its parent, so the parent has to be held as well.
    // AT_REMOVEDIR fails on a folder that still holds something, and that result is ignored.
    posix::HoldRules rules = place_rules(at, false);
    try {
        const posix::HeldFolder parent = posix::hold_folder(at.folder.parent_path(), rules);
        (void)::unlinkat(parent.fd.get(), at.folder.filename().c_str(), AT_REMOVEDIR);
    } catch (const std::exception&) {
        // The empty folder stays: nothing is believed in it without a record.
    }
}

}  // namespace

InstallRecords read_install_records(const RecordPlace& at) {
    try {
        const posix::UniqueFd folder = hold_place(at, false);
        if (!folder) return {};
        return parse_records(record_text_at(folder.get(), at.admin));
    } catch (const std::exception&) {
        // Missing, refused and unreadable all look empty to a reader. Code that means to write
        // goes through change_install_records, which throws when the folder is refused.
        return {};
    }
}

std::optional<InstallRecord> read_install_record(const RecordPlace& at, const fs::path& install) {
    const fs::path wanted = install.lexically_normal();
    // The loop's range refers to a member of the returned temporary, which keeps the whole
    // temporary alive until the loop ends.
    for (auto& r : read_install_records(at).installs)
        if (r.program_folder == wanted) return r;
    return std::nullopt;
}

std::optional<fs::path> recorded_data_folder(const RecordPlace& at, const fs::path& install) {
    auto r = read_install_record(at, install);
    return r ? r->data_folder : std::nullopt;
}

void change_install_records(const RecordPlace& at, const std::function<void(InstallRecords&)>& change) {
    posix::UniqueFd folder;
    try {
        // The same descriptor serves the read and the write, so both act on the folder that was
        // checked, even if its path changes in between.
        folder = hold_place(at, true);
    } catch (const posix::FolderRefused& e) {
        // Only the refusal is reworded, naming the part of the path at fault; other errors pass to
        // the caller as they are.
        throw InstallError("the installer's record folder " + at.folder.string() + " is not root's alone (" +
                           e.part().string() + "), so the record of what this install made cannot be kept");
    }
    InstallRecords records = parse_records(record_text_at(folder.get(), at.admin));
    // If `change` throws, nothing has been written and the record file stays as it was.
    change(records);
    // This also clears away a record folder that was made just above when the change leaves
    // nothing to record.
    if (records.empty())
        remove_record(folder.get(), at);
    else
        write_record_at(folder.get(), at, record_text(records));
}

InstallRecord& install_entry(InstallRecords& records, const fs::path& install, const std::optional<fs::path>& data) {
    // The key must be a plain path without a trailing separator: normalising keeps that separator,
    // and parse_records would drop the entry on the next read.
    const fs::path key = install.lexically_normal();
    for (auto& r : records.installs)
        if (r.program_folder == key) {
            // A given data folder replaces the recorded one; without one, the recorded folder is
            // kept.
            if (data) r.data_folder = data->lexically_normal();
            return r;
        }
    records.installs.push_back(
        {key, data ? std::optional<fs::path>(data->lexically_normal()) : std::nullopt, {}, {}, false});
    // The reference points into the vector, so adding another install can invalidate it. Finish
    // with one entry before asking for the next.
    return records.installs.back();
}

void add_folders(std::vector<MadeFolder>& into, const std::vector<MadeFolder>& more) {
    // Checking against the growing list also drops repeats within `more`. The identity is cleared
    // because these entries are meant for the record, which holds names only.
    for (const auto& m : more)
        if (std::none_of(into.begin(), into.end(), [&](const MadeFolder& x) { return x.path == m.path; }))
            into.push_back({m.path, std::nullopt});
}

std::optional<std::string> install_record_text(const RecordPlace& at) {
    try {
        const posix::UniqueFd folder = hold_place(at, false);
        if (!folder) return std::nullopt;
        // The text is returned unparsed, so a roll-back restores the same bytes, including entries
        // that parse_records would drop.
        return record_text_at(folder.get(), at.admin);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void put_back_install_record(const RecordPlace& at, const std::optional<std::string>& text) {
    if (!text) {
        posix::UniqueFd folder;
        try {
            folder = hold_place(at, false);
        } catch (const std::exception&) {
            // With no record to restore and a folder that cannot be held, there is nothing to
            // undo. A failure to delete an existing record is still thrown by remove_record.
            return;
        }
        if (folder) remove_record(folder.get(), at);
        return;
    }
    // The folder is made again when missing, as when the change being rolled back had emptied the
    // record and removed it. Errors on this path reach the caller.
    const posix::UniqueFd folder = hold_place(at, true);
    write_record_at(folder.get(), at, *text);
}

}  // namespace orvane::install::routine
