/*
 * Loads the stored consent document into a record, applies requested choices to it and saves the
 * result. The write function drives this: under the folder lock it reads the file through parse,
 * passes the record to apply and stores the outcome through _to_doc if the file was missing or the
 * record differs. Parsing is lenient and falls back to defaults switch by switch, while apply
 * throws on a bad choice. Records behave as values, so a change yields a new record and leaves the
 * old one intact. The calendar helpers bring stored days into one form.
 */
#include "orvane/telemetry/consent.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/telemetry/files.hpp"
#include "orvane/text/text.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace orvane::telemetry {

int kind_version(std::string_view kind) {
    for (const auto& [k, v] : KIND_VERSION)
        if (k == kind) return v;
    // No entry of the table is above this version, so an unknown kind gets the strictest
    // requirement.
    return CONSENT_VERSION;
}

bool is_kind(std::string_view kind) { return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end(); }

bool is_by_value(std::string_view by) { return std::find(BY_VALUES.begin(), BY_VALUES.end(), by) != BY_VALUES.end(); }

namespace {

// The catalogue key is the prefix plus the kind: "installer.sharing.label_" and "crash" give
// "installer.sharing.label_crash". A kind added to KINDS therefore needs a text under each prefix
// used below.
TextMap kind_texts(std::string_view prefix) {
    TextMap m;
    for (auto kind : KINDS) m.emplace(std::string(kind), t(std::string(prefix) + std::string(kind)));
    return m;
}

}  // namespace

// The static sits inside the function, so the lookup waits for the first call instead of running
// at program start, when the catalogue might not be ready.
#define ORVANE_CONSENT_TEXT(NAME, KEY)          \
    const std::string& NAME() {                 \
        static const std::string text = t(KEY); \
        return text;                            \
    }

ORVANE_CONSENT_TEXT(heading, "installer.sharing.heading")
ORVANE_CONSENT_TEXT(lead, "installer.sharing.lead")
ORVANE_CONSENT_TEXT(link_text, "installer.sharing.link_text")
ORVANE_CONSENT_TEXT(turned_off_note, "installer.sharing.note_turned_off")
ORVANE_CONSENT_TEXT(photo_off_note, "installer.sharing.note_photo_off")
ORVANE_CONSENT_TEXT(dev_build_note, "installer.sharing.note_dev_build")
ORVANE_CONSENT_TEXT(paused_note, "installer.sharing.note_paused")
ORVANE_CONSENT_TEXT(delete_note, "installer.sharing.note_delete")
#undef ORVANE_CONSENT_TEXT

const TextMap& labels() {
    static const TextMap m = kind_texts("installer.sharing.label_");
    return m;
}

const TextMap& texts() {
    static const TextMap m = kind_texts("installer.sharing.text_");
    return m;
}

// ---- Records ------------------------------------------------------------------------------------

namespace {

// The required version comes from the table and not from the document, so it has to be filled in
// wherever a Switch is built. Left at its initialiser, "clock" would need version 3 instead of 1.
Switch default_switch(std::string_view kind) {
    Switch s;
    s.required = kind_version(kind);
    return s;
}

Consent::Switches default_switches() {
    Consent::Switches m;
    for (auto kind : KINDS) m.emplace(std::string(kind), default_switch(kind));
    return m;
}

}  // namespace

// Takes the map as it is, without adding missing kinds. Equality compares the maps themselves, so
// a record that lacks a kind differs from one that holds that kind's default.
Consent::Consent(Switches switches, History history) : switches_(std::move(switches)), history_(std::move(history)) {}

Switch Consent::switch_(std::string_view kind) const {
    auto it = switches_.find(kind);
    if (it != switches_.end()) return it->second;
    return default_switch(kind);
}

bool Consent::any_on() const {
    // Paused switches count as on here, and entries stored under a name outside KINDS are ignored.
    return std::any_of(KINDS.begin(), KINDS.end(), [this](std::string_view k) { return switch_(k).on; });
}

Consent Consent::with_switch(std::string_view kind, Switch s) const {
    Switches m = switches_;
    // Replaces an existing entry; emplace would keep the old switch.
    m.insert_or_assign(std::string(kind), std::move(s));
    return Consent(std::move(m), history_);
}

Consent Consent::with_history(History history) const { return Consent(switches_, std::move(history)); }

const Consent& all_off() {
    // Holds an explicit entry for each kind, as parse does, so a document with an empty "switches"
    // object and no history compares equal to it.
    static const Consent all_off(default_switches());
    return all_off;
}

fs::path path(const fs::path& data_dir) { return telemetry_dir(data_dir) / CONSENT_FILE; }

std::string today_utc() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#if defined(_WIN32)
    ::gmtime_s(&tm, &now);
#else
    ::gmtime_r(&now, &tm);
#endif
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

int detail::_int(const json& v, int fallback) {
    // Must come first: is_number_integer is also true for unsigned values, and a huge one read as
    // signed could turn negative and end in the fallback. Values too large for int are capped, so
    // 3000000000 gives 2147483647.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                               : static_cast<int>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return fallback;
        return i > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(i);
    }
    return fallback;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long days_from_civil(long y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last. 1970-01-01 becomes month 1 of
    // year 1969: era 4, year of era 369, day of year 306, day of era 135080. 4 * 146097 + 135080 -
    // 719468 is 0.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

void civil_from_days(long z, long& y, unsigned& m, unsigned& d) {
    z += 719468;
    // The inverse of days_from_civil. The shift for negative values makes the division round down,
    // so the day of era stays within 0 to 146096.
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned month_days(long y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is used as an index and must be 1 to 12; callers check it first.
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// ISO weekday 1 (Monday) .. 7 of a day number.
unsigned iso_weekday(long days) { return static_cast<unsigned>(((days % 7) + 7 + 3) % 7) + 1; }

// An ISO year has 53 weeks when it starts on a Thursday, or on a Wednesday in a leap year. 2020
// was a leap year that began on a Wednesday, so 2020-W53 exists.
bool has_week_53(long y) {
    const unsigned jan1 = iso_weekday(days_from_civil(y, 1, 1));
    return jan1 == 4 || (leap(y) && jan1 == 3);
}

// Reads exactly n digits and accepts no sign or space. After a failure out may hold a partial
// number, so it counts only when the result is true.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

std::optional<std::string> format_day(long y, unsigned m, unsigned d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04ld-%02u-%02u", y, m, d);
    return std::string(buf);
}

std::optional<std::string> iso_day(std::string_view s) {
    // The accepted forms have these lengths: 2024W05 has 7, 20240131, 2024-W05 and 2024W051 have
    // 8, 2024-01-31 and 2024-W05-3 have 10. The parsing below rejects other texts of the same
    // length, such as 2024-01.
    if (s.size() != 7 && s.size() != 8 && s.size() != 10) return std::nullopt;
    unsigned year = 0;
    if (!digits(s, 0, 4, year) || year < 1) return std::nullopt;
    std::size_t pos = 4;
    // A hyphen after the year obliges the later parts to be hyphenated too.
    const bool sep = s.size() > pos && s[pos] == '-';
    if (sep) ++pos;
    if (pos < s.size() && s[pos] == 'W') {
        ++pos;
        // A week without a weekday stands for its Monday.
        unsigned week = 0, weekday = 1;
        if (!digits(s, pos, 2, week)) return std::nullopt;
        pos += 2;
        if (pos < s.size()) {
            if (sep) {
                if (s[pos] != '-') return std::nullopt;
                ++pos;
            }
            if (!digits(s, pos, 1, weekday)) return std::nullopt;
            ++pos;
        }
        if (pos != s.size()) return std::nullopt;
        if (week < 1 || week > 53 || (week == 53 && !has_week_53(year)) || weekday < 1 || weekday > 7)
            return std::nullopt;
        // January 4 always lies in ISO week 1, so stepping back to its Monday gives the start of
        // the week count. For 2024-W05-3 that Monday is January 1; adding 28 and 2 days gives
        // 2024-01-31.
        const long jan4 = days_from_civil(year, 1, 4);
        const long week1_monday = jan4 - (iso_weekday(jan4) - 1);
        long y;
        unsigned m, d;
        civil_from_days(week1_monday + (week - 1) * 7 + (weekday - 1), y, m, d);
        // A week date can fall in a neighbouring year: 2020-W01-1 is 2019-12-30. 9999-W52-7 lands
        // in the year 10000 and is refused, since the output has four year digits.
        if (y < 1 || y > 9999) return std::nullopt;
        return format_day(y, m, d);
    }
    unsigned month = 0, day = 0;
    if (!digits(s, pos, 2, month)) return std::nullopt;
    pos += 2;
    if (sep) {
        if (pos >= s.size() || s[pos] != '-') return std::nullopt;
        ++pos;
    }
    if (!digits(s, pos, 2, day)) return std::nullopt;
    pos += 2;
    if (pos != s.size()) return std::nullopt;
    // The month is tested before month_days is called, which keeps its table index in range.
    if (month < 1 || month > 12 || day < 1 || day > month_days(year, month)) return std::nullopt;
    return format_day(year, month, day);
}

}  // namespace

std::optional<std::string> detail::_day(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return iso_day(v.get_ref<const std::string&>());
}

Consent parse(const json& doc) {
    if (!doc.is_object()) return all_off();
    auto sw = doc.find("switches");
    // Without a switches object the whole record is the default, and any history in the document
    // is dropped with it.
    if (sw == doc.end() || !sw->is_object()) return all_off();
    Consent::Switches switches;
    // Walks the known kinds, not the document, so entries for other names are left out and
    // disappear at the next save.
    for (auto kind : KINDS) {
        const std::string name(kind);
        Switch s = default_switch(kind);
        auto it = sw->find(name);
        if (it != sw->end() && it->is_object()) {
            auto on = it->find("on");
            // Without a boolean "on" the entry's other fields are ignored and the default switch
            // stays.
            if (on != it->end() && on->is_boolean()) {
                s.on = on->get<bool>();
                auto cv = it->find("consent_version");
                // Zero is below every required version, so a switch that is on with a missing or
                // unusable version comes out paused, not collecting.
                s.consent_version = cv != it->end() ? detail::_int(*cv, 0) : 0;
                auto ch = it->find("changed");
                s.changed = ch != it->end() ? detail::_day(*ch) : std::nullopt;
                auto by = it->find("by");
                if (by != it->end() && by->is_string() && is_by_value(by->get_ref<const std::string&>()))
                    s.by = by->get<std::string>();
            }
        }
        switches.emplace(name, std::move(s));
    }
    Consent::History history;
    auto h = doc.find("history");
    if (h != doc.end() && h->is_array()) {
        for (const auto& e : *h) {
            // Entries are stored newest first, so stopping here loses the oldest. Items that are
            // no objects are skipped and do not count towards the limit.
            if (history.size() >= HISTORY_MAX) break;
            if (e.is_object()) history.push_back(e);
        }
    }
    return Consent(std::move(switches), std::move(history));
}

Consent read(const fs::path& data_dir) {
    // Anyone who saves a change based on this record must hold the folder lock from the read to
    // the save, as write does.
    auto doc = read_json(path(data_dir));
    return doc ? parse(*doc) : all_off();
}

json detail::_to_doc(const Consent& c) {
    json doc = json::object();
    doc["format"] = FORMAT;
    doc["consent_version"] = CONSENT_VERSION;
    json switches = json::object();
    for (auto kind : KINDS) {
        // Going through switch_ writes an entry for each kind even if the record lacks one.
        const Switch s = c.switch_(kind);
        switches[std::string(kind)] = json{{"on", s.on},
                                           {"consent_version", s.consent_version},
                                           {"changed", s.changed ? json(*s.changed) : json(nullptr)},
                                           {"by", s.by ? json(*s.by) : json(nullptr)}};
    }
    doc["switches"] = std::move(switches);
    json history = json::array();
    for (std::size_t i = 0; i < c.history().size() && i < HISTORY_MAX; ++i) history.push_back(c.history()[i]);
    doc["history"] = std::move(history);
    return doc;
}

// ---- Changes --------------------------------------------------------------------------------------

Applied apply(const Consent& current, const Changes& changes, std::string_view by, std::optional<std::string> day,
              int version) {
    if (!is_by_value(by)) {
        std::string msg = "by must be one of ";
        for (std::size_t i = 0; i < BY_VALUES.size(); ++i) {
            if (i) msg += ", ";
            msg += BY_VALUES[i];
        }
        throw ValueError(msg);
    }
    // An empty day counts as not given; any other text is used as it is.
    const std::string when = day && !day->empty() ? *day : today_utc();

    Consent::Switches switches;
    // Gives every kind an entry, so the find in the loop below can be dereferenced without a
    // check.
    for (auto kind : KINDS) switches.emplace(std::string(kind), current.switch_(kind));
    Consent::History added;  // newest first
    std::vector<std::string> changed;

    for (auto kind : KINDS) {
        auto req = changes.find(kind);
        // Requests for names outside KINDS are never looked at and raise no error.
        if (req == changes.end()) continue;
        // A throw here, even after earlier kinds were handled, leaves the caller's record
        // unchanged, because only local copies are edited.
        if (!req->second.is_boolean()) throw ValueError(std::string(kind) + " must be true or false");
        const bool want = req->second.get<bool>();
        Switch& sw = switches.find(kind)->second;
        const Switch old = sw;
        Switch fresh{want, version, when, std::string(by), kind_version(kind)};
        // Off with no day means never decided. The record now differs from the current one, so
        // write stores it although no kind is reported as changed.
        if (!old.changed && !old.on && !want) {
            sw = fresh;  // first setting of an off switch: recorded, but no change
            continue;
        }
        // Repeating a choice does nothing unless it renews an outdated consent. With version 3,
        // "crash" on at version 1 is below min(3, 2) and is recorded again; at version 2 it is
        // skipped. The min also keeps a caller with an older version from recording the same
        // choice on each call.
        if (old.on == want && (!want || old.consent_version >= std::min(version, kind_version(kind)))) continue;
        sw = fresh;
        changed.emplace_back(kind);
        // Inserting at the front reverses the order: if "crash" and "photo" both change, the
        // history starts with "photo" while the changed list starts with "crash".
        added.insert(added.begin(), json{{"kind", std::string(kind)},
                                         {"on", want},
                                         {"consent_version", version},
                                         {"day", when},
                                         {"by", std::string(by)}});
    }

    Consent::History history = std::move(added);
    for (const auto& e : current.history()) history.push_back(e);
    // The old entries follow the new ones, so the cut drops the oldest: 2 added to 20 loses the
    // last 2.
    if (history.size() > HISTORY_MAX) history.resize(HISTORY_MAX);
    return {Consent(std::move(switches), std::move(history)), std::move(changed)};
}

Applied write(const fs::path& data_dir, const Changes& changes, std::string_view by, std::optional<std::string> day,
              std::optional<Owner> owner) {
    // Goes ahead also without the file lock once the wait is over: a stuck holder must not lose the choice.
    FolderLock lock(data_dir, 5.0, {}, owner);
    const fs::path file = path(data_dir);
    std::error_code ec;
    // An error from this check counts as a missing file, which leads to a save.
    const bool existed = fs::is_regular_file(file, ec);
    const Consent current = read(data_dir);
    // Throws on a bad request before anything is stored, so the consent file keeps its content.
    Applied result = apply(current, changes, by, std::move(day), CONSENT_VERSION);
    // A missing file is written even when no choice changed it, so the defaults get stored; an
    // equal record leaves an existing file untouched.
    if (!existed || !(result.first == current))
        write_json(file, detail::_to_doc(result.first), {FILE_MODE, true, owner});
    return result;
}

std::string summary_line(std::string_view kind, std::optional<bool> on) {
    auto it = labels().find(kind);
    // The label map is built from KINDS, so a miss means an unknown kind.
    if (it == labels().end()) throw KeyError(std::string(kind));
    const std::string state = t(on.value_or(false) ? "installer.sharing.state_on" : "installer.sharing.state_off");
    return t("installer.sharing.summary_line", {{"label", it->second}, {"state", state}});
}

}  // namespace orvane::telemetry
