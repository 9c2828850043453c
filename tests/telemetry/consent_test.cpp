/*
 * Checks the record of which kinds of telemetry a user has agreed to: its JSON form, the changes
 * made to it and the file that holds it. The parse tests feed JSON in directly, while read and
 * write work in a temporary data folder, where write applies the choices to the stored record and
 * saves the result. apply needs no file: it takes a record and returns a new one with the list of
 * kinds that changed. Two version numbers meet throughout: the one a switch was set under, 3
 * unless the call names another, and the one its kind requires.
 */
#include "orvane/telemetry/consent.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "orvane/telemetry/files.hpp"
#include "orvane/text/text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace orvane::telemetry;

namespace {

using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// Puts raw bytes where read looks for the record, past write, so that a test can store broken or
// foreign content.
void store(const fs::path& data_dir, std::string_view bytes) { write_file(path(data_dir), std::string(bytes)); }

// A file replaced by a rename gets another inode number, so an equal number before and after shows
// that the file was left in place.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat");
    return st.st_ino;
}

void expect_all_off(const Consent& c, const std::string& why) {
    EXPECT_EQ(c, all_off()) << why;
    EXPECT_FALSE(c.any_on()) << why;
    EXPECT_TRUE(c.all_off()) << why;
    EXPECT_TRUE(c.history().empty()) << why;
    for (auto kind : KINDS) {
        const Switch s = c.switch_(kind);
        EXPECT_FALSE(s.on) << why;
        EXPECT_EQ(s.consent_version, 3) << why;
        EXPECT_FALSE(s.changed.has_value()) << why;
        EXPECT_FALSE(s.by.has_value()) << why;
        // The version set under is 3 for every kind here, but the version required differs, from 1
        // for clock to 3 for photo.
        EXPECT_EQ(s.required, kind_version(kind)) << why;
    }
}

json entry(std::string_view kind, bool on, int version, std::string_view day, std::string_view by) {
    return json{{"kind", kind}, {"on", on}, {"consent_version", version}, {"day", day}, {"by", by}};
}

// Switches one kind on in a copy of `base` without going through apply, so the history stays empty
// and a later apply's entries can be counted from zero.
Consent with_on(std::string_view kind, int version, const Consent& base = all_off()) {
    Switch s = base.switch_(kind);
    s.on = true;
    s.consent_version = version;
    s.changed = "2025-01-01";
    s.by = "settings";
    return base.with_switch(kind, s);
}

}  // namespace

// ---- Constants ----------------------------------------------------------------------------------

TEST(ConsentConstants, KindsVersionsAndAddress) {
    // The order matters beyond this test: apply reports changed kinds in the order of KINDS and
    // not in that of the request.
    EXPECT_EQ(KINDS, (std::array<std::string_view, 4>{"crash", "usage", "clock", "photo"}));
    EXPECT_EQ(BY_VALUES, (std::array<std::string_view, 3>{"installer-wizard", "installer-headless", "settings"}));
    EXPECT_EQ(kind_version("crash"), 2);
    EXPECT_EQ(kind_version("usage"), 2);
    EXPECT_EQ(kind_version("clock"), 1);
    EXPECT_EQ(kind_version("photo"), 3);
    EXPECT_EQ(kind_version("other"), CONSENT_VERSION);
    EXPECT_TRUE(INFO_URL.starts_with("https://"));
    EXPECT_TRUE(INFO_URL.ends_with("/legal/privacy.html#what-we-collect-when-and-why"));
    EXPECT_EQ(path("/srv/data"), fs::path("/srv/data/telemetry/consent.json"));
}

TEST(ConsentTexts, ComeFromTheCatalogueOncePerKind) {
    EXPECT_EQ(heading(), orvane::t("installer.sharing.heading"));
    EXPECT_EQ(lead(), orvane::t("installer.sharing.lead"));
    EXPECT_EQ(link_text(), orvane::t("installer.sharing.link_text"));
    // Equal addresses show that the text is looked up once and kept, not built again for each
    // call.
    EXPECT_EQ(&heading(), &heading());
    ASSERT_EQ(labels().size(), 4u);
    ASSERT_EQ(texts().size(), 4u);
    for (auto kind : KINDS) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(labels().at(std::string(kind)), orvane::t("installer.sharing.label_" + std::string(kind)));
        EXPECT_EQ(texts().at(std::string(kind)), orvane::t("installer.sharing.text_" + std::string(kind)));
    }
}

// ---- Reading ------------------------------------------------------------------------------------

TEST(ConsentRead, AbsentBrokenOrMisshapenRecordsReadAllOff) {
    TempDir tmp;
    expect_all_off(read(tmp.path()), "missing file");
    // The entry with a byte-order mark would switch crash on if the mark were skipped, as the JSON
    // library's own parser does, so reading must refuse it. In the last entry the history holds a
    // proper object, but switches that are no object discard the whole record.
    const char* contents[] = {"",
                              "{not json",
                              "[1,2]",
                              "{}",
                              R"({"switches":[1]})",
                              R"({"switches":"x"})",
                              "\xEF\xBB\xBF{\"switches\":{\"crash\":{\"on\":true}}}",
                              R"({"switches":5,"history":[{"kind":"crash"}]})"};
    for (const char* c : contents) {
        store(tmp.path(), c);
        expect_all_off(read(tmp.path()), c);
    }
}

TEST(ConsentParse, APartialSwitchTakesTheStoredFieldFallbacks) {
    const Consent c = parse(json::parse(R"({"switches":{"crash":{"on":true}}})"));
    const Switch crash = c.switch_("crash");
    EXPECT_TRUE(crash.on);
    // A version missing from a stored switch counts as 0, not as the 3 that an absent kind gets.
    // With 0 below the required 2, the switch is on but paused, and nothing is collected.
    EXPECT_EQ(crash.consent_version, 0);
    EXPECT_EQ(crash.required, 2);
    EXPECT_TRUE(crash.paused());
    EXPECT_FALSE(crash.collecting());
    EXPECT_FALSE(c.collecting("crash"));
    EXPECT_TRUE(c.any_on());
    for (auto kind : {"usage", "clock", "photo"}) EXPECT_EQ(c.switch_(kind), all_off().switch_(kind)) << kind;
}

TEST(ConsentParse, MalformedSwitchesAndFields) {
    // "on" that is not a boolean: the kind reads as absent.
    for (const char* on : {"1", "\"true\"", "null"}) {
        // Version 7 and "settings" are both acceptable, so equality with the default shows that a
        // bad `on` discards the whole switch, these fields included.
        const Consent c = parse(json::parse(std::string(R"({"switches":{"usage":{"on":)") + on +
                                            R"(,"consent_version":7,"by":"settings"}}})"));
        EXPECT_EQ(c.switch_("usage"), all_off().switch_("usage")) << on;
    }
    auto sw = [](const std::string& fields) {
        return parse(json::parse(R"({"switches":{"photo":{"on":true,)" + fields + "}}}")).switch_("photo");
    };
    EXPECT_FALSE(sw(R"("by":"installer")").by.has_value());
    EXPECT_EQ(sw(R"("by":"settings")").by, "settings");
    EXPECT_FALSE(sw(R"("by":3)").by.has_value());
    // Only a JSON integer of zero or more is taken. 3.0 and 1e1 are whole numbers, but the parser
    // reads them as reals, so they fall back to 0 like the rest.
    for (const char* v : {"-1", "2.5", "3.0", "true", "\"3\"", "1e1", "null"})
        EXPECT_EQ(sw(std::string(R"("consent_version":)") + v).consent_version, 0) << v;
    EXPECT_EQ(sw(R"("consent_version":7)").consent_version, 7);
    EXPECT_FALSE(sw(R"("consent_version":7)").paused());
    EXPECT_TRUE(sw(R"("consent_version":2)").paused());
    EXPECT_FALSE(
        parse(json::parse(R"({"switches":{"clock":{"on":true,"consent_version":1}}})")).switch_("clock").paused());
    // Unknown kinds are ignored, and a default switch is handed out for them.
    const Consent c = parse(json::parse(R"({"switches":{"video":{"on":true}}})"));
    EXPECT_EQ(c.switches().count("video"), 0u);
    EXPECT_FALSE(c.switch_("video").on);
    EXPECT_EQ(c.switch_("video").required, 3);
    EXPECT_FALSE(c.any_on());
}

TEST(ConsentParse, Days) {
    // Three forms are taken, calendar dates, week dates and weeks alone, each with or without
    // hyphens but not mixed, and all come out as a calendar date. A week alone means its Monday:
    // 2026 has a week 53, which starts on 2026-12-28, while 2025 has only 52 weeks, so its W53 is
    // refused.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-02-29", "2024-02-29"},  {"20240229", "2024-02-29"},   {"2024-W01-1", "2024-01-01"},
        {"2024W011", "2024-01-01"},    {"2024-W01", "2024-01-01"},   {"2024W01", "2024-01-01"},
        {"2026-W53", "2026-12-28"},    {"2020-W53-7", "2021-01-03"}, {"2025-W01-1", "2024-12-30"},
        {"0001-01-01", "0001-01-01"},  {"9999-12-31", "9999-12-31"}, {"2024-02-30", nullptr},
        {"2025-W53", nullptr},         {"2024-2-29", nullptr},       {"2024-02", nullptr},
        {"2024-01-01T00:00", nullptr}, {"0000-01-01", nullptr},      {"2024-13-01", nullptr},
        {"2024-W00", nullptr},         {"2024-W01-8", nullptr},      {"2024-W01-0", nullptr},
        {"2024-0229", nullptr},        {"202402-29", nullptr},       {"", nullptr},
        {"2024-02-2x", nullptr},       {"2024W01-1", nullptr},       {" 2024-02-29", nullptr},
    };
    for (const auto& [text, want] : cases) {
        const auto got = detail::_day(json(text));
        if (want)
            EXPECT_EQ(got, std::optional<std::string>(want)) << text;
        else
            EXPECT_FALSE(got.has_value()) << text << " gave " << got.value_or("");
    }
    EXPECT_FALSE(detail::_day(json(20240229)).has_value());
    EXPECT_FALSE(detail::_day(json(nullptr)).has_value());
}

// Entries that are no object are dropped before counting. Six of them stand before {"n": 19}, so a
// limit on raw elements would stop at n = 14, whereas this one gets to 19.
TEST(ConsentParse, HistoryKeepsTheFirstTwentyObjects) {
    json doc = {{"switches", json::object()}, {"history", json::array()}};
    doc["history"].push_back(1);
    doc["history"].push_back("text");
    for (int i = 0; i < 25; ++i) {
        doc["history"].push_back(json{{"n", i}});
        if (i % 5 == 0) doc["history"].push_back(json::array());
    }
    const Consent c = parse(doc);
    ASSERT_EQ(c.history().size(), HISTORY_MAX);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(c.history()[i], (json{{"n", i}}));
    EXPECT_TRUE(parse(json{{"switches", json::object()}, {"history", json::object()}}).history().empty());
}

TEST(ConsentDoc, AllOffIsWrittenInItsExactForm) {
    // Keys come sorted and without spaces. The required version is not stored: it follows from the
    // kind, and parse fills it in again.
    EXPECT_EQ(json_text(detail::_to_doc(all_off())),
              R"({"consent_version":3,"format":1,"history":[],"switches":{)"
              R"("clock":{"by":null,"changed":null,"consent_version":3,"on":false},)"
              R"("crash":{"by":null,"changed":null,"consent_version":3,"on":false},)"
              R"("photo":{"by":null,"changed":null,"consent_version":3,"on":false},)"
              R"("usage":{"by":null,"changed":null,"consent_version":3,"on":false}}})");
}

TEST(ConsentDoc, RoundTripsThroughParse) {
    auto [c, changed] = apply(all_off(), {{"crash", true}, {"clock", false}}, "settings", "2026-01-02");
    EXPECT_EQ(parse(detail::_to_doc(c)), c);
}

// ---- Changes ------------------------------------------------------------------------------------

TEST(ConsentApply, TurningOnRecordsTheSwitchAndAHistoryEntry) {
    const auto [c, changed] = apply(all_off(), {{"crash", true}}, "installer-wizard", "2026-05-04");
    EXPECT_EQ(changed, std::vector<std::string>{"crash"});
    // Switch's values are on, version set under, day, by and required version: crash needs only 2
    // but is recorded under 3, the default of apply.
    EXPECT_EQ(c.switch_("crash"), (Switch{true, 3, "2026-05-04", "installer-wizard", 2}));
    ASSERT_EQ(c.history().size(), 1u);
    EXPECT_EQ(c.history()[0], entry("crash", true, 3, "2026-05-04", "installer-wizard"));
    EXPECT_EQ(json_text(c.history()[0]),
              R"({"by":"installer-wizard","consent_version":3,"day":"2026-05-04","kind":"crash","on":true})");
    for (auto kind : {"usage", "clock", "photo"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(c.switch_(kind), all_off().switch_(kind));
    }
    EXPECT_EQ(all_off().switch_("crash").on, false) << "the current record is left unchanged";
}

// Setting an off switch to off for the first time stores the day and `by`, so the record shows
// that the question was answered, but it flips nothing, so neither the list nor the history gets
// an entry.
TEST(ConsentApply, FirstSettingOfOffSwitchesIsRecordedWithoutChange) {
    const auto [c, changed] = apply(all_off(), {{"crash", false}, {"usage", false}, {"clock", false}, {"photo", false}},
                                    "installer-wizard", "2026-05-04");
    EXPECT_TRUE(changed.empty());
    EXPECT_TRUE(c.history().empty());
    for (auto kind : KINDS) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(c.switch_(kind), (Switch{false, 3, "2026-05-04", "installer-wizard", kind_version(kind)}));
    }
    // Asked again later: nothing changes, not even the day.
    const auto [again, changed_again] = apply(c, {{"crash", false}}, "settings", "2027-01-01");
    EXPECT_EQ(again, c);
    EXPECT_TRUE(changed_again.empty());
}

TEST(ConsentApply, SeveralChangesStandNewestFirstInKindsOrderReversed) {
    // The request names photo first, yet apply walks KINDS. Crash is entered before photo, and
    // each new entry goes to the front of the history, which leaves photo at the top.
    const auto [c, changed] = apply(all_off(), {{"photo", true}, {"crash", true}}, "settings", "2026-05-04");
    EXPECT_EQ(changed, (std::vector<std::string>{"crash", "photo"}));
    ASSERT_EQ(c.history().size(), 2u);
    EXPECT_EQ(c.history()[0]["kind"], "photo");
    EXPECT_EQ(c.history()[1]["kind"], "crash");
}

// Setting an on switch to on again counts as a change only if its version is below the smaller of
// the call's and the kind's. Photo stands at 2: with a call at 3 the limit is 3 and it is renewed;
// with a call at 2 the limit is 2 and all stays.
TEST(ConsentApply, RenewsASwitchSetUnderAnOlderWording) {
    const Consent paused = with_on("photo", 2);
    ASSERT_TRUE(paused.switch_("photo").paused());
    {
        const auto [c, changed] = apply(paused, {{"photo", true}}, "settings", "2026-05-04", 3);
        EXPECT_EQ(changed, std::vector<std::string>{"photo"});
        EXPECT_EQ(c.switch_("photo"), (Switch{true, 3, "2026-05-04", "settings", 3}));
        EXPECT_EQ(c.history().size(), 1u);
    }
    {
        const auto [c, changed] = apply(paused, {{"photo", true}}, "settings", "2026-05-04", 2);
        EXPECT_TRUE(changed.empty());
        EXPECT_EQ(c, paused);
        EXPECT_TRUE(c.switch_("photo").paused());
    }
    // The smaller of the change's version and the kind's need decides: clock needs only 1.
    const Consent clock = with_on("clock", 1);
    const auto [c, changed] = apply(clock, {{"clock", true}}, "settings", "2026-05-04", 3);
    EXPECT_TRUE(changed.empty());
    EXPECT_EQ(c, clock);
}

TEST(ConsentApply, TurningOffIsAChange) {
    const auto [c, changed] = apply(with_on("usage", 3), {{"usage", false}}, "installer-headless", "2026-06-01");
    EXPECT_EQ(changed, std::vector<std::string>{"usage"});
    EXPECT_EQ(c.switch_("usage"), (Switch{false, 3, "2026-06-01", "installer-headless", 2}));
    ASSERT_EQ(c.history().size(), 1u);
    EXPECT_EQ(c.history()[0], entry("usage", false, 3, "2026-06-01", "installer-headless"));
}

TEST(ConsentApply, HistoryStaysAtTwentyNewestFirst) {
    Consent c = all_off();
    // Each call flips the switch and so adds an entry. Entry k comes from i = 24 - k: the top one
    // from i = 24, which is even and turned it on, the last from i = 5, which turned it off.
    for (int i = 0; i < 25; ++i) c = apply(c, {{"crash", i % 2 == 0}}, "settings", "2026-01-01").first;
    ASSERT_EQ(c.history().size(), 20u);
    EXPECT_EQ(c.history()[0]["on"], true);    // the 25th change turned it on
    EXPECT_EQ(c.history()[19]["on"], false);  // the 6th change turned it off
    const auto [next, changed] = apply(c, {{"crash", false}}, "settings", "2026-01-02");
    ASSERT_EQ(next.history().size(), 20u);
    EXPECT_EQ(next.history()[0], entry("crash", false, 3, "2026-01-02", "settings"));
    EXPECT_EQ(next.history()[1], c.history()[0]);
    EXPECT_EQ(next.history()[19], c.history()[18]);
}

TEST(ConsentApply, AnEmptyOrMissingDayIsTodayInUtc) {
    const std::string today = today_utc();
    ASSERT_TRUE(detail::_day(json(today)).has_value());
    EXPECT_EQ(apply(all_off(), {{"clock", true}}, "settings", "").first.switch_("clock").changed, today);
    EXPECT_EQ(apply(all_off(), {{"clock", true}}, "settings").first.switch_("clock").changed, today);
    // A given day is used as it stands.
    EXPECT_EQ(apply(all_off(), {{"clock", true}}, "settings", "someday").first.switch_("clock").changed, "someday");
}

TEST(ConsentApply, RefusesABadByAndNonBooleanChoices) {
    const std::string by_msg = "by must be one of installer-wizard, installer-headless, settings";
    // `by` is checked for its own sake, so even an empty request with a bad one is refused.
    for (const Changes& changes : {Changes{}, Changes{{"crash", true}}}) {
        SCOPED_TRACE(changes.empty() ? "no changes" : "one change");
        try {
            apply(all_off(), changes, "installer");
            FAIL() << "no error";
        } catch (const orvane::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), by_msg);
        }
    }
    try {
        apply(all_off(), {{"crash", true}, {"usage", 1}}, "settings");
        FAIL() << "no error";
    } catch (const orvane::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "usage must be true or false");
    }
    // Values are checked only for kinds in KINDS, matched with their case, so "video" and "Crash"
    // are ignored instead of refused.
    const auto [c, changed] = apply(all_off(), {{"video", 1}, {"Crash", "yes"}}, "settings");
    EXPECT_EQ(c, all_off());
    EXPECT_TRUE(changed.empty());
}

// ---- Writing ------------------------------------------------------------------------------------

TEST(ConsentWrite, CreatesTheFolderAndTheRecordOnFirstUse) {
    TempDir tmp;
    const auto [c, changed] = write(tmp.path(), {}, "installer-headless");
    EXPECT_EQ(c, all_off());
    EXPECT_TRUE(changed.empty());
    EXPECT_EQ(read_file(path(tmp.path())), json_text(detail::_to_doc(all_off())));
    struct stat st {};
    ASSERT_EQ(::stat(path(tmp.path()).c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky
    // bits. The record is readable by all, unlike the 0600 that write_json gives by default.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(telemetry_dir(tmp.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(ConsentWrite, StoresChangesAndLeavesAnUnchangedRecordAlone) {
    TempDir tmp;
    const auto [first, changed] =
        write(tmp.path(), {{"crash", true}, {"usage", false}}, "installer-wizard", "2026-05-04");
    EXPECT_EQ(changed, std::vector<std::string>{"crash"});
    EXPECT_EQ(read(tmp.path()), first);
    EXPECT_EQ(read(tmp.path()).switch_("usage").changed, "2026-05-04");

    // Repeating the stored choices does not replace the file.
    const ino_t before = inode_of(path(tmp.path()));
    const std::string bytes = read_file(path(tmp.path()));
    // A different `by` and day come with the same choices: these alone make no change, so the
    // first answer's day stays on record.
    const auto [same, none] = write(tmp.path(), {{"crash", true}, {"usage", false}}, "settings", "2026-06-01");
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(same, first);
    EXPECT_EQ(inode_of(path(tmp.path())), before);
    EXPECT_EQ(read_file(path(tmp.path())), bytes);

    const auto [next, flipped] = write(tmp.path(), {{"crash", false}}, "settings", "2026-06-02");
    EXPECT_EQ(flipped, std::vector<std::string>{"crash"});
    EXPECT_EQ(read(tmp.path()), next);
    EXPECT_EQ(next.history().size(), 2u);
    EXPECT_EQ(next.history()[0], entry("crash", false, 3, "2026-06-02", "settings"));
}

TEST(ConsentWrite, KeepsTwentyEntriesOnDisk) {
    TempDir tmp;
    // `i % 9 + 1` keeps the day to one digit, which the "0" in the text needs. The 22nd call has i
    // = 21: odd, so off, with day 21 % 9 + 1 = 4.
    for (int i = 0; i < 22; ++i)
        write(tmp.path(), {{"photo", i % 2 == 0}}, "settings", "2026-03-0" + std::to_string(i % 9 + 1));
    const Consent c = read(tmp.path());
    ASSERT_EQ(c.history().size(), 20u);
    EXPECT_EQ(c.history()[0], entry("photo", false, 3, "2026-03-04", "settings"));  // the 22nd call
}

TEST(ConsentWrite, ConcurrentWritersInSeveralProcessesLoseNoChange) {
    TempDir tmp;
    std::vector<pid_t> children;
    // Each process flips its own kind four times, on, off, on, off, which makes 16 entries in all
    // and stays below the limit of twenty, so that none is pushed out.
    for (auto kind : KINDS) {
        SCOPED_TRACE(kind);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must end here by _exit, whatever write throws: otherwise it would go on with
        // the parent's tests, or remove the temporary folder in TempDir's destructor while others
        // still use it.
        if (pid == 0) {
            int code = 0;
            try {
                for (int i = 0; i < 4; ++i)
                    write(tmp.path(), {{std::string(kind), i % 2 == 0}}, "settings", "2026-02-02");
            } catch (...) {
                code = 1;
            }
            ::_exit(code);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first; a child
        // killed by a signal fails too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const Consent c = read(tmp.path());
    // 16 changes in all: a lost update would drop an entry or leave a switch on.
    ASSERT_EQ(c.history().size(), 16u);
    for (auto kind : KINDS) {
        EXPECT_FALSE(c.switch_(kind).on) << kind;
        int entries = 0;
        for (const auto& e : c.history()) entries += e["kind"] == kind ? 1 : 0;
        EXPECT_EQ(entries, 4) << kind;
    }
}

TEST(ConsentWrite, ARefusedRequestLeavesTheFileAndTheLock) {
    TempDir tmp;
    write(tmp.path(), {{"clock", true}}, "settings", "2026-01-01");
    const std::string bytes = read_file(path(tmp.path()));
    EXPECT_THROW(write(tmp.path(), {{"clock", "no"}}, "settings"), orvane::ValueError);
    EXPECT_THROW(write(tmp.path(), {{"clock", false}}, "nobody"), orvane::ValueError);
    EXPECT_EQ(read_file(path(tmp.path())), bytes);
    // A wait of 0.0 allows one attempt, which succeeds only if both refused calls let the lock go.
    EXPECT_TRUE(locked(
        tmp.path(), [](bool got) { return got; }, 0.0));
}

TEST(ConsentWrite, DropsUnknownKindsFromTheFile) {
    TempDir tmp;
    store(tmp.path(), R"({"switches":{"video":{"on":true},"crash":{"on":false,"consent_version":3}}})");
    write(tmp.path(), {{"usage", true}}, "settings", "2026-01-01");
    const json doc = json::parse(read_file(path(tmp.path())));
    EXPECT_FALSE(doc["switches"].contains("video"));
    EXPECT_EQ(doc["switches"].size(), 4u);
}

// ---- Summary line -------------------------------------------------------------------------------

TEST(ConsentSummary, LabelAndState) {
    const std::string off = orvane::t("installer.sharing.state_off");
    const std::string on = orvane::t("installer.sharing.state_on");
    ASSERT_NE(on, off);
    EXPECT_EQ(summary_line("crash", std::nullopt),
              orvane::t("installer.sharing.summary_line", {{"label", labels().at("crash")}, {"state", off}}));
    for (auto kind : KINDS) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(summary_line(kind, false), summary_line(kind, std::nullopt));
        EXPECT_EQ(summary_line(kind, true), orvane::t("installer.sharing.summary_line",
                                                      {{"label", labels().at(std::string(kind))}, {"state", on}}));
    }
    // The label has to exist here: unlike kind_version and switch_, which have a fallback for an
    // unknown kind, this throws.
    EXPECT_THROW(summary_line("video", true), orvane::KeyError);
}
