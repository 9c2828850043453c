/*
 * Gathers the installer's settings from a TOML file or the command line into one Answers record
 * and states the rules they must meet. Both sources end in from_mapping(): load_toml() parses a
 * file into a table, and from_namespace() builds the same kind of table from parsed options, so
 * names and types are checked in one place. An optional base record supplies the values a source
 * leaves out, which lets one source be laid over another. Ranges, paths and combinations of fields
 * are the business of validate(). Refusals are thrown as AnswersError with a text looked up by
 * message key.
 */
#include "orvane/install/answers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <system_error>

#include "orvane/file_read.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/telemetry/consent.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install {

namespace fs = std::filesystem;
namespace tf = orvane::text_forms;

namespace {

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view name) noexcept {
    return std::find(table.begin(), table.end(), name) != table.end();
}

// Turns a consent name into a pointer to its member, so that reading, changing and storing share
// one list of names. Any other name throws KeyError.
std::optional<bool> AnswersFields::*consent_member(std::string_view field) {
    if (field == "crash_reports") return &AnswersFields::crash_reports;
    if (field == "usage_statistics") return &AnswersFields::usage_statistics;
    if (field == "clock_data") return &AnswersFields::clock_data;
    if (field == "gear_photos") return &AnswersFields::gear_photos;
    throw KeyError(std::string(field));
}

// A control character (below U+0020, or U+007F) in a path would end up in generated unit files and
// scripts that run as root.
using platform::utf8_path;
using platform::utf8_text;

bool has_control_character(std::string_view text) noexcept {
    // unsigned char matters: as signed values the bytes of non-ASCII UTF-8 text would be negative
    // and count as below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Path parts without empty and "." parts; ".." stays as written.
std::vector<std::string> lexical_parts(const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p) {
        std::string s = utf8_text(part);
        // Iterating a path with a trailing slash yields an empty last part, so dropping it makes
        // "/opt/orvane/" equal to "/opt/orvane".
        if (s.empty() || s == ".") continue;
#ifdef _WIN32
        // Upper case on both sides makes the later comparison ignore case, as Windows paths do.
        s = platform::win_upper(s);
#endif
        parts.push_back(std::move(s));
    }
    return parts;
}

// Absolute, with every existing part resolved (links followed, ".." applied to the real folder); from the
// first missing part on the rest is applied lexically.
fs::path resolve_tolerant(const fs::path& p) {
    fs::path abs = p.is_absolute() ? p : fs::current_path() / p;
    // The parts still to be walked. A link puts the parts of its target at the front, so they are
    // resolved before the rest of the path.
    std::deque<std::string> todo;
    for (const auto& part : abs.relative_path()) todo.push_back(utf8_text(part));
    fs::path result = abs.root_path();
    bool missing = false;
    int links = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // The result holds no unresolved link up to the first missing part, so its parent is
            // the real parent folder. At the root, ".." stays at the root.
            if (result != result.root_path()) result = result.parent_path();
            continue;
        }
        fs::path next = result / utf8_path(part);
        if (!missing) {
            std::error_code ec;
            const fs::file_status st = fs::symlink_status(next, ec);
            // An error counts as missing too, so a folder that cannot be searched ends the disk
            // look-ups instead of failing the whole walk.
            if (ec || st.type() == fs::file_type::not_found) {
                missing = true;
            } else if (st.type() == fs::file_type::symlink) {
                // Stops a loop of links, which would otherwise refill the list for ever.
                if (++links > 40)
                    throw fs::filesystem_error("too many levels of symbolic links", next,
                                               std::make_error_code(std::errc::too_many_symbolic_link_levels));
                fs::path target = fs::read_symlink(next);
                std::vector<std::string> parts;
                for (const auto& tp : target.relative_path()) parts.push_back(utf8_text(tp));
                // `result` is still the folder holding the link, which is where a relative target
                // starts. For /a/link/x with link pointing to ../b, the list becomes "..", "b",
                // "x" and the walk ends at /b/x.
                todo.insert(todo.begin(), parts.begin(), parts.end());
                // An absolute target starts again from its own root.
                if (target.is_absolute()) result = target.root_path();
                continue;
            }
        }
        result = std::move(next);
    }
    return result;
}

// Compares whole parts, so /opt/orvane2 is not inside /opt/orvane, while equal paths count as
// inside. The size test must come first, since std::equal reads as many parts of the child as the
// parent has.
bool parts_inside(const std::vector<std::string>& child, const std::vector<std::string>& parent) {
    return parent.size() <= child.size() && std::equal(parent.begin(), parent.end(), child.begin());
}

std::optional<std::string> lookup_env(const EnvLookup& env, const std::string& name) {
    // A supplied lookup replaces the real environment entirely; there is no second try when it
    // finds nothing.
    if (env) return env(name);
    return platform::environment_variable(name);
}

// Never returns, so code after a failed check can rely on the condition it tested.
[[noreturn]] void refuse(std::string_view key, const text::Fields& fields = {}) { throw AnswersError(t(key, fields)); }

// Stores one checked value into its field.
void store(AnswersFields& f, std::string_view key, const TomlValue& v) {
    // The accessors below expect a value of the matching type, which from_mapping() has checked by
    // the time it calls. A new field needs its own branch here as well as its entry in the name
    // tables.
    if (is_bool_field(key)) {
        bool b = v.as_flag();
        if (key == "accept_licence")
            f.accept_licence = b;
        else if (key == "tray")
            f.tray = b;
        else if (key == "install_chrony")
            f.install_chrony = b;
        else if (key == "disable_timesyncd")
            f.disable_timesyncd = b;
        else if (key == "w32time")
            f.w32time = b;
        else if (key == "remove_data")
            f.remove_data = b;
        else if (key == "lan")
            f.lan = b;
        else if (key == "start")
            f.start = b;
        else if (key == "keep_on_failure")
            f.keep_on_failure = b;
        else
            f.*consent_member(key) = b;
        return;
    }
    if (key == "port") {
        f.port = v.as_integer();
        return;
    }
    const std::string& s = v.as_text();
    if (key == "action")
        f.action = s;
    else if (key == "user")
        f.user = s;
    else if (key == "install_dir")
        f.install_dir = utf8_path(s);
    else if (key == "data_dir")
        f.data_dir = utf8_path(s);
    else if (key == "payload")
        f.payload = utf8_path(s);
}

TomlValue to_toml(const OptionValue& v) {
    // Every alternative of OptionValue has to be convertible to a TomlValue, or this does not
    // compile.
    return std::visit([](const auto& x) { return TomlValue(x); }, v);
}

}  // namespace

bool is_field(std::string_view name) noexcept { return in(FIELDS, name); }
bool is_path_field(std::string_view name) noexcept { return in(PATHS, name); }
bool is_bool_field(std::string_view name) noexcept { return in(BOOLS, name); }

// ---- The record -----------------------------------------------------------------------------------

std::optional<bool> Answers::consent_field(std::string_view field) const { return f_.*consent_member(field); }

// Leaves this record as it is and returns the changed one. An empty `v` takes the answer back to
// "not given".
Answers Answers::with_consent_field(std::string_view field, std::optional<bool> v) const {
    return with(consent_member(field), v);
}

namespace {
// A text as a refusal quotes it: a planted megabyte shows as its first bytes.
std::string shown(std::string_view text) { return tf::cut_text(tf::quoted(text), TOML_QUOTE_LIMIT); }
}  // namespace

// Checks in a fixed order and throws at the first broken rule, so one refusal is reported at a
// time. Returning the record itself lets the call be chained.
const Answers& Answers::validate() const {
    const AnswersFields& f = f_;
    if (!in(ACTIONS, f.action)) {
        std::string actions;
        for (auto a : ACTIONS) actions += (actions.empty() ? "" : ", ") + std::string(a);
        refuse("installer.answers.bad_action", {{"actions", actions}, {"got", shown(f.action)}});
    }
    // Removing the program needs no licence; the other actions do.
    if (f.action != "uninstall" && !f.accept_licence) refuse("installer.answers.accept_licence");
    if (f.remove_data && f.action != "uninstall") refuse("installer.answers.remove_data_only_uninstall");

    // Pairs each path with the name a refusal shows, so that the loops below treat them alike. An
    // unset path is skipped.
    const std::pair<std::string_view, const std::optional<fs::path>*> paths[] = {
        {"install_dir", &f.install_dir}, {"data_dir", &f.data_dir}, {"payload", &f.payload}};
    for (const auto& [name, value] : paths)
        if (*value && has_control_character(utf8_text(value->value())))
            refuse("installer.answers.control_character",
                   {{"name", std::string(name)}, {"got", shown(utf8_text(value->value()))}});
    for (const auto& [name, value] : paths) {
        // The payload may be a relative path; the two folders may not.
        if (name == "payload" || !*value) continue;
        const fs::path& p = **value;
        // is_absolute() follows the rules of the running system. The second test also admits a
        // path that only looks absolute by its text, such as a drive path read on another system.
        if (!p.is_absolute() && !detail::_looks_absolute(utf8_text(p)))
            refuse("installer.answers.not_absolute", {{"name", std::string(name)}, {"got", shown(utf8_text(p))}});
    }
    // Either test is enough to refuse. The lexical one works on the paths as written; the resolved
    // one catches a data folder such as /srv/data that is really a link into the install folder.
    // The reverse, an install folder inside the data folder, is not refused here, and with one of
    // the two unset there is nothing to compare.
    if (f.install_dir && f.data_dir &&
        (detail::_same_or_inside(*f.data_dir, *f.install_dir) ||
         detail::resolved_same_or_inside(*f.data_dir, *f.install_dir)))
        refuse("installer.answers.data_inside_install");
    // Port 0 is refused along with negative numbers and those above 65535.
    if (f.port < 1 || f.port > 65535) refuse("installer.answers.bad_port", {{"got", tf::quoted(f.port)}});
    return *this;
}

// ---- Helpers --------------------------------------------------------------------------------------

bool is_person(const std::optional<std::string>& name) {
    if (!name) return false;
    std::string s = tf::strip(*name);
    // With one kind of separator left, a single search finds the last one, whichever way the name
    // was written.
    std::replace(s.begin(), s.end(), '/', '\\');
    if (auto cut = s.rfind('\\'); cut != std::string::npos) s = s.substr(cut + 1);
    s = tf::strip(s);
    // Nothing may be left after the separator, as in "EXAMPLE\". A trailing "$" marks a Windows
    // machine account.
    if (s.empty() || s.back() == '$') return false;
    return !in(NOT_PEOPLE, tf::lower(s));
}

fs::path default_install_dir(platform::Platform platform, const EnvLookup& env) {
    if (platform.is_windows()) {
        auto base = lookup_env(env, "ProgramFiles");
        // A variable that is set but empty counts as unset; otherwise the folder would come out as
        // a relative path.
        return utf8_path(base && !base->empty() ? *base : "C:\\Program Files") / APP_NAME;
    }
    if (platform.is_macos()) return "/usr/local/orvane";
    return "/opt/orvane";
}

fs::path default_data_dir(platform::Platform platform, const EnvLookup& env) {
    if (platform.is_windows()) {
        auto base = lookup_env(env, "ProgramData");
        // The same fallback as for the install folder.
        return utf8_path(base && !base->empty() ? *base : "C:\\ProgramData") / APP_NAME;
    }
    if (platform.is_macos()) return fs::path("/Library/Application Support") / APP_NAME;
    return "/var/lib/orvane";
}

bool detail::_looks_absolute(std::string_view text) noexcept { return platform::looks_drive_absolute(text); }

bool detail::_same_or_inside(const fs::path& child, const fs::path& parent) {
    return parts_inside(lexical_parts(child), lexical_parts(parent));
}

bool detail::resolved_same_or_inside(const fs::path& child, const fs::path& parent) {
    try {
        // Both sides are resolved, since a link may stand in either path.
        return parts_inside(lexical_parts(resolve_tolerant(child)), lexical_parts(resolve_tolerant(parent)));
    } catch (const fs::filesystem_error&) {
        return false;  // a link loop or an unreadable link: the lexical test alone decides
    }
}

std::string printed(const TomlValue& value) { return toml_short_form(value); }

// ---- Command line and answers file ----------------------------------------------------------------

void add_arguments(ArgumentParser& parser) {
    // Wraps the looked-up help text in the optional that the parser takes; `none` stands for an
    // option without help.
    auto h = [](std::string_view key) { return std::optional<std::string>(t(key)); };
    const std::optional<std::string> none;
    // The second argument of each option is the field it fills. It has to be spelled as in FIELDS,
    // because from_namespace() looks options up by those names.
    std::vector<std::string> actions(ACTIONS.begin(), ACTIONS.end());
    parser.add_choice("--action", "action", actions, none);
    parser.add_switch("--accept-licence", "accept_licence", true, h("installer.cli.help_accept_licence"));
    parser.add_text("--install-dir", "install_dir", none);
    parser.add_text("--data-dir", "data_dir", none);
    parser.add_switch("--tray", "tray", true, h("installer.cli.help_tray"));
    // Shares its field with --tray and stores the opposite value. With neither given, the value
    // from the base record can stand.
    parser.add_switch("--no-tray", "tray", false, h("installer.cli.help_no_tray"));
    parser.add_switch("--install-chrony", "install_chrony", true, h("installer.cli.help_install_chrony"));
    parser.add_switch("--disable-timesyncd", "disable_timesyncd", true, h("installer.cli.help_disable_timesyncd"));
    parser.add_switch("--no-w32time", "w32time", false, h("installer.cli.help_no_w32time"));
    parser.add_switch("--remove-data", "remove_data", true, h("installer.cli.help_remove_data"));
    parser.add_integer("--port", "port", none);
    parser.add_switch("--lan", "lan", true, none);
    parser.add_text("--user", "user", h("installer.cli.help_user"));
    // A "no" switch stores false under the positive name: --no-start sets "start" to false.
    parser.add_switch("--no-start", "start", false, none);
    parser.add_switch("--keep-on-failure", "keep_on_failure", true, h("installer.cli.help_keep_on_failure"));
    parser.add_text("--payload", "payload", h("installer.cli.help_payload"));

    namespace consent = orvane::telemetry;
    // The consent switches get a group of their own, so that its explanation and link appear
    // beside them.
    std::size_t group = parser.add_group(
        consent::heading(),
        t("installer.cli.sharing_description",
          {{"lead", consent::lead()}, {"link_text", consent::link_text()}, {"url", consent::INFO_URL}}));
    // A kind without an entry gives an empty text instead of an exception.
    auto entry = [](const consent::TextMap& map, std::string_view kind) {
        auto it = map.find(kind);
        return it == map.end() ? std::string() : it->second;
    };
    // Each field gets a pair of switches, for example crash_reports gives --crash-reports and
    // --no-crash-reports. An explicit no thereby differs from a question left unanswered.
    for (const auto& [field, kind] : CONSENT_FIELDS) {
        std::string word(field);
        std::replace(word.begin(), word.end(), '_', '-');
        std::string label = entry(consent::labels(), kind);
        parser.add_switch(
            "--" + word, std::string(field), true,
            t("installer.cli.help_sharing_on", {{"label", label}, {"text", entry(consent::texts(), kind)}}), group);
        parser.add_switch("--no-" + word, std::string(field), false,
                          t("installer.cli.help_sharing_off", {{"label", label}}), group);
    }
}

// Copies only the options that were given, so the others keep the value of the base record or the
// default.
Answers from_namespace(const ParsedOptions& options, const std::optional<Answers>& base) {
    TomlTable data;
    for (auto name : FIELDS)
        if (const OptionValue* v = options.get(name)) data.set(std::string(name), to_toml(*v));
    return from_mapping(data, base);
}

std::string read_file_bytes(const fs::path& path) {
    file_read::Failure failure;
    // The user's own file, so a link is followed; but a pipe, a device or a huge file is no answers file.
    std::optional<std::string> bytes = file_read::read_regular(path, ANSWERS_FILE_LIMIT, &failure, true);
    if (bytes) return std::move(*bytes);
    // A folder is not a regular file either, but EISDIR already has a clear system message, so it
    // goes on to the last throw.
    if (failure.not_regular && failure.err != EISDIR)
        throw OSError(failure.err, "it is not a regular file (a pipe, a device or a socket)");
    if (failure.too_large)
        throw OSError(failure.err, "it is larger than " + std::to_string(ANSWERS_FILE_LIMIT / (1024 * 1024)) + " MiB");
    // The remaining failures, such as a missing file or refused access, keep their system error
    // code, from which load_toml() takes its message.
    throw fs::filesystem_error("cannot read", path, std::error_code(failure.err, std::generic_category()));
}

Answers load_toml(const fs::path& path, const std::optional<Answers>& base, const ReadBytes& read) {
    std::string bytes;
    try {
        // A supplied reader takes the place of the file system and may throw either of the errors
        // caught below.
        bytes = read ? read(path) : read_file_bytes(path);
    } catch (const OSError& e) {
        refuse("installer.answers.cannot_read", {{"path", path}, {"error", std::string(e.what())}});
    } catch (const std::system_error& e) {
        // Uses the message of the code alone, because what() of a filesystem_error would repeat
        // the path the refusal already names.
        refuse("installer.answers.cannot_read", {{"path", path}, {"error", e.code().message()}});
    }
    TomlTable doc;
    try {
        doc = parse_toml(bytes);
    } catch (const ValueError& e) {  // not UTF-8, bad syntax, a duplicate key
        refuse("installer.answers.not_toml", {{"path", path}, {"error", std::string(e.what())}});
    }
    // Stands outside the try blocks, so a refusal from there reaches the caller unchanged and is
    // not reported as a TOML error.
    return from_mapping(doc, base);
}

Answers from_mapping(const TomlTable& data, const std::optional<Answers>& base) {
    // Unknown keys are collected before any value is looked at, so one refusal names them
    // together, and sorting makes its text independent of the table's order.
    std::vector<std::string> unknown;
    for (const auto& [key, value] : data)
        if (!is_field(key)) unknown.push_back(key);
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());
        std::string names;
        for (const auto& n : unknown) names += (names.empty() ? "" : ", ") + n;
        refuse("installer.answers.unknown", {{"names", tf::cut_text(names, TOML_QUOTE_LIMIT)}});
    }
    // Works on a copy of the base, so a refusal halfway through leaves the caller's record
    // untouched.
    AnswersFields f = base ? base->fields() : AnswersFields{};
    for (const auto& [key, value] : data) {
        if (is_bool_field(key)) {
            // No conversion is tried: a text "true" or the number 1 is refused for a yes/no field.
            if (!value.is_flag()) refuse("installer.answers.not_boolean", {{"key", key}, {"got", printed(value)}});
        } else if (key == "port") {
            if (!value.is_integer()) refuse("installer.answers.port_not_number", {{"got", printed(value)}});
        } else if (!value.is_text() || (value.as_text().empty() && key != "user")) {
            // An empty text is refused as well, except for "user", where it is a valid answer.
            refuse("installer.answers.not_text", {{"key", key}, {"got", printed(value)}});
        }
        store(f, key, value);
    }
    return Answers(std::move(f));
}

}  // namespace orvane::install
