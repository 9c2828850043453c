/*
 * Walks a path from the root the way a lookup would and reports the first place where someone
 * other than the administrator could change it, or which cannot be read. Every check reads status
 * through TrustDeps, falling back to the real system calls where a hook is empty, so plan checks
 * and folder making can judge by the same facts. A finding stays a small value until one of the
 * text builders turns it into a refusal or a mending command. The program folder may be reached
 * through links, while the data folder is held to a stricter walk that refuses them. The last
 * functions judge only the spelling of the paths and touch no disk.
 */
#include "orvane/install/routine/linux/program_folder.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <system_error>
#include <vector>

#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/posix/errors.hpp"
#include "orvane/posix/held_folder.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

// As many links as the system follows in one path before it gives up.
constexpr int MAX_LINKS = 40;

// Keeps two outcomes apart: an absent path gives nullopt, while every other failure, such as a
// denied lookup, throws and is later told as unreadable. ENOTDIR counts as absent because nothing
// can exist below a file. It uses lstat so that a link is judged itself before its target is.
std::optional<FolderStat> system_lstat(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), p.string());
    }
    return FolderStat{st.st_uid, st.st_gid, st.st_mode};
}

fs::path system_read_link(const fs::path& p) {
    std::error_code ec;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) throw std::system_error(ec, p.string());
    return target;
}

// Gives nullopt both for an unknown uid and for a failed lookup; the message then shows the bare
// number. The name is copied out because pw points into buf, which ends with this call.
std::optional<std::string> system_user_name(uid_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    return std::string(pw.pw_name);
}

// Whether someone else than `admin` may change a folder of that status: own it, or write to it
// unhindered. POSIX ACLs that let others write show in the group bits (the mask), so they count too.
std::optional<Doubt> doubt(const FolderStat& st, uid_t admin, bool sticky_passes = true) {
    // The owner comes first because an owner can change the mode at will, so no mode bits could
    // make up for a foreign one.
    if (st.uid != admin) return Doubt::owner;
    if (S_ISLNK(st.mode)) return std::nullopt;  // a link's own mode means nothing
    // The sticky bit keeps others from replacing what a folder holds; on a file it protects nothing.
    const bool sticky = S_ISDIR(st.mode) && (st.mode & S_ISVTX) != 0;
    // With the admin as owner, 0755 passes and 0775 is writable through its group bit. A directory
    // of 01777 passes only when sticky_passes is true; a file with the same bits is writable
    // either way.
    if ((st.mode & (S_IWGRP | S_IWOTH)) != 0 && !(sticky && sticky_passes)) return Doubt::writable;
    return std::nullopt;
}

// True for a folder like /tmp with 01777, but not for 01755, where the sticky bit is set and
// nobody else may write. The texts use it to tell a shared folder from one that is merely too
// open.
bool shared_sticky(mode_t mode) { return S_ISDIR(mode) && (mode & S_ISVTX) != 0 && (mode & (S_IWGRP | S_IWOTH)) != 0; }

// Puts the parts of p ahead of what is still to walk, keeping their order by pushing from the
// back: with c waiting, a/b pushes b and then a, leaving a, b, c. The root is dropped, so a caller
// with an absolute path must reset its own position.
void push_front(std::deque<fs::path>& todo, const fs::path& p) {
    const fs::path rel = p.relative_path();
    const std::vector<fs::path> parts(rel.begin(), rel.end());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(*it);
}

// Pads with zeros to at least that many digits: 9 with 4 digits gives 0009, and 0xE9 with 2 gives
// E9. The buffer has room for the eight digits of a 32-bit value.
std::string hex_code(unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return buf;
}

}  // namespace

// The result is the first doubt in lookup order, so mending it may bring up another further on.
// Nullopt does not prove that the folder exists: it is also the answer for a missing part the rule
// allows, a file in the way or too many links.
std::optional<Untrusted> untrusted_folder(const fs::path& path, const TrustDeps& deps, TrustRule rule) {
    const auto lstat = deps.lstat ? deps.lstat : decltype(deps.lstat)(system_lstat);
    const auto read_link = deps.read_link ? deps.read_link : decltype(deps.read_link)(system_read_link);
    // False means the status could not be read; true with an empty st means the path is absent.
    // Callers must test both, in that order.
    auto status = [&](const fs::path& p, std::optional<FolderStat>& st) {
        try {
            st = lstat(p);
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    };

    // The walk a path lookup makes: every folder it enters and every link it reads, in that order.
    fs::path at = "/";
    std::optional<FolderStat> st;
    if (!status(at, st)) return Untrusted{at, Doubt::unreadable, 0};
    if (!st) return rule.missing_refused ? std::optional<Untrusted>(Untrusted{at, Doubt::missing, 0}) : std::nullopt;
    // The root is judged here because the loop only looks at parts below it. A later return to the
    // root, through ".." or an absolute link, needs no second look.
    if (auto why = doubt(*st, deps.admin, rule.sticky_passes)) return Untrusted{at, *why, st->uid, st->mode};
    std::deque<fs::path> todo;
    // fs::absolute puts the current folder in front of a relative path and leaves ".." in place.
    // The walk resolves those itself, after any link before them, as the system does.
    push_front(todo, path.is_absolute() ? path : fs::absolute(path));
    int links = 0;
    while (!todo.empty()) {
        const fs::path name = todo.front();
        todo.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            at = at.parent_path();  // `at` holds no link, so its parent is where ".." leads
            continue;
        }
        const fs::path next = at / name;
        if (!status(next, st)) return Untrusted{next, Doubt::unreadable, 0};
        if (!st) {
            if (rule.missing_refused) return Untrusted{next, Doubt::missing, 0};
            return std::nullopt;  // the install makes the rest
        }
        // This runs before the link and file branches, so links and plain files are judged as
        // well. For a link only the owner counts. For a program file it means that its own owner
        // and mode are checked, not just those of its folders.
        if (auto why = doubt(*st, deps.admin, rule.sticky_passes)) return Untrusted{next, *why, st->uid, st->mode};
        if (S_ISLNK(st->mode)) {
            // The count spans the whole walk, so a loop of links ends at the 41st one instead of
            // running forever.
            if (++links > MAX_LINKS) return std::nullopt;  // the system refuses the path on its own
            fs::path target;
            try {
                target = read_link(next);
            } catch (const std::system_error&) {
                return Untrusted{next, Doubt::unreadable, 0};
            }
            // A relative target starts from the folder that holds the link, which is still `at`.
            // For /opt/app leading to ../srv/app, `at` is /opt and the queue becomes "..", srv,
            // app, so the walk goes back to / and on to /srv/app. An absolute target starts again
            // from the root.
            if (target.is_absolute()) at = "/";
            push_front(todo, target);
            continue;
        }
        if (!S_ISDIR(st->mode)) return std::nullopt;  // a file in the way is the folder check's to report
        at = next;
    }
    return std::nullopt;
}

namespace {

// A known account reads as its name with the number behind it, as in "backup (34)"; an unknown one
// gets a text with the uid alone. The data folder's refusal uses the same wording.
std::string owner_reason(const fs::path& folder, uid_t uid, const TrustDeps& deps) {
    const auto name = deps.user_name ? deps.user_name(uid) : system_user_name(uid);
    const std::string owner = name ? *name + " (" + std::to_string(uid) + ")"
                                   : t("installer.routine.folder_doubt.owner_id", {{"uid", std::to_string(uid)}});
    return t("installer.routine.folder_doubt.owner", {{"folder", folder.string()}, {"owner", owner}});
}

std::string trust_reason(const Untrusted& found, const TrustDeps& deps) {
    switch (found.why) {
        case Doubt::owner:
            return owner_reason(found.folder, found.owner, deps);
        case Doubt::writable:
            // From untrusted_folder a shared sticky folder arrives here only under a rule whose
            // sticky_passes is false; otherwise doubt() has let it pass.
            if (shared_sticky(found.mode))
                return t("installer.routine.folder_doubt.shared", {{"folder", found.folder.string()}});
            return t("installer.routine.folder_doubt.writable", {{"folder", found.folder.string()}});
        case Doubt::missing:
            return t("installer.routine.folder_doubt.missing", {{"folder", found.folder.string()}});
        case Doubt::unreadable:
            break;
    }
    return t("installer.routine.folder_doubt.unreadable", {{"folder", found.folder.string()}});
}

// Whatever stands at the manifest's name counts, even a dangling link, since only lstat is asked.
// A failed lookup counts as no manifest, so the caller words its answer as for a folder without an
// install.
bool holds_manifest(const fs::path& folder, const TrustDeps& deps) {
    const auto lstat = deps.lstat ? deps.lstat : decltype(deps.lstat)(system_lstat);
    try {
        return lstat(folder / std::string(MANIFEST)).has_value();
    } catch (const std::system_error&) {
        return false;
    }
}

std::string trust_refusal(const fs::path& install, const Untrusted& found, const TrustDeps& deps) {
    return t("installer.routine.folder_others_change", {{"what", t("installer.folders.what_program")},
                                                        {"path", install.string()},
                                                        {"reason", trust_reason(found, deps)}});
}

}  // namespace

// Gives a command to paste into a shell, so the folder is quoted as one word. Unreadable, missing
// and shared folders get advice without a command.
std::string mend_text(const Untrusted& found) {
    const std::string folder = platform::shell_word(found.folder.string());
    const bool link = S_ISLNK(found.mode);
    const bool sticky = S_ISDIR(found.mode) && (found.mode & S_ISVTX) != 0;
    // Links are left out because chmod would act on the target, and sticky folders because their
    // write bits are meant for others.
    const bool writable = !link && !sticky && (found.mode & (S_IWGRP | S_IWOTH)) != 0;
    std::string command;
    switch (found.why) {
        case Doubt::unreadable:
            return t("installer.routine.folder_mend.unreadable", {{"folder", found.folder.string()}});
        case Doubt::owner:
            // A link needs -h, or chown would change what it leads to. A folder of another owner
            // with mode 0775 gets both commands, chown and then chmod go-w, since the new owner
            // alone would leave the group bit open and the next check would refuse it again.
            command = std::string(link ? "chown -h" : "chown") + " root:root " + folder;
            if (writable) command += " && chmod go-w " + folder;
            break;
        case Doubt::writable:
            // Taking a shared folder such as /tmp from everyone breaks the system: the install moves instead.
            if (shared_sticky(found.mode)) return t("installer.routine.folder_mend.elsewhere");
            command = "chmod go-w " + folder;
            break;
        case Doubt::missing:
            return t("installer.routine.folder_mend.missing");
    }
    return t("installer.routine.folder_mend.command", {{"command", command}});
}

// The mending advice is added only when the manifest is found in the folder; otherwise the text is
// the plain refusal that make_program_folder also gives.
std::optional<std::string> program_trust_problem(const fs::path& install, const TrustDeps& deps) {
    const auto found = untrusted_folder(install, deps, INSTALL_RULE);
    if (!found) return std::nullopt;
    // A folder that holds an install is mended where it stands; only a new one can be chosen elsewhere.
    if (!holds_manifest(install, deps)) return trust_refusal(install, *found, deps);
    return t("installer.routine.folder_others_change_installed", {{"what", t("installer.folders.what_program")},
                                                                  {"path", install.string()},
                                                                  {"reason", trust_reason(*found, deps)},
                                                                  {"mend", mend_text(*found)}});
}

namespace {

std::string untrusted_program_text(const fs::path& program, const Untrusted& found, const TrustDeps& deps) {
    return t(found.why == Doubt::missing ? "installer.routine.missing_program" : "installer.routine.untrusted_program",
             {{"program", program.string()}, {"reason", trust_reason(found, deps)}, {"mend", mend_text(found)}});
}

}  // namespace

// A missing program is reported wherever it should have been. Any other doubt counts only when the
// manifest lies in the program's own folder; elsewhere it is passed over and the answer is
// nullopt. untrusted_program_problem is the variant that reports every doubt.
std::optional<std::string> kept_installer_problem(const fs::path& program, const TrustDeps& deps) {
    const auto found = untrusted_folder(program, deps, START_RULE);
    if (found && found->why == Doubt::missing) return untrusted_program_text(program, *found, deps);
    if (!found || !holds_manifest(program.parent_path(), deps)) return std::nullopt;
    return untrusted_program_text(program, *found, deps);
}

std::optional<std::string> untrusted_program_problem(const fs::path& program, const TrustDeps& deps) {
    const auto found = untrusted_folder(program, deps, START_RULE);
    if (!found) return std::nullopt;
    return untrusted_program_text(program, *found, deps);
}

// Gives the bare reason under the same rule as program_trust_problem, for a caller that builds its
// own sentence around it.
std::optional<std::string> program_trust_reason(const fs::path& install, const TrustDeps& deps) {
    const auto found = untrusted_folder(install, deps, INSTALL_RULE);
    if (!found) return std::nullopt;
    return trust_reason(*found, deps);
}

posix::HoldRules program_hold_rules(const TrustDeps& deps) {
    posix::HoldRules rules;
    if (deps.admin != 0) rules.admins.push_back(deps.admin);
    rules.mode = 0755;
    rules.last_mode = 0755;
    // Root's own links are followed as the system follows them; every folder, the program folder
    // itself too, must be root's alone.
    rules.follow_links = true;
    rules.judge_last = true;
    // The install's own rule for folders others may write to, the plan's check's too.
    rules.sticky_way = INSTALL_RULE.sticky_passes;
    // The owners and modes the plan's check was given are the ones the walk judges by.
    if (deps.lstat)
        rules.status = [lstat = deps.lstat](const fs::path& p, struct stat& st) {
            // Only owner, group and mode are replaced, the mode with its file type bits. When the
            // hook throws or finds nothing, st stays as it came in.
            std::optional<FolderStat> found;
            try {
                found = lstat(p);
            } catch (const std::system_error&) {
                return;
            }
            if (!found) return;
            st.st_uid = found->uid;
            st.st_gid = found->gid;
            st.st_mode = found->mode;
        };
    return rules;
}

// Makes the folder under the rules the plan's check used, so a change made between check and step
// is still refused, in the same words. Trust doubts become EPERM with the refusal text; a file in
// the way and dots in the path become ENOTDIR and EINVAL.
void make_program_folder(const fs::path& install, const TrustDeps& deps, std::vector<posix::MadePart>* made) {
    const fs::path path = install.is_absolute() ? install : fs::absolute(install);
    posix::HeldFolder held;
    try {
        held = posix::hold_folder(path, program_hold_rules(deps));
    } catch (const posix::FolderRefused& e) {
        using posix::PartDoubt;
        switch (e.why()) {
            case PartDoubt::not_folder:
                posix::throw_errno(ENOTDIR, "cannot create the folder", e.part());
            case PartDoubt::dots:
                posix::throw_errno(EINVAL, "cannot create the folder", e.part());
            case PartDoubt::unreadable:
                throw OSError(EPERM, trust_refusal(install, Untrusted{e.part(), Doubt::unreadable, 0, 0}, deps));
            case PartDoubt::writable:
                throw OSError(EPERM,
                              trust_refusal(install, Untrusted{e.part(), Doubt::writable, e.owner(), e.mode()}, deps));
            case PartDoubt::owner:
            case PartDoubt::link:  // a link another account owns: its owner may replace it
                break;
        }
        throw OSError(EPERM, trust_refusal(install, Untrusted{e.part(), Doubt::owner, e.owner(), e.mode()}, deps));
    }
    // Reached only after the whole path was held, so a refusal leaves the caller's list as it was.
    // On success the list is replaced, not added to.
    if (made) *made = std::move(held.made);
}

// Stricter than untrusted_folder: no link is followed, not even the administrator's own, and "."
// or ".." is refused. Parts that do not exist yet are no problem. Without a service uid only the
// administrator may own the data folder.
std::optional<posix::FolderRefused> untrusted_data_folder(const fs::path& data, std::optional<uid_t> service,
                                                          const TrustDeps& deps) {
    using posix::FolderRefused;
    using posix::PartDoubt;
    const auto lstat = deps.lstat ? deps.lstat : decltype(deps.lstat)(system_lstat);
    const fs::path path = data.is_absolute() ? data : fs::absolute(data);
    std::vector<fs::path> parts;
    fs::path spelled = path.root_path();
    for (const auto& part : path.relative_path()) {
        if (part.empty()) continue;
        spelled /= part;
        // The spelling is settled before any status is read, so dots are reported even when an
        // earlier folder would be refused too.
        if (part == "." || part == "..") return FolderRefused(spelled, PartDoubt::dots, 0);
        parts.push_back(part);
    }
    fs::path at = path.root_path();
    // The bound is inclusive because step 0 is the root: /srv/data has two parts and is judged as
    // /, /srv and /srv/data. Only the final step is `last`; for the path "/" that is the root
    // itself.
    for (std::size_t i = 0; i <= parts.size(); ++i) {
        if (i > 0) at /= parts[i - 1];
        const bool last = i == parts.size();
        std::optional<FolderStat> st;
        try {
            st = lstat(at);
        } catch (const std::system_error&) {
            return FolderRefused(at, PartDoubt::unreadable, 0);
        }
        if (!st) return std::nullopt;  // the data step makes the rest
        if (S_ISLNK(st->mode)) return FolderRefused(at, PartDoubt::link, st->uid);
        if (!S_ISDIR(st->mode)) return std::nullopt;  // a file in the way is the folder check's to report
        // Folders on the way must be the administrator's and closed to others, though a sticky one
        // such as /tmp passes. The last may also belong to the service account, and its write bits
        // are not looked at.
        if (!last) {
            if (auto why = doubt(*st, deps.admin)) {
                // A link already planted at the name is what to tell of first.
                try {
                    if (const auto end = lstat(path); end && S_ISLNK(end->mode))
                        return FolderRefused(path, PartDoubt::link, end->uid);
                } catch (const std::system_error&) {}
                return FolderRefused(at, *why == Doubt::owner ? PartDoubt::owner : PartDoubt::writable, st->uid);
            }
        } else if (st->uid != deps.admin && (!service || st->uid != *service)) {
            return FolderRefused(at, PartDoubt::owner, st->uid);
        }
    }
    return std::nullopt;
}

std::string data_refusal(const fs::path& data, const posix::FolderRefused& refused, const TrustDeps& deps) {
    using posix::PartDoubt;
    const std::string folder = refused.part().string();
    // A link of root's own on the way (an administrator's /srv leading to another disk) is nobody else's
    // doing: the way forward is the folder it leads to.
    const fs::path path = data.is_absolute() ? data : fs::absolute(data);
    // Covers only a link above the data folder; one at the data folder itself gets the general
    // text below. With /srv leading to /mnt/disk, the data folder /srv/x/data is offered as
    // /mnt/disk/x/data. If the link cannot be read, the general text serves as well.
    if (refused.why() == PartDoubt::link && refused.owner() == deps.admin && refused.part() != path) try {
            const auto read_link = deps.read_link ? deps.read_link : decltype(deps.read_link)(system_read_link);
            fs::path target = read_link(refused.part());
            if (target.is_relative()) target = refused.part().parent_path() / target;
            // Normalizing matters because the offered path must pass the dots check: /var/srv
            // leading to ../mnt gives /var/../mnt, which becomes /mnt.
            const fs::path real = (target / path.lexically_relative(refused.part())).lexically_normal();
            return t("installer.routine.data_link_on_way", {{"what", t("installer.folders.what_data")},
                                                            {"path", data.string()},
                                                            {"link", folder},
                                                            {"target", target.string()},
                                                            {"real", real.string()},
                                                            {"folder", platform::shell_word(real.string())}});
        } catch (const std::system_error&) {}
    std::string reason;
    switch (refused.why()) {
        case PartDoubt::link:
            reason = t("installer.routine.folder_doubt.link", {{"folder", folder}});
            break;
        case PartDoubt::not_folder:
            reason = t("installer.routine.folder_doubt.not_folder", {{"folder", folder}});
            break;
        case PartDoubt::owner:
            reason = owner_reason(refused.part(), refused.owner(), deps);
            break;
        case PartDoubt::writable:
            reason = t("installer.routine.folder_doubt.writable", {{"folder", folder}});
            break;
        case PartDoubt::unreadable:
            reason = t("installer.routine.folder_doubt.unreadable", {{"folder", folder}});
            break;
        case PartDoubt::dots:
            // Dots get a whole sentence of their own rather than a reason, as they say nothing
            // about who may change the folder.
            return t("installer.routine.folder_dots", {{"what", t("installer.folders.what_data")},
                                                       {"path", data.string()},
                                                       {"part", refused.part().filename().string()}});
    }
    return t("installer.routine.data_others_change",
             {{"what", t("installer.folders.what_data")}, {"path", data.string()}, {"reason", reason}});
}

std::optional<std::string> data_trust_problem(const fs::path& data, std::optional<uid_t> service,
                                              const TrustDeps& deps) {
    const auto found = untrusted_data_folder(data, service, deps);
    if (!found) return std::nullopt;
    return data_refusal(data, *found, deps);
}

// Compares whole parts, so /opt/../x is refused while a name such as a..b passes. The program
// folder is looked at first, and only the first hit is told.
std::optional<std::string> dots_problem(const fs::path& install, const fs::path& data) {
    const struct {
        const fs::path& path;
        const char* what;
    } folders[] = {{install, "installer.folders.what_program"}, {data, "installer.folders.what_data"}};
    for (const auto& f : folders)
        for (const auto& part : f.path)
            if (part == "." || part == "..")
                return t("installer.routine.folder_dots",
                         {{"what", t(f.what)}, {"path", f.path.string()}, {"part", part.string()}});
    return std::nullopt;
}

// Reports the first character that cannot be used. A data folder only has to be valid UTF-8; the
// program folder must also be free of quotes, backslashes and control characters.
std::optional<std::string> refused_character(std::string_view path, bool program) {
    const auto* s = reinterpret_cast<const uint8_t*>(path.data());
    const auto n = static_cast<int32_t>(path.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        // U8_NEXT has already moved i on, so `start` is what still points at the bad sequence. A
        // lone E9 byte before a slash is named as E9.
        if (c < 0) return t("installer.routine.character.not_utf8", {{"byte", hex_code(s[start], 2)}});
        if (!program) continue;
        switch (c) {
            case '\'':
                return t("installer.routine.character.single_quote");
            case '"':
                return t("installer.routine.character.double_quote");
            case '\\':
                return t("installer.routine.character.backslash");
            case '\t':
                return t("installer.routine.character.tab", {{"code", "U+0009"}});
            case 0x7f:
                return t("installer.routine.character.delete", {{"code", "U+007F"}});
            default:
                // Tab and delete have their own texts above; the other control characters share
                // this one, so a line feed is shown as U+000A.
                if (c < 0x20)
                    return t("installer.routine.character.control",
                             {{"code", "U+" + hex_code(static_cast<unsigned>(c), 4)}});
        }
    }
    return std::nullopt;
}

// The flag makes the difference between the folders: a double quote in the program folder is a
// problem, the same quote in the data folder is not.
std::optional<std::string> unit_character_problem(const fs::path& install, const fs::path& data) {
    const struct {
        const fs::path& path;
        bool program;
        const char* what;
    } folders[] = {{install, true, "installer.folders.what_program"}, {data, false, "installer.folders.what_data"}};
    for (const auto& f : folders)
        if (auto character = refused_character(f.path.string(), f.program))
            return t("installer.routine.folder_unit_character",
                     {{"what", t(f.what)}, {"path", text_forms::quoted(f.path.string())}, {"character", *character}});
    return std::nullopt;
}

}  // namespace orvane::install::routine
