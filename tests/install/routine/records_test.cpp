/*
 * Covers the two records an installer run leaves in the data folder: the data sharing choices and
 * the acceptance of the licence. Both take the answers, the data folder and the log, and return
 * what they wrote or found, so the caller knows which paths to treat further. A failure to record
 * the choices is logged and gives an empty list, and the run goes on. Several tests run an install
 * first and then an upgrade or repair on the same folder, because those must leave earlier choices
 * alone.
 */
#include "orvane/install/routine/records.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "orvane/install/eula.hpp"
#include "orvane/telemetry/consent.hpp"
#include "orvane/telemetry/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine {
namespace {
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;
namespace fs = std::filesystem;

// A data folder, a payload folder and a log in one temporary folder. The members depend on their
// order: tmp has to exist before the paths and the log are built from it.
struct Scene {
    TempDir tmp;
    fs::path data = tmp / "data";
    fs::path payload = tmp / "dist" / "payload";
    Log log{tmp / "installer.log", Log::Echo{}};
    Scene() {
        fs::create_directories(data);
        fs::create_directories(payload);
    }
    std::string log_text() {
        // Closed before reading, so the text is complete; further messages should not be logged
        // after this.
        log.close();
        return read_file(tmp / "installer.log");
    }
};

TEST(RecordConsent, InstallRecordsAllFourKinds) {
    Scene r;
    // A temporary folder of this test's own, so other tests running at the same time cannot show up in it.
    fs::create_directories(r.tmp / "tmp");
    const orvane::testing::ScopedEnv tmpdir("TMPDIR", (r.tmp / "tmp").string());
    auto paths = record_consent(Answers().with_usage_statistics(true), r.data, r.log);
    // Put back straight after the call, so the checks that follow run with the usual environment.
    tmpdir.restore();
    // Without an owner both the folder and the record file are listed, the folder first.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], telemetry::telemetry_dir(r.data));
    EXPECT_EQ(paths[1], telemetry::path(r.data));
    auto c = telemetry::read(r.data);
    std::string text = read_file(paths[1]);
    // The name noted as the source when the answers give none.
    EXPECT_NE(text.find("installer-headless"), std::string::npos);
    std::string log = r.log_text();
    auto at = log.find("Data sharing: ");
    ASSERT_NE(at, std::string::npos);
    // Cuts out the one log line, from its title up to the line end, so commas elsewhere in the log
    // are not counted.
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 3) << line;  // four entries
    // The lock file stays: the service program may hold a lock on it.
    EXPECT_TRUE(fs::exists(telemetry::telemetry_dir(r.data) / std::string(telemetry::LOCK_FILE)));
    (void)c;
    // Nothing of the write's own is left in the temporary folder.
    EXPECT_TRUE(fs::is_empty(r.tmp / "tmp"));
}

// Counts this process's open descriptors through Linux's /proc. Listing the folder opens one
// itself, but that adds the same one to each count and drops out of a comparison.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(RecordConsent, AFailingPrivateFolderLeaksNothing) {
    Scene r;
    const orvane::testing::ScopedEnv tmpdir("TMPDIR", "/proc");  // a folder where mkdtemp fails, even for root
    // Taken after the scene has opened its log, so the log's descriptor is in both counts.
    const std::size_t before = open_descriptors();
    auto paths = record_consent(Answers().with_usage_statistics(true), r.data, r.log);
    const std::size_t after = open_descriptors();
    tmpdir.restore();
    // The failure shows as an empty list and a log line; no exception reaches the caller.
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(after, before) << "the telemetry folder's descriptor stayed open";
    EXPECT_NE(r.log_text().find("could not record the data sharing choices"), std::string::npos);
}

TEST(RecordConsent, AnOwnerLeavesOnlyTheFolderToHandOver) {
    Scene r;
    // The test's own ids, so the hand-over also works without root.
    const Owner me{::geteuid(), ::getegid()};
    auto paths = record_consent(Answers().with_usage_statistics(true), r.data, r.log, me);
    // With an owner the record is still written, but only its folder is returned, where a call
    // without an owner lists two paths.
    EXPECT_EQ(paths, std::vector<fs::path>{telemetry::telemetry_dir(r.data)});
    EXPECT_TRUE(fs::is_regular_file(telemetry::path(r.data)));
}

TEST(RecordConsent, TheLockFileStaysUsableForTheServiceAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give files away";
    Scene r;
    // Plain numbers are enough for chown; no such account has to exist.
    const Owner service{54321, 54322};
    ASSERT_EQ(record_consent(Answers().with_usage_statistics(true), r.data, r.log, service).size(), 1u);
    struct stat st {};
    const fs::path lock = telemetry::telemetry_dir(r.data) / std::string(telemetry::LOCK_FILE);
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, service.uid);
    EXPECT_EQ(st.st_gid, service.gid);

    // An upgrade without choices writes nothing, yet the root-owned lock an earlier install left goes too.
    ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
    const std::string before = read_file(telemetry::path(r.data));
    // The empty list says that no choice was written. The owner of the lock is still put right,
    // which the next lstat shows, and the record keeps its bytes.
    EXPECT_TRUE(record_consent(Answers().with_action("upgrade"), r.data, r.log, service).empty());
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, service.uid);
    EXPECT_EQ(read_file(telemetry::path(r.data)), before);

    Scene none;  // and where there is no telemetry folder, none is made
    EXPECT_TRUE(record_consent(Answers().with_action("repair"), none.data, none.log, service).empty());
    EXPECT_FALSE(fs::exists(telemetry::telemetry_dir(none.data)));
}

TEST(RecordConsent, UpgradeOnlyPassesAnsweredKinds) {
    Scene r;
    // An install records all kinds even when none was answered, so there is something for the
    // upgrade to keep.
    ASSERT_EQ(record_consent(Answers(), r.data, r.log).size(), 2u);
    auto before = read_file(telemetry::path(r.data));
    // Defaults must not stand in for unanswered kinds here, or an upgrade would overwrite what the
    // user chose before.
    EXPECT_TRUE(record_consent(Answers().with_action("upgrade"), r.data, r.log).empty());
    EXPECT_TRUE(record_consent(Answers().with_action("repair"), r.data, r.log).empty());
    EXPECT_EQ(read_file(telemetry::path(r.data)), before);
    // One answered kind is enough to write again, and "settings" is accepted as the source.
    auto paths = record_consent(Answers().with_action("upgrade").with_clock_data(true).with_consent_by("settings"),
                                r.data, r.log);
    EXPECT_EQ(paths.size(), 2u);
    EXPECT_NE(read_file(telemetry::path(r.data)).find("settings"), std::string::npos);
    std::string log = r.log_text();
    // The install at the start logged such a line too, so the last one is taken. No comma means a
    // single entry: the kind that was answered.
    auto last = log.rfind("Data sharing: ");
    std::string line = log.substr(last, log.find('\n', last) - last);
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 0) << line;
}

TEST(RecordConsent, UninstallAndForeignNamesAndBrokenFolders) {
    Scene r;
    EXPECT_TRUE(record_consent(Answers().with_action("uninstall"), r.data, r.log).empty());
    EXPECT_FALSE(fs::exists(telemetry::telemetry_dir(r.data)));
    // A source name that is not known is not copied into the record; the default name takes its
    // place.
    record_consent(Answers().with_consent_by("someone"), r.data, r.log);
    EXPECT_NE(read_file(telemetry::path(r.data)).find("installer-headless"), std::string::npos);

    Scene l;
    fs::create_directories(l.tmp / "elsewhere");
    // The telemetry folder is a link to a real, writable folder, so writing would succeed if the
    // link were followed.
    fs::create_directory_symlink(l.tmp / "elsewhere", telemetry::telemetry_dir(l.data));
    EXPECT_TRUE(record_consent(Answers(), l.data, l.log).empty());
    EXPECT_TRUE(fs::is_empty(l.tmp / "elsewhere"));  // never written through the link
    EXPECT_NE(l.log_text().find("could not record the data sharing choices: "), std::string::npos);

    // A data folder that is itself a link is not written through either.
    Scene d;
    fs::create_directories(d.tmp / "other");
    fs::path linked = d.tmp / "linked";
    fs::create_directory_symlink(d.tmp / "other", linked);
    EXPECT_TRUE(record_consent(Answers(), linked, d.log).empty());
    EXPECT_TRUE(fs::is_empty(d.tmp / "other"));
    // The message names the link as it was passed in, not the folder it leads to.
    EXPECT_NE(
        d.log_text().find("could not record the data sharing choices: " + linked.string() + " is not a real folder"),
        std::string::npos);
}

TEST(RecordEula, RecordsThePayloadsTextUnderTheActionsName) {
    Scene r;
    write_file(r.payload / "EULA.md", "Version: 2.0\n\nThe terms.\n");
    auto path = record_eula(Answers().with_action("repair"), r.data, r.payload, r.log);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, eula::record_path(r.data));
    auto rec = eula::read_accepted(r.data);
    ASSERT_TRUE(rec);
    // The action is part of the name in the record, so an acceptance by repair can be told from
    // other sources.
    EXPECT_EQ((*rec)["by"], "installer (repair)");
    // The hash covers the whole text of the file, version line included.
    EXPECT_EQ((*rec)["sha256"], eula::identity("Version: 2.0\n\nThe terms.\n").sha256);
}

TEST(RecordEula, AnUpgradeLeavesAPendingTextToTheApp) {
    Scene r;
    write_file(r.payload / "EULA.md", "Version: 1.0\n\nOld terms.\n");
    record_eula(Answers(), r.data, r.payload, r.log);
    std::string new_text = "Version: 1.1\n\nNew terms.\n";
    // Marks the new text as waiting for the user, before the payload brings the very same text.
    eula::mark_pending(r.data, new_text, 1.0);
    auto before = read_file(eula::record_path(r.data));
    write_file(r.payload / "EULA.md", new_text);
    // The path of the record is returned although nothing is written: the accepted text is still
    // the old one, and accepting the new one is left to the user.
    EXPECT_EQ(record_eula(Answers().with_action("upgrade"), r.data, r.payload, r.log), eula::record_path(r.data));
    EXPECT_EQ(read_file(eula::record_path(r.data)), before);
    EXPECT_NE(
        r.log_text().find("the licence agreement changed in this beta update; the app asks the user to accept it"),
        std::string::npos);
}

}  // namespace
}  // namespace orvane::install::routine
