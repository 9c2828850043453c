#pragma once
// The installer's answers: one immutable record that drives every run, whatever its action. The command
// line, the answers file and the setup wizard fill it; every later stage reads it or makes changed copies.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvane/platform/platform.hpp"
#include <vector>

#include "orvane/errors.hpp"
#include "orvane/install/installer_main/parser.hpp"
#include "orvane/paths.hpp"
#include "orvane/toml_tree.hpp"

namespace orvane::install {

using orvane::AnswersError;

// The valid actions, in the order the command line offers them and the messages list them.
inline constexpr std::array<std::string_view, 4> ACTIONS = {"install", "upgrade", "repair", "uninstall"};

// Display name used in the Windows and macOS default folder names.
inline constexpr std::string_view APP_NAME = "Orvane";

// Account names (lower case) that are never a person.
inline constexpr std::array<std::string_view, 9> NOT_PEOPLE = {"root",           "nobody",          "system",
                                                               "localsystem",    "localservice",    "local service",
                                                               "networkservice", "network service", "orvane"};

// Every field of the record, in declaration order.
inline constexpr std::array<std::string_view, 20> ALL_FIELDS = {"action",
                                                                "accept_licence",
                                                                "install_dir",
                                                                "data_dir",
                                                                "tray",
                                                                "install_chrony",
                                                                "disable_timesyncd",
                                                                "w32time",
                                                                "remove_data",
                                                                "port",
                                                                "lan",
                                                                "user",
                                                                "start",
                                                                "keep_on_failure",
                                                                "payload",
                                                                "crash_reports",
                                                                "usage_statistics",
                                                                "clock_data",
                                                                "gear_photos",
                                                                "consent_by"};

// The fields the command line and the answers file may set: all but consent_by, the last.
static_assert(ALL_FIELDS.back() == "consent_by");
inline constexpr std::array<std::string_view, ALL_FIELDS.size() - 1> FIELDS = [] {
    std::array<std::string_view, ALL_FIELDS.size() - 1> fields{};
    std::copy_n(ALL_FIELDS.begin(), fields.size(), fields.begin());
    return fields;
}();

// Fields whose values are paths.
inline constexpr std::array<std::string_view, 3> PATHS = {"install_dir", "data_dir", "payload"};

// Fields whose values are booleans (plain or optional).
inline constexpr std::array<std::string_view, 13> BOOLS = {
    "accept_licence",   "tray",       "install_chrony", "disable_timesyncd", "w32time",
    "remove_data",      "lan",        "start",          "keep_on_failure",   "crash_reports",
    "usage_statistics", "clock_data", "gear_photos"};

// The data-sharing fields with their consent kinds, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> CONSENT_FIELDS = {{
    {"crash_reports", "crash"},
    {"usage_statistics", "usage"},
    {"clock_data", "clock"},
    {"gear_photos", "photo"},
}};

// Set membership tests over the tables above.
bool is_field(std::string_view name) noexcept;       // in FIELDS
bool is_path_field(std::string_view name) noexcept;  // in PATHS
bool is_bool_field(std::string_view name) noexcept;  // in BOOLS

// The plain data of a record, with every default. Build an `Answers` from it with designated
// initialisers: Answers({.action = "uninstall", .remove_data = true}).
struct AnswersFields {
    std::string action = "install";
    bool accept_licence = false;
    std::optional<std::filesystem::path> install_dir = std::nullopt;
    std::optional<std::filesystem::path> data_dir = std::nullopt;
    std::optional<bool> tray = std::nullopt;
    bool install_chrony = false;
    bool disable_timesyncd = false;
    bool w32time = true;
    bool remove_data = false;
    std::int64_t port = paths::DEFAULT_SERVER_PORT;
    bool lan = false;
    std::optional<std::string> user = std::nullopt;
    bool start = true;
    bool keep_on_failure = false;
    std::optional<std::filesystem::path> payload = std::nullopt;
    std::optional<bool> crash_reports = std::nullopt;
    std::optional<bool> usage_statistics = std::nullopt;
    std::optional<bool> clock_data = std::nullopt;
    std::optional<bool> gear_photos = std::nullopt;
    std::string consent_by = "installer-headless";

    friend bool operator==(const AnswersFields&, const AnswersFields&) = default;
};

// The immutable record of every installer answer. Never changed in place: `with_…` gives a changed copy.
class Answers {
public:
    Answers() = default;
    explicit Answers(AnswersFields fields) : f_(std::move(fields)) {}

    const AnswersFields& fields() const noexcept { return f_; }

    const std::string& action() const noexcept { return f_.action; }
    bool accept_licence() const noexcept { return f_.accept_licence; }
    const std::optional<std::filesystem::path>& install_dir() const noexcept { return f_.install_dir; }
    const std::optional<std::filesystem::path>& data_dir() const noexcept { return f_.data_dir; }
    std::optional<bool> tray() const noexcept { return f_.tray; }
    bool install_chrony() const noexcept { return f_.install_chrony; }
    bool disable_timesyncd() const noexcept { return f_.disable_timesyncd; }
    bool w32time() const noexcept { return f_.w32time; }
    bool remove_data() const noexcept { return f_.remove_data; }
    std::int64_t port() const noexcept { return f_.port; }
    bool lan() const noexcept { return f_.lan; }
    const std::optional<std::string>& user() const noexcept { return f_.user; }
    bool start() const noexcept { return f_.start; }
    bool keep_on_failure() const noexcept { return f_.keep_on_failure; }
    const std::optional<std::filesystem::path>& payload() const noexcept { return f_.payload; }
    std::optional<bool> crash_reports() const noexcept { return f_.crash_reports; }
    std::optional<bool> usage_statistics() const noexcept { return f_.usage_statistics; }
    std::optional<bool> clock_data() const noexcept { return f_.clock_data; }
    std::optional<bool> gear_photos() const noexcept { return f_.gear_photos; }
    const std::string& consent_by() const noexcept { return f_.consent_by; }

    // The data-sharing switch of a field named in CONSENT_FIELDS; throws KeyError for any other name.
    std::optional<bool> consent_field(std::string_view field) const;

    Answers with_action(std::string v) const { return with(&AnswersFields::action, std::move(v)); }
    Answers with_accept_licence(bool v) const { return with(&AnswersFields::accept_licence, v); }
    Answers with_install_dir(std::optional<std::filesystem::path> v) const {
        return with(&AnswersFields::install_dir, std::move(v));
    }
    Answers with_data_dir(std::optional<std::filesystem::path> v) const {
        return with(&AnswersFields::data_dir, std::move(v));
    }
    Answers with_tray(std::optional<bool> v) const { return with(&AnswersFields::tray, v); }
    Answers with_install_chrony(bool v) const { return with(&AnswersFields::install_chrony, v); }
    Answers with_disable_timesyncd(bool v) const { return with(&AnswersFields::disable_timesyncd, v); }
    Answers with_w32time(bool v) const { return with(&AnswersFields::w32time, v); }
    Answers with_remove_data(bool v) const { return with(&AnswersFields::remove_data, v); }
    Answers with_port(std::int64_t v) const { return with(&AnswersFields::port, v); }
    Answers with_lan(bool v) const { return with(&AnswersFields::lan, v); }
    Answers with_user(std::optional<std::string> v) const { return with(&AnswersFields::user, std::move(v)); }
    Answers with_start(bool v) const { return with(&AnswersFields::start, v); }
    Answers with_keep_on_failure(bool v) const { return with(&AnswersFields::keep_on_failure, v); }
    Answers with_payload(std::optional<std::filesystem::path> v) const {
        return with(&AnswersFields::payload, std::move(v));
    }
    Answers with_crash_reports(std::optional<bool> v) const { return with(&AnswersFields::crash_reports, v); }
    Answers with_usage_statistics(std::optional<bool> v) const { return with(&AnswersFields::usage_statistics, v); }
    Answers with_clock_data(std::optional<bool> v) const { return with(&AnswersFields::clock_data, v); }
    Answers with_gear_photos(std::optional<bool> v) const { return with(&AnswersFields::gear_photos, v); }
    Answers with_consent_by(std::string v) const { return with(&AnswersFields::consent_by, std::move(v)); }
    // Sets a data-sharing switch by its field name (see CONSENT_FIELDS); throws KeyError for any other name.
    Answers with_consent_field(std::string_view field, std::optional<bool> v) const;

    // Changed copy with several fields at once: a.with([](AnswersFields& f) { f.tray = true; f.port = 80; })
    template <typename Edit>
    Answers with(Edit&& edit) const {
        AnswersFields f = f_;
        std::forward<Edit>(edit)(f);
        return Answers(std::move(f));
    }

    // The record itself when it is valid; throws AnswersError with the message of the first failed check.
    const Answers& validate() const;

    friend bool operator==(const Answers&, const Answers&) = default;

private:
    template <typename M, typename V>
    Answers with(M AnswersFields::*member, V&& v) const {
        AnswersFields f = f_;
        f.*member = std::forward<V>(v);
        return Answers(std::move(f));
    }

    AnswersFields f_;
};

// Whether an account name can be a person: not empty, not ending in "$", not a system or service account.
bool is_person(const std::optional<std::string>& name);

// Reads an environment variable; none when it is not set. Empty means the process environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Default program and data folders of a platform ("win32", "darwin", anything else Linux, the empty name
// included; absent means the running system). The Windows ones read ProgramFiles / ProgramData at every
// call.
std::filesystem::path default_install_dir(platform::Platform platform = {}, const EnvLookup& env = {});
std::filesystem::path default_data_dir(platform::Platform platform = {}, const EnvLookup& env = {});

namespace detail {
// A Windows drive-letter absolute path (C:\x or C:/x), whatever system runs us.
bool _looks_absolute(std::string_view text) noexcept;
// Lexically, under the running system's rules: `child` equals `parent` or lies below it. Nothing is made
// absolute and no link or ".." is resolved; repeated separators and "." parts do not count.
bool _same_or_inside(const std::filesystem::path& child, const std::filesystem::path& parent);
// The same once both paths are made absolute and their existing parts resolved (links, ".."), as a
// realpath that tolerates a missing tail would.
bool resolved_same_or_inside(const std::filesystem::path& child, const std::filesystem::path& parent);
}  // namespace detail

// ---- Command line and answers file ------------------------------------------------------------------

// Adds the sixteen answer options and the data-sharing group to a parser, every help text looked up now.
void add_arguments(ArgumentParser& parser);

// `base` (default: a default record) with every answer option that was given applied.
Answers from_namespace(const ParsedOptions& options, const std::optional<Answers>& base = std::nullopt);

// Reads a whole file; operating-system failures throw std::system_error (a filesystem_error).
using ReadBytes = std::function<std::string(const std::filesystem::path&)>;
// The largest answers file that is read.
inline constexpr std::size_t ANSWERS_FILE_LIMIT = 1024 * 1024;
std::string read_file_bytes(const std::filesystem::path& path);

// `base` (default: a default record) with the keys of a TOML answers file applied. A file that cannot be
// read and one that is not TOML are refused with messages of their own. `read` defaults to read_file_bytes.
Answers load_toml(const std::filesystem::path& path, const std::optional<Answers>& base = std::nullopt,
                  const ReadBytes& read = {});

// `base` (default: a default record) with a mapping of field names to values applied: unknown names are
// refused first, all of them at once; then the first value of the wrong kind, in the mapping's order.
Answers from_mapping(const TomlTable& data, const std::optional<Answers>& base = std::nullopt);

// The printed form of a refused value: texts quoted, integers in decimal, True/False, others in their
// debug form.
std::string printed(const TomlValue& value);

}  // namespace orvane::install
