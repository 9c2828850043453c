/*
 * Builds the texts of a systemd path unit and of the oneshot service it starts, and composes and
 * checks the small JSON request behind them. The path unit watches a folder under the install
 * folder; the service runs the program with the update subcommand. Both unit texts pass their
 * paths through one escaping step, which throws for a path a unit cannot carry. Composing a
 * request checks little, so the rules on keys, version and sender are enforced in parsing, whose
 * order of tests decides the message of a refusal. Only text goes in and out; files are left to
 * the caller.
 */
#include "orvane/install/routine/linux/update_units.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "orvane/errors.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::update_helper {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> HOME_DIRS = {"/home", "/root", "/run/user"};
constexpr std::string_view HEADER = "# Written by the Orvane installer; run the installer's repair to rewrite it.\n";

// Gives a path as unit text, or throws. A line break would end the setting and let the rest of the
// path be read as another one, so control characters are refused. "/opt/50%/app" comes out as
// "/opt/50%%/app", which systemd reads back as one sign.
std::string unit_value(const fs::path& p) {
    std::string s = p.string();
    std::string out;
    // Unsigned, because with a signed char the bytes of a non-ASCII UTF-8 name would be negative,
    // compare below 0x20 and be refused as control characters.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f)
            throw ValueError("the path holds a control character and cannot be written into a unit file: " + s);
        out += static_cast<char>(c);
        if (c == '%') out += '%';  // "%" starts a unit specifier
    }
    return out;
}

bool in_home_area(const std::string& path) {
    for (auto root : HOME_DIRS) {
        if (path == root) return true;
        // The character after the root must be a slash: "/home/ann" is inside, "/homework" is not.
        if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
            return true;
    }
    return false;
}

}  // namespace

std::string unit_text(const fs::path& app_exe, const std::optional<fs::path>& data_dir) {
    std::string exe = unit_value(app_exe);
    // A double quote or backslash would end or escape the quoted word of ExecStart.
    if (exe.find_first_of("\"\\") != std::string::npos)
        throw ValueError("the program path holds a quote or a backslash and cannot be written into a unit file: " +
                         app_exe.string());
    fs::path install = app_exe.parent_path().parent_path();
    // One of the two folders in a home area is enough to leave ProtectHome out below, as a
    // read-only home would stop the update from writing there.
    bool home = in_home_area(install.string()) || (data_dir && in_home_area(data_dir->string()));
    std::string out(HEADER);
    out += "[Unit]\n";
    out += "Description=Orvane update (installs a downloaded, verified update)\n";
    // systemd starts the service again for as long as the watched folder is not empty, so a
    // request that stays behind would loop; the limit stops it after 10 starts within 300 seconds.
    out += "StartLimitIntervalSec=" + std::to_string(START_LIMIT_INTERVAL_S) + "\n";
    out += "StartLimitBurst=" + std::to_string(START_LIMIT_BURST) + "\n";
    out += "\n";
    out += "[Service]\n";
    out += "Type=oneshot\n";
    out += "ExecStart=\"" + exe + "\" " + std::string(SUBCOMMAND) + "\n";
    // A oneshot service counts as starting for its whole run, so a start timeout would kill a long
    // update midway.
    out += "TimeoutStartSec=infinity\n";
    out += "UMask=0077\n";
    out += "PrivateTmp=yes\n";
    out += "NoNewPrivileges=yes\n";
    if (!home) out += "ProtectHome=read-only\n";
    return out;
}

std::string path_unit_text(const fs::path& install) {
    std::string watched = unit_value(install / std::string(REQUEST_DIR) / std::string(REQUEST_NEW));
    std::string out(HEADER);
    out += "[Unit]\n";
    out += "Description=Orvane update request (starts " + std::string(UNIT) + " when the service asks)\n";
    out += "\n";
    out += "[Path]\n";
    out += "DirectoryNotEmpty=" + watched + "\n";
    out += "Unit=" + std::string(UNIT) + "\n";
    out += "\n";
    out += "[Install]\n";
    out += "WantedBy=multi-user.target\n";
    return out;
}

// ---- the request file ----

namespace {

// Tighter than the pattern in valid_version, whose parts at full length add up to 166 characters
// (20 for the numbers, 105 pre-release, 41 build).
constexpr std::size_t MAX_VERSION_CHARS = 64;

// A JSON string as the request carries it: pure ASCII, non-ASCII as \u escapes of UTF-16 code units.
std::string json_ascii(std::string_view text) {
    std::string out = nlohmann::json(text_forms::decode_utf8_replace(text))
                          .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // The library leaves DEL as it stands; the request is printable ASCII throughout.
    std::string fixed;
    for (char c : out) {
        if (c == '\x7f')
            fixed += "\\u007f";
        else
            fixed += c;
    }
    return fixed;
}

// What parse_request needs of a document: its top-level kind and, for an object, each member's kind with
// the last value given for a key. Integers of any size stay integers (the DOM would turn a long one into a
// real number).
class RequestReader : public nlohmann::json_sax<nlohmann::json> {
public:
    enum class Kind { none, null, boolean, integer, real, string, container };
    struct Member {
        Kind kind = Kind::none;
        std::string text;
    };

    Kind top = Kind::none;
    bool top_object = false;
    std::map<std::string, Member> members;
    std::string error;

    bool null() override { return scalar(Kind::null, {}); }
    bool boolean(bool) override { return scalar(Kind::boolean, {}); }
    bool number_integer(number_integer_t) override { return scalar(Kind::integer, {}); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::integer, {}); }
    bool number_float(number_float_t, const string_t& raw) override {
        // Too long for the library's integers, yet written as an integer.
        const bool integral = raw.find_first_of(".eE") == std::string::npos;
        // 99999999999999999999 has no point or exponent and counts as an integer, while 1.0 and
        // 1e3 count as real. Only the kind is kept, not the value.
        return scalar(integral ? Kind::integer : Kind::real, {});
    }
    bool string(string_t& val) override { return scalar(Kind::string, val); }
    bool binary(binary_t&) override { return scalar(Kind::container, {}); }
    bool start_object(std::size_t) override { return open(Kind::container, true); }
    bool start_array(std::size_t) override { return open(Kind::container, false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& val) override {
        if (depth_ == 1) key_ = val;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        return false;
    }

private:
    int depth_ = 0;
    std::string key_;

    // Records a value by where it stands: the document itself at depth 0, a member at depth 1 of a
    // top-level object. Array elements and deeper values are dropped, and a repeated key
    // overwrites the earlier entry.
    void place(Kind kind, std::string text) {
        if (depth_ == 0)
            top = kind;
        else if (depth_ == 1 && top_object)
            members[key_] = Member{kind, std::move(text)};
    }
    bool scalar(Kind kind, std::string text) {
        place(kind, std::move(text));
        return true;
    }
    bool open(Kind kind, bool object) {
        // Placed before the depth goes up, so that a container is recorded at its parent's level:
        // in {"at": [1]} the array becomes the member "at", and the 1 at depth 2 is dropped.
        place(kind, {});
        if (depth_ == 0) top_object = object;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
};

}  // namespace

bool valid_version(std::string_view version) {
    // Static, so the pattern is compiled once. It takes "1.20.3-rc.1+build", but not "1.2" (two
    // parts), "01.2.3" (leading zero) or "1234567.0.0" (seven digits).
    static const std::regex pattern(
        "(0|[1-9][0-9]{0,5})\\.(0|[1-9][0-9]{0,5})\\.(0|[1-9][0-9]{0,5})"
        "(?:-[0-9A-Za-z-]{1,20}(?:\\.[0-9A-Za-z-]{1,20}){0,4})?(?:\\+[0-9A-Za-z.-]{1,40})?",
        std::regex::ECMAScript);
    if (text_forms::to_u32(version).size() > MAX_VERSION_CHARS) return false;
    return std::regex_match(version.begin(), version.end(), pattern);
}

std::string request_text(std::string_view version, std::string_view by, double at) {
    if (std::isnan(at)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(at)) throw ValueError("cannot convert float infinity to integer");
    const double whole = std::trunc(at);
    // An integral double prints exactly; the largest needs 309 digits.
    char digits[400];
    // Truncation turns -0.5 into negative zero, which would print as "-0", hence the plain 0.0;
    // 1700000000.9 prints as 1700000000.
    std::snprintf(digits, sizeof digits, "%.0f", whole == 0 ? 0.0 : whole);
    const std::string seconds = digits;
    return "{\"format\": " + json_ascii(REQUEST_FORMAT) + ", \"version\": " + json_ascii(version) +
           ", \"by\": " + json_ascii(by) + ", \"at\": " + seconds + "}";
}

std::pair<std::string, std::string> parse_request(std::string_view raw) {
    if (raw.size() > MAX_REQUEST) throw ValueError("too large");
    const std::string text = text_forms::decode_utf8(raw);
    // The reader would skip a byte-order mark; a request never starts with one.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        throw ParseError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    // The reader takes a NUL byte for the end of its input: whatever followed would go unread.
    if (const auto nul = text.find('\0'); nul != std::string::npos)
        throw ParseError("a NUL byte at char " + std::to_string(nul));
    RequestReader doc;
    // The last argument makes the reader strict: text after the end of the document is an error.
    if (!nlohmann::json::sax_parse(text, &doc, nlohmann::json::input_format_t::json, true))
        throw ParseError(doc.error.empty() ? std::string("malformed JSON") : doc.error);

    using Kind = RequestReader::Kind;
    static const std::array<std::string_view, 4> keys = {"at", "by", "format", "version"};
    // Exactly these four keys: the count rules out extra ones, the loop missing ones. A repeated
    // key has already collapsed into one member and passes with its last value. The at() calls
    // below rely on this test.
    bool keys_ok = doc.top_object && doc.members.size() == keys.size();
    for (auto k : keys) keys_ok = keys_ok && doc.members.count(std::string(k)) == 1;
    if (!keys_ok) throw ValueError("unexpected keys");

    const auto& format = doc.members.at("format");
    if (format.kind != Kind::string || format.text != REQUEST_FORMAT) throw ValueError("wrong format");
    const auto& version = doc.members.at("version");
    const auto& by = doc.members.at("by");
    const auto& at = doc.members.at("at");
    if (version.kind != Kind::string || !valid_version(version.text)) throw ValueError("bad version");
    bool by_ok = false;
    for (auto allowed : REQUEST_BY) by_ok = by_ok || (by.kind == Kind::string && by.text == allowed);
    if (!by_ok) throw ValueError("bad 'by'");
    // Only the kind matters, as the time is not returned: 1700000000 passes, 1.7e9 does not.
    if (at.kind != Kind::integer) throw ValueError("bad 'at'");
    return {version.text, by.text};
}

}  // namespace orvane::install::routine::update_helper
