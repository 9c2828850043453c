#pragma once
// The data-sharing consent record: one switch per kind of data, with history, kept in consent.json of the
// telemetry folder. Shared with the service program, which reads and changes it through the same functions.
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/file_replace.hpp"

namespace orvane::telemetry {

inline constexpr int CONSENT_VERSION = 3;
inline constexpr int FORMAT = 1;
inline constexpr std::size_t HISTORY_MAX = 20;
inline constexpr unsigned FILE_MODE = 0644;

// The kinds, in the order every walk over them follows.
inline constexpr std::array<std::string_view, 4> KINDS = {"crash", "usage", "clock", "photo"};

// Who may set a switch.
inline constexpr std::array<std::string_view, 3> BY_VALUES = {"installer-wizard", "installer-headless", "settings"};

// For each kind, the lowest consent version under which a switch that is on may be collected.
inline constexpr std::array<std::pair<std::string_view, int>, 4> KIND_VERSION = {
    {{"crash", 2}, {"usage", 2}, {"clock", 1}, {"photo", 3}}};

// The kind's entry of KIND_VERSION; CONSENT_VERSION for a name outside KINDS.
int kind_version(std::string_view kind);

// Whether `kind` is one of KINDS.
bool is_kind(std::string_view kind);

// Whether `by` is one of BY_VALUES.
bool is_by_value(std::string_view by);

// The privacy page's address (not a catalogue text).
inline constexpr std::string_view INFO_URL = "https://www.orvane.com/legal/privacy.html#what-we-collect-when-and-why";

// Catalogue texts, looked up once on first use and fixed for the life of the process.
using TextMap = std::map<std::string, std::string, std::less<>>;
const std::string& heading();
const std::string& lead();
const std::string& link_text();
const TextMap& labels();  // kind -> short label
const TextMap& texts();   // kind -> explanation
const std::string& turned_off_note();
const std::string& photo_off_note();
const std::string& dev_build_note();
const std::string& paused_note();
const std::string& delete_note();

// One data-sharing switch. `required` is the consent version collecting needs; it is never stored.
struct Switch {
    bool on = false;
    int consent_version = CONSENT_VERSION;
    std::optional<std::string> changed;
    std::optional<std::string> by;
    int required = CONSENT_VERSION;

    bool paused() const noexcept { return on && consent_version < required; }
    bool collecting() const noexcept { return on && !paused(); }

    friend bool operator==(const Switch&, const Switch&) = default;
};

// The whole consent state: the switches by kind and the history, newest first.
class Consent {
public:
    using Switches = std::map<std::string, Switch, std::less<>>;
    using History = std::vector<nlohmann::json>;

    explicit Consent(Switches switches, History history = {});

    const Switches& switches() const noexcept { return switches_; }
    const History& history() const noexcept { return history_; }

    // The stored switch, or the kind's default switch when none is stored.
    Switch switch_(std::string_view kind) const;
    bool collecting(std::string_view kind) const { return switch_(kind).collecting(); }
    bool any_on() const;
    bool all_off() const { return !any_on(); }

    Consent with_switch(std::string_view kind, Switch s) const;
    Consent with_history(History history) const;

    friend bool operator==(const Consent&, const Consent&) = default;

private:
    Switches switches_;
    History history_;
};

// The record when nothing usable is stored.
const Consent& all_off();

// <data_dir>/telemetry/consent.json
std::filesystem::path path(const std::filesystem::path& data_dir);

// Today's date in UTC, YYYY-MM-DD.
std::string today_utc();

// The record of an already parsed document of any shape; never fails.
Consent parse(const nlohmann::json& doc);

// The stored record of a data folder; ALL_OFF when missing or unreadable. Takes no lock.
Consent read(const std::filesystem::path& data_dir);

namespace detail {
// `v` when it is a non-negative integer (not a boolean, not written as a real), else `fallback`.
int _int(const nlohmann::json& v, int fallback);
// An ISO 8601 calendar or week date of 7, 8 or 10 characters, as YYYY-MM-DD; none otherwise.
std::optional<std::string> _day(const nlohmann::json& v);
// The file document of a record.
nlohmann::json _to_doc(const Consent& c);
}  // namespace detail

// A requested choice: a boolean, or any other JSON value (refused for a known kind).
using Changes = std::map<std::string, nlohmann::json, std::less<>>;

// The new record and the kinds that changed, in KINDS order.
using Applied = std::pair<Consent, std::vector<std::string>>;

// Applies requested choices to `current`; computes only. Throws ValueError for a bad `by` or a
// non-boolean choice (fixed English messages).
Applied apply(const Consent& current, const Changes& changes, std::string_view by,
              std::optional<std::string> day = std::nullopt, int version = CONSENT_VERSION);

// Reads, applies and stores the record of a data folder under the telemetry folder lock.
// `owner`, when set, owns a newly written file from before it appears under its name.
Applied write(const std::filesystem::path& data_dir, const Changes& changes, std::string_view by,
              std::optional<std::string> day = std::nullopt, std::optional<Owner> owner = std::nullopt);

// One summary line of a choice; none counts as off. Throws KeyError for an unknown kind.
std::string summary_line(std::string_view kind, std::optional<bool> on);

}  // namespace orvane::telemetry
