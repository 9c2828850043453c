/*
 * Identifies agreement texts by the SHA-256 of a canonical form and keeps one JSON record per data
 * folder of what was accepted and what still waits for an answer. A text goes through normalise
 * and identity; mark_pending stores it beside the record, pending and pending_text read it back,
 * and record turns an identity into the accepted one and ends the pending state. Records are read
 * through read_accepted, which gives none for an invalid one, so the callers work on a checked
 * shape. The two files are written one after the other, and the digest in the record ties them
 * together.
 */
#include "orvane/install/eula.hpp"

#if defined(_WIN32)
#include "orvane/platform/files.hpp"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <vector>

#include "orvane/errors.hpp"
#include "orvane/file_read.hpp"
#include "orvane/json_depth.hpp"
#include "orvane/file_replace.hpp"
#include "orvane/logging.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/sha256.hpp"
#include "orvane/telemetry/files.hpp"
#include "orvane/text_forms.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
namespace tf = orvane::text_forms;

namespace orvane::install::eula {

namespace {

// Counted in code points, as cut works on UTF-32.
constexpr std::size_t MAX_VERSION = 100;

// Cutting before the conversion to UTF-8 means that a multi-byte character is kept or dropped
// whole.
std::string cut(std::u32string_view s, std::size_t n) { return tf::to_utf8(s.substr(0, std::min(n, s.size()))); }
std::string cut(std::string_view s, std::size_t n) { return cut(tf::to_u32(s), n); }

// A mark left in front of the first line would make field refuse it, since a name has to begin
// with an ASCII letter.
std::u32string_view strip_leading_boms(std::u32string_view s) {
    while (!s.empty() && s.front() == U'\uFEFF') s.remove_prefix(1);
    return s;
}

std::u32string_view rstrip32(std::u32string_view s) {
    while (!s.empty() && tf::is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::u32string_view strip32(std::u32string_view s) {
    s = rstrip32(s);
    while (!s.empty() && tf::is_space(s.front())) s.remove_prefix(1);
    return s;
}

bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// One header field line: a name of an ASCII letter and at most 30 letters or blanks, a colon right after
// it, optional blanks or tabs, and the value up to its trailing white space.
bool field(std::u32string_view line, std::string& name, std::string& value) {
    const auto colon = line.find(U':');
    // The colon's index is the length of the name: "Change type: minor" has it at 11. A heading or
    // list line fails on its first character.
    if (colon == std::u32string_view::npos || colon < 1 || colon > 31 || !ascii_letter(line[0])) return false;
    for (std::size_t i = 1; i < colon; ++i)
        if (!ascii_letter(line[i]) && line[i] != U' ') return false;
    std::u32string_view rest = line.substr(colon + 1);
    while (!rest.empty() && (rest.front() == U' ' || rest.front() == U'\t')) rest.remove_prefix(1);
    std::string folded;
    // Names are compared in lower case and without outer blanks, so "Version : 2" is stored under
    // "version". The narrowing to char loses nothing, as the checks above let only ASCII letters
    // and blanks through.
    for (char32_t c : strip32(line.substr(0, colon)))
        folded += static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
    name = std::move(folded);
    value = tf::to_utf8(rstrip32(rest));
    return true;
}

// The first "Version:" value anywhere in the text: after the colon, white space (line ends included) is
// skipped; the value runs to the end of its line less trailing white space.
std::string version_line(std::u32string_view s) {
    constexpr std::u32string_view tag = U"Version:";
    // The tag is tried at the start of the text and after each line feed, so an indented
    // "Version:" does not count. Unlike header, this search respects case and does not stop at a
    // "## " heading. With "Version:", an empty line and then "1.2", the result is "1.2".
    for (std::size_t start = 0; start <= s.size();) {
        if (s.substr(start).starts_with(tag)) {
            const std::size_t p = start + tag.size();
            std::size_t q = p;
            while (q < s.size() && tf::is_space(s[q])) ++q;
            if (q < s.size()) {
                std::size_t e = s.find(U'\n', q);
                if (e == std::u32string_view::npos) e = s.size();
                return cut(rstrip32(s.substr(q, e - q)), MAX_VERSION);
            }
            // Only white space to the end: the pattern settles on the last character that is not a line feed.
            for (std::size_t i = q; i > p; --i)
                if (s[i - 1] != U'\n') return tf::to_utf8(s.substr(i - 1, 1));
        }
        const std::size_t nl = s.find(U'\n', start);
        if (nl == std::u32string_view::npos) break;
        start = nl + 1;
    }
    return {};
}

// Whether a stored value counts as set: null, false, zero, an empty text and an empty list or
// object do not. Records may hold values of an unexpected type, so the callers ask this before
// they use one as text.
bool truthy(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return false;
        case json::value_t::boolean:
            return v.get<bool>();
        case json::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case json::value_t::number_float:
            return v.get<double>() != 0.0;
        case json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
            return !v.empty();
        default:
            return true;
    }
}

// The text of a stored value: texts as they stand, other values in their usual text form.
std::string as_text(const json& v) {
    switch (v.type()) {
        case json::value_t::string:
            return v.get<std::string>();
        case json::value_t::boolean:
            return tf::bool_text(v.get<bool>());
        case json::value_t::number_integer:
            return tf::int_text(static_cast<long long>(v.get<std::int64_t>()));
        case json::value_t::number_unsigned:
            return tf::int_text(static_cast<unsigned long long>(v.get<std::uint64_t>()));
        case json::value_t::number_float:
            return tf::real_text(v.get<double>());
        case json::value_t::null:
            return "None";
        default:
            // The replace handler puts a substitute for invalid UTF-8, where the default handler
            // would throw.
            return v.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

// Looks up a key without ever throwing for a missing one or for a value that is not an object;
// both give the shared null. The result is a reference: a found member lives only as long as
// `obj`, while the static null outlives the call, which lets record pass a temporary.
const json& member(const json& obj, std::string_view key) {
    static const json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

// Reads at most `limit` bytes (all of them when limit is 0); none for any operating-system error.
std::optional<std::string> read_bytes(const fs::path& path, std::size_t limit = 0) {
    return file_read::read_all(path, limit);
}

void remove_if_present(const fs::path& p) {
#if defined(_WIN32)
    // A file or a link goes as itself, as unlink takes it; a folder stays and is an error.
    const platform::EntryKind kind = platform::entry_kind(p);
    if (kind == platform::EntryKind::missing) return;
    if (kind == platform::EntryKind::folder || !platform::remove_tree(p))
        throw fs::filesystem_error("cannot remove", p, std::make_error_code(std::errc::permission_denied));
#else
    // A file that is already gone is no error, since record calls this whether or not a text was
    // pending.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
        throw fs::filesystem_error("cannot remove", p, std::error_code(errno, std::generic_category()));
#endif
}

}  // namespace

// ---- Text identity ------------------------------------------------------------------------------

Header header(std::string_view text) {
    const std::u32string all = tf::to_u32(text);
    const std::u32string_view body = strip_leading_boms(all);
    // The first of two lines with the same name wins, because emplace leaves an existing entry
    // alone.
    std::map<std::string, std::string> fields;
    for (const std::string& line : tf::splitlines(tf::to_utf8(body))) {
        if (line.starts_with("## ")) break;
        std::string name, value;
        if (field(tf::to_u32(line), name, value)) fields.emplace(std::move(name), std::move(value));
    }
    auto get = [&](const char* key) {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    };
    Header h;
    h.version = cut(get("version"), MAX_VERSION);
    h.changes = cut(get("changes"), MAX_CHANGES);
    // Anything but "minor", a missing field included, counts as substantive.
    h.change_type = tf::lower(tf::strip(get("change type"))) == MINOR ? MINOR : SUBSTANTIVE;
    h.previous = cut(get("previous version"), MAX_VERSION);
    return h;
}

// The text must call itself minor and name as its predecessor the very version that was accepted.
// With version "1.2" accepted, "Previous version: 1.2" passes and "1.1" does not. Versions are
// compared as text with no ordering, and a record that holds only a pending entry has no accepted
// version to match.
bool minor_from(const Header& h, const std::optional<Record>& accepted) {
    const std::string prev = tf::strip(h.previous);
    if (!h.minor() || prev.empty() || !accepted) return false;
    const json& v = member(*accepted, "version");
    const std::string version = truthy(v) ? tf::strip(as_text(v)) : std::string();
    return version == prev;
}

// Stored digests are taken over this form, so any change to it would make accepted texts look new.
// A text "A", CR LF, "B", LF, LF becomes "A", LF, "B", LF; an empty text becomes a single LF.
// Applying it twice gives the same bytes, which pending_text relies on when it hashes the file
// that mark_pending wrote.
std::string normalise(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::string out = tf::fold_newlines(text);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    out += '\n';
    return out;
}

std::string sha256_hex(std::string_view bytes) { return platform::sha256_hex(bytes); }

// The digest is what acceptance is decided on; two texts with the same version but different
// wording are different texts.
Identity identity(std::string_view text) {
    return Identity{version_line(tf::to_u32(text)), sha256_hex(normalise(text))};
}

std::optional<std::string> detail::_read(const fs::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return std::nullopt;
    return tf::fold_newlines(tf::decode_utf8(*bytes));
}

fs::path program_root() { return paths::default_install_root(); }

std::optional<std::string> find_text(const std::optional<fs::path>& payload, const std::optional<fs::path>& repo_root) {
    const fs::path root = repo_root ? *repo_root : program_root();
    std::vector<fs::path> candidates;
    if (payload) {
        // A path that ends in a separator has no file name, so its parent_path is the payload
        // folder itself: "x/app/" gives "x/app", and the folder beside it is then "x".
        const fs::path folder = payload->has_filename() ? *payload : payload->parent_path();
        const fs::path parent = folder.parent_path();
        // A bare folder name has an empty parent, which means the current folder.
        candidates.push_back(parent.empty() ? fs::path(".") : parent);
        candidates.push_back(folder);
    }
    candidates.push_back(root);
    for (const auto& dir : candidates) {
        auto text = detail::_read(dir / "EULA.md");
        // An empty file does not end the search, unlike the last fallback below, which is returned
        // even when empty.
        if (text && !text->empty()) return text;
    }
    return detail::_read(root / "docs" / "legal" / "EULA.md");
}

// ---- Acceptance record --------------------------------------------------------------------------

fs::path record_path(const fs::path& data_dir) { return data_dir / FILE; }

bool detail::_is_hex64(const json& v) {
    if (!v.is_string()) return false;
    std::string_view s = v.get_ref<const std::string&>();
    if (s.size() == 65 && s.back() == '\n') s.remove_suffix(1);
    // Upper-case digits are refused, since digests are written in lower case and compared as plain
    // text.
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Two shapes are valid: an accepted digest, with or without a pending entry, and a null or missing
// digest with a pending entry, for a folder where nothing has been accepted yet. A pending entry
// without a proper digest makes the whole record invalid. The object is returned unchanged, other
// members included.
std::optional<Record> parse_record(const json& raw) {
    if (!raw.is_object()) return std::nullopt;
    const json& pend = member(raw, "pending");
    if (!pend.is_null() && !(pend.is_object() && detail::_is_hex64(member(pend, "sha256")))) return std::nullopt;
    const json& sha = member(raw, "sha256");
    if (!detail::_is_hex64(sha) && !(sha.is_null() && !pend.is_null())) return std::nullopt;
    return raw;
}

std::optional<Record> read_accepted(const fs::path& data_dir) {
    // The data folder is writable by the operators: the record is read as a hostile file.
    auto bytes = file_read::read_regular(record_path(data_dir), MAX_RECORD);
    if (!bytes) return std::nullopt;
    std::string_view text = *bytes;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::optional<json> doc = json_depth::parse_whole(text);
    // A damaged record gives the same answer as a missing one, so the person counts as not having
    // accepted.
    if (!doc) return std::nullopt;
    return parse_record(*doc);
}

bool is_accepted(const std::optional<Record>& accepted, const std::optional<std::string>& sha256) {
    if (!sha256) return true;
    if (!accepted) return false;
    // A record that holds only a pending entry has a null digest here and accepts nothing.
    const json& v = member(*accepted, "sha256");
    return v.is_string() && v.get_ref<const std::string&>() == *sha256;
}

// record measures this same form against MAX_RECORD, so the size it checks is the size that
// detail::_write puts on disk.
std::string record_text(const Record& doc) { return telemetry::json_text(doc, ", ", ": "); }

void detail::_write(const fs::path& data_dir, const Record& doc, const std::optional<Owner>& owner) {
    const fs::path p = record_path(data_dir);
    // On a first acceptance the data folder may not exist yet.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    atomic_write_text(p, record_text(doc), 0644, true, owner);
}

Record record(const fs::path& data_dir, const Identity& ident, std::string_view by, double at,
              const std::optional<std::string>& app_version, const std::optional<Owner>& owner) {
    const std::optional<Record> old = read_accepted(data_dir);
    const json& old_sha = old ? member(*old, "sha256") : member(json(), "");
    // Accepting the same text again keeps the first time and name, and leaves the files as they
    // are.
    if (old && old_sha.is_string() && old_sha.get_ref<const std::string&>() == ident.sha256) return *old;

    // History runs from newest to oldest: the acceptance being replaced goes in front, then the
    // earlier entries.
    json history = json::array();
    if (old) {
        // A null digest means that the old record only held a pending entry, so there is no
        // acceptance to move into history.
        if (!old_sha.is_null())
            history.push_back(json{{"version", member(*old, "version")},
                                   {"sha256", old_sha},
                                   {"accepted_at", member(*old, "accepted_at")},
                                   {"by", member(*old, "by")}});
        const json& earlier = member(*old, "history");
        if (earlier.is_array()) {
            for (const auto& e : earlier) {
                // The limit counts the entry added above: with 20 earlier entries, that one and
                // the first 19 of them stay, and the oldest drops out.
                if (history.size() >= HISTORY) break;
                if (e.is_object()) history.push_back(e);
            }
        } else if (truthy(earlier) && !earlier.is_string() && !earlier.is_object()) {
            // A stray value must not cost the person their acceptance (and the install with it).
            logger("orvane.install.eula")
                ->warn("{}: history is not a list; starting a new one", record_path(data_dir).string());
        }
    }
    // Built anew rather than from the old record, so the pending entry disappears with this write.
    Record doc = {{"version", ident.version},
                  {"sha256", ident.sha256},
                  {"accepted_at", static_cast<double>(at)},
                  {"by", std::string(by)},
                  {"app_version", app_version ? json(*app_version) : json(nullptr)},
                  {"history", std::move(history)}};
    // A record larger than its own read limit would read back as no acceptance at all: the oldest history
    // entries (which other writers may have made large) give way first.
    while (record_text(doc).size() > MAX_RECORD && !doc["history"].empty())
        doc["history"].erase(doc["history"].size() - 1);
    // The record goes first: if the removal below fails, the acceptance is already on disk and the
    // leftover text belongs to no entry. The other order could leave a pending entry whose text is
    // gone.
    detail::_write(data_dir, doc, owner);
    remove_if_present(data_dir / PENDING_TEXT);
    return doc;
}

Record mark_pending(const fs::path& data_dir, std::string_view text, double at,
                    const std::optional<std::string>& app_version) {
    const Identity ident = identity(text);
    const Header h = header(text);
    const std::optional<Record> current = read_accepted(data_dir);
    // Starting from the current record keeps the accepted digest and the history, so the earlier
    // acceptance stays in force while the new text waits. Without a record the digest is null,
    // which parse_record allows because a pending entry is added below.
    Record doc = current ? *current : Record{{"sha256", nullptr}, {"history", json::array()}};
    const std::optional<json> before = pending(doc);

    double since = at;
    json version_of_app = app_version ? json(*app_version) : json(nullptr);
    std::string changes = h.changes;
    // The same text marked again keeps its first time, and its first program version and summary
    // of changes where those are set. Repeated calls therefore do not restart the waiting time.
    if (before && member(*before, "sha256") == json(ident.sha256)) {
        const json& s = member(*before, "since");
        if (s.is_number()) since = s.get<double>();
        if (truthy(member(*before, "app_version"))) version_of_app = member(*before, "app_version");
        if (truthy(member(*before, "changes"))) changes = as_text(member(*before, "changes"));
    } else if (before && truthy(member(*before, "changes"))) {
        // Another text was still waiting, so its summary is carried on: "Fees" followed by
        // "Privacy" becomes "Fees; Privacy". The join is cut to MAX_CHANGES characters, which
        // keeps the older part when both do not fit. The time and program version are those of the
        // new text.
        std::string joined = as_text(member(*before, "changes"));
        if (!h.changes.empty()) joined += (joined.empty() ? "" : "; ") + h.changes;
        changes = cut(joined, MAX_CHANGES);
    }
    doc["pending"] = json{{"version", ident.version},     {"sha256", ident.sha256}, {"changes", changes},
                          {"change_type", h.change_type}, {"since", since},         {"app_version", version_of_app}};
    // The text first, the record second: a reader in between finds a text that does not match the record's
    // pending entry, which pending_text refuses.
    atomic_write_text(data_dir / PENDING_TEXT, normalise(text), 0644, true);
    detail::_write(data_dir, doc);
    return doc;
}

std::optional<json> pending(const std::optional<Record>& accepted) {
    if (!accepted) return std::nullopt;
    const json& p = member(*accepted, "pending");
    // An entry for the text already accepted is treated as nothing pending. With a null accepted
    // digest the two differ, so a first text still counts as pending.
    if (p.is_object() && member(p, "sha256") != member(*accepted, "sha256")) return p;
    return std::nullopt;
}

std::optional<std::string> pending_text(const fs::path& data_dir, const json& p) {
    auto bytes = file_read::read_regular(data_dir / PENDING_TEXT, MAX_TEXT);
    if (!bytes) return std::nullopt;
    const std::string canonical = normalise(tf::decode_utf8_replace(*bytes));
    const json& want = member(p, "sha256");
    // The file and the record are written separately, so the text counts only when its digest
    // matches the entry. A file from an interrupted or later mark_pending gives none instead of
    // the wrong wording.
    if (!want.is_string() || sha256_hex(canonical) != want.get_ref<const std::string&>()) return std::nullopt;
    return canonical;
}

// Calling record would drop the pending entry and delete its text, so an upgrade that brings the
// very text still waiting must not do it. Actions other than "upgrade" are recorded without
// looking at the data folder, and so is an upgrade whose digest differs from the pending one.
bool installer_should_record(const fs::path& data_dir, const Identity& ident, std::string_view action) {
    if (action != "upgrade") return true;
    const auto p = pending(read_accepted(data_dir));
    return !(p && member(*p, "sha256") == json(ident.sha256));
}

}  // namespace orvane::install::eula
