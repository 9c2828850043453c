/*
 * Checks how leftover installer folders are recognised and where they are looked for. A folder's
 * name first gives its kind and perhaps a process id, then the names inside it are judged against
 * what that kind may hold. The folders to scan come from the platform name and a few paths, and
 * are flattened into pairs of kind and folder. Nearly everything is a table or a direct call on
 * plain values, so no leftover folder has to exist on disk. The platform and the Windows paths are
 * passed as arguments, which lets the Windows rules be tested on Linux.
 */
#include "orvane/install/leftovers/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace orvane::install::leftovers {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct MatchRow {
    const char* name;
    std::string entry;
    // An empty optional expects the name to be refused. That differs from a NameMatch whose second
    // member is empty, which is a recognised name that carries no process id.
    std::optional<NameMatch> want;
};

// A name has to fit its pattern as a whole and in the exact case, after at most one trailing
// ".removing" is taken off. With two of them one is left over, so the name no longer fits.
TEST(Match, Table) {
    // Payload and update names end in eight random characters and hold no process id, so the
    // second member stays empty.
    const NameMatch payload{"payload", std::nullopt};
    const NameMatch update{"update", std::nullopt};
    // The older rollback and consent names have just a six-character tail. They are still
    // recognised, but without a process id.
    const NameMatch old_journal{"rollback", std::nullopt};
    const NameMatch old_consent{"consent", std::nullopt};
    // In "orvane-installer-4242-17-Ab_c-9" the first number, 4242, is the process id; the second
    // number must be present but is not returned. Leading zeros are dropped, so 0042 gives 42, and
    // a number too large for the type is held at LLONG_MAX instead of failing the match. Onefile
    // tails may contain "_" and "-", rollback tails may not contain "_".
    const MatchRow rows[] = {
        {"onefile with pid", "orvane-installer-4242-17-Ab_c-9", NameMatch{"onefile", 4242}},
        {"onefile being removed", "orvane-installer-4242-17-Ab_c-9.removing", NameMatch{"onefile", 4242}},
        {"pid with leading zeros", "orvane-installer-0042-1-x", NameMatch{"onefile", 42}},
        {"pid beyond any integer", "orvane-installer-99999999999999999999999-1-x", NameMatch{"onefile", LLONG_MAX}},
        {"fallback log file", "orvane-installer-1000.log", std::nullopt},
        {"empty tail", "orvane-installer-12-34-", std::nullopt},
        {"tail with a dot", "orvane-installer-12-34-a.b", std::nullopt},
        {"payload", "orvane-payload-ab_12cd3", payload},
        {"payload seven characters", "orvane-payload-ab_12cd", std::nullopt},
        {"payload nine characters", "orvane-payload-ab_12cd34", std::nullopt},
        {"payload upper-case letter", "orvane-payload-Ab_12cd3", std::nullopt},
        {"payload all upper case", "ORVANE-PAYLOAD-AB_12CD3", std::nullopt},
        {"payload with a prefix", "x-orvane-payload-ab_12cd3", std::nullopt},
        {"payload being removed", "orvane-payload-ab_12cd3.removing", payload},
        {"update being removed", "orvane-update-k2j4h5g6.removing", update},
        {"suffix removed once only", "orvane-update-k2j4h5g6.removing.removing", std::nullopt},
        {"suffix alone", ".removing", std::nullopt},
        {"empty name", "", std::nullopt},
        {"not UTF-8", "orvane-payload-ab_12c\xff", std::nullopt},
        {"rollback journal", "orvane-rollback-4242-1766800000-aB3xY9", NameMatch{"rollback", 4242}},
        {"rollback journal being removed", "orvane-rollback-7-1-Z.removing", NameMatch{"rollback", 7}},
        {"rollback journal, old name", "orvane-rollback-aB3xY9", old_journal},
        {"rollback journal, old name being removed", "orvane-rollback-aB3xY9.removing", old_journal},
        {"rollback old name too short", "orvane-rollback-aB3xY", std::nullopt},
        {"rollback old name too long", "orvane-rollback-aB3xY9q", std::nullopt},
        {"rollback tail with an underscore", "orvane-rollback-7-1-a_b", std::nullopt},
        {"rollback without a time", "orvane-rollback-7-aB3xY9", std::nullopt},
        {"consent folder", "orvane-consent-4242-1766800000-aB3xY9", NameMatch{"consent", 4242}},
        {"consent folder being removed", "orvane-consent-7-1-Z.removing", NameMatch{"consent", 7}},
        {"consent folder, old name", "orvane-consent-aB3xY9", old_consent},
        {"consent folder, old name being removed", "orvane-consent-aB3xY9.removing", old_consent},
        {"consent old name too long", "orvane-consent-aB3xY9q", std::nullopt},
        {"consent without a time", "orvane-consent-7-aB3xY9", std::nullopt},
        {"consent in another case", "orvane-Consent-aB3xY9", std::nullopt},
    };
    for (const auto& row : rows) {
        // The label is printed with a failure, which is how the failing row is found, as the check
        // below is on one line for the whole table.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(match(row.entry), row.want);
    }
}

struct ContentsRow {
    const char* name;
    std::string_view kind;
    std::vector<std::string> names;
    // Empty means there is no reference list. A list that is present changes the rule for the
    // onefile kind, as the rows below show.
    std::optional<std::vector<std::string>> reference;
    bool want;
};

// An empty folder is accepted for each of the five kinds, so a folder whose contents are already
// gone still counts as a leftover. One unexpected name is enough to refuse the folder.
TEST(ContentsOk, Table) {
    // A complete onefile folder for Linux: the entry program without a suffix, the archive, and
    // libraries, data folders and texts that are allowed beside them.
    const std::vector<std::string> onefile_full{
        "orvane-installer", "payload.tar.xz",         "libz.so.1.3", "tcl86", "tk", "tzdata",
        "EULA.md",          "THIRD_PARTY_NOTICES.txt"};
    // Without a reference, a onefile folder needs both an entry program and a payload archive, and
    // the other names must be known ones. With a reference, the names must all occur in it:
    // "notes.txt" passes against "notes.txt" and "x", while "notes.txt" and "y" fail against
    // "notes.txt" alone. Rollback entries are plain ASCII numbers, and a consent folder holds
    // nothing but "telemetry".
    const ContentsRow rows[] = {
        {"payload empty", PAYLOAD, {}, std::nullopt, true},
        {"payload folder only", PAYLOAD, {"payload"}, std::nullopt, true},
        {"payload folder twice", PAYLOAD, {"payload", "payload"}, std::nullopt, true},
        {"payload and more", PAYLOAD, {"payload", "x"}, std::nullopt, false},
        {"payload ignores the reference", PAYLOAD, {"x"}, std::vector<std::string>{"x"}, false},
        {"update empty", UPDATE, {}, std::nullopt, true},
        {"update full",
         UPDATE,
         {"orvane-installer-2.1.0.exe", "apply.ps1", "install.log", "rollback.log"},
         std::nullopt,
         true},
        {"update with a readme", UPDATE, {"apply.ps1", "readme.txt"}, std::nullopt, false},
        {"update installer without a version", UPDATE, {"orvane-installer-"}, std::nullopt, false},
        {"onefile empty", ONEFILE, {}, std::nullopt, true},
        {"onefile full", ONEFILE, onefile_full, std::nullopt, true},
        {"onefile with a stray note",
         ONEFILE,
         {"installer_entry.exe", "payload.tar", "notes.txt"},
         std::nullopt,
         false},
        {"onefile without an archive", ONEFILE, {"installer_entry.exe", "libssl.dll"}, std::nullopt, false},
        {"onefile without an entry", ONEFILE, {"payload.tar.gz"}, std::nullopt, false},
        {"onefile note in the reference", ONEFILE, {"notes.txt"}, std::vector<std::string>{"notes.txt", "x"}, true},
        {"onefile note not in the reference",
         ONEFILE,
         {"notes.txt", "y"},
         std::vector<std::string>{"notes.txt"},
         false},
        {"onefile Windows build",
         ONEFILE,
         {"installer_entry.dll", "payload.tar", "python3.dll", "_ssl.cp312-win_amd64.pyd", "setproctitle"},
         std::nullopt,
         true},
        {"onefile entry in another case", ONEFILE, {"Orvane-Installer", "payload.tar"}, std::nullopt, false},
        {"onefile entry with two suffixes", ONEFILE, {"orvane-installer.exe.bin", "payload.tar"}, std::nullopt, false},
        {"rollback empty", ROLLBACK, {}, std::nullopt, true},
        {"rollback copies", ROLLBACK, {"0", "1", "12"}, std::nullopt, true},
        {"rollback with a stray file", ROLLBACK, {"0", "orvane.service"}, std::nullopt, false},
        {"rollback ignores the reference", ROLLBACK, {"x"}, std::vector<std::string>{"x"}, false},
        {"rollback other digits", ROLLBACK, {"\xd9\xa1"}, std::nullopt, false},
        {"consent empty", CONSENT, {}, std::nullopt, true},
        {"consent link", CONSENT, {"telemetry"}, std::nullopt, true},
        {"consent with a record beside the link", CONSENT, {"telemetry", "consent.json"}, std::nullopt, false},
        {"consent entry in another case", CONSENT, {"Telemetry"}, std::nullopt, false},
        {"consent ignores the reference", CONSENT, {"x"}, std::vector<std::string>{"x"}, false},
        {"onefile versioned library",
         ONEFILE,
         {"orvane-installer.bin", "payload.tar", "libicuuc.so.72.1"},
         std::nullopt,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(contents_ok(row.kind, row.names, row.reference), row.want);
    }
}

// Both Windows paths are needed. If either is missing or an empty string, the result is no folders
// at all, not a partial set.
TEST(DefaultRoots, Windows) {
    const Roots empty;
    EXPECT_EQ(default_roots("win32"), empty);
    EXPECT_EQ(default_roots("win32", R"(C:\Windows\System32)", std::nullopt), empty);
    EXPECT_EQ(default_roots("win32", std::nullopt, R"(C:\ProgramData)"), empty);
    EXPECT_EQ(default_roots("win32", "", R"(C:\ProgramData)"), empty);
    EXPECT_EQ(default_roots("win32", R"(C:\Windows\System32)", ""), empty);

    const Roots r = default_roots("win32", R"(C:\Windows\System32)", R"(C:\ProgramData)");
    // The lists stand in the order onefile, payload, update, rollback, consent. SystemTemp is
    // found as the sibling of the given System32 folder.
    EXPECT_EQ(r, (Roots{{R"(C:\Windows\SystemTemp)"}, {R"(C:\ProgramData)"}, {R"(C:\Windows\SystemTemp)"}, {}, {}}));
    // A trailing backslash must not count as one more level, or the result would be SystemTemp
    // inside System32. On Linux fs::path does not treat a backslash as a separator, so the parent
    // has to be worked out from the text.
    EXPECT_EQ(default_roots("win32", R"(D:\Win\System32\)", "P").onefile,
              std::vector<fs::path>{R"(D:\Win\SystemTemp)"});
    // The system temporary folder is scanned once for each of its two kinds.
    EXPECT_EQ(r.items().size(), 3u);
}

TEST(DefaultRoots, LinuxAndOthers) {
    // Asked from the library, not written as "/tmp", because the environment of the test run can
    // move it.
    const fs::path tmp = fs::temp_directory_path();
    for (std::string_view plat : {"linux", "linux2"}) {
        SCOPED_TRACE(std::string(plat));
        // The two Windows arguments are given on purpose, to show that they have no effect on
        // Linux.
        EXPECT_EQ(default_roots(plat, "ignored", "ignored"), (Roots{{"/var/tmp", tmp}, {tmp}, {}, {tmp}, {tmp}}));
    }
    // Platforms without rules, the empty name among them, give no folders, so nothing would be
    // scanned there.
    for (std::string_view plat : {"darwin", "freebsd14", ""}) {
        SCOPED_TRACE(std::string(plat));
        EXPECT_EQ(default_roots(plat), Roots{});
    }
    // The running system here is Linux.
    EXPECT_EQ(default_roots(), default_roots("linux"));
}

TEST(DefaultRoots, TheSingleFilesFolderIsScannedForItsUnpackFolders) {
    const fs::path tmp = fs::temp_directory_path();
    const Roots r = default_roots("linux", std::nullopt, std::nullopt, fs::path("/home/u/Downloads/orvane-installer"));
    // The folder of the single file goes last in the onefile list; the other four lists do not
    // change.
    EXPECT_EQ(r, (Roots{{"/var/tmp", tmp, "/home/u/Downloads"}, {tmp}, {}, {tmp}, {tmp}}));
    // A relative path adds nothing, since its folder would depend on the working directory.
    EXPECT_EQ(default_roots("linux", std::nullopt, std::nullopt, fs::path("relative/file")), default_roots("linux"));
    // The size stays 1 because the file's folder is added on Linux only, not on Windows, and the
    // next check shows the same for macOS.
    EXPECT_EQ(
        default_roots("win32", R"(C:\Windows\System32)", R"(C:\ProgramData)", fs::path("/x/single")).onefile.size(),
        1u);
    EXPECT_EQ(default_roots("darwin", std::nullopt, std::nullopt, fs::path("/x/single")), Roots{});
}

TEST(RootsItems, DropsRepeatsWithinAKindOnly) {
    const Roots r{{"/var/tmp", "/var/tmp"}, {"/var/tmp"}, {}, {}, {}};
    EXPECT_THAT(r.items(), ElementsAre(Pair("onefile", fs::path("/var/tmp")), Pair("payload", fs::path("/var/tmp"))));
    // Texts are compared as they stand: a trailing separator makes another text.
    const Roots s{{}, {"/a", "/a/", "/b", "/a"}, {"/a"}, {"/a", "/a"}, {"/a"}};
    // The four payload texts shrink to three: the second "/a" goes, "/a/" stays, and the order of
    // first appearance is kept. The same "/a" under update, rollback and consent is kept once for
    // each kind.
    EXPECT_THAT(s.items(), ElementsAre(Pair("payload", fs::path("/a")), Pair("payload", fs::path("/a/")),
                                       Pair("payload", fs::path("/b")), Pair("update", fs::path("/a")),
                                       Pair("rollback", fs::path("/a")), Pair("consent", fs::path("/a"))));
    EXPECT_TRUE(Roots{}.items().empty());
}

TEST(Started, IsTheLoadTime) {
    using namespace std::chrono;
    // Seconds since the epoch as a floating-point number, the same unit as STARTED, so the two can
    // be compared directly.
    const double now = duration<double>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(STARTED, now);
    // The hour leaves room for a slow test run, yet still catches a value left at zero or taken
    // from a clock with another starting point.
    EXPECT_GT(STARTED, now - 3600);
}

}  // namespace
}  // namespace orvane::install::leftovers
