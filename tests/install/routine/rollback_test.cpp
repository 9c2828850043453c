/*
 * Covers what an installer run needs to go back: a plan of undo actions, a journal of saved system
 * files, and helpers that remove new entries or put the replaced program folder back. Each step
 * registers its undo under a key, and a rollback walks the finished steps from last to first,
 * logging failures without stopping. The journal has to be made before a step touches its files,
 * since it compares and restores against that first look. Links are treated as entries of their
 * own throughout, so files outside the installer's reach stay as they are. The last tests lay out
 * program folders from earlier runs and check which tree stands after an undo.
 */
#include "orvane/install/routine/rollback.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "orvane/install/leftovers/records.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/text/text.hpp"
#include "support/files.hpp"
#include "support/temp_root.hpp"

namespace fs = std::filesystem;
using namespace orvane::install::routine::rollback;
using orvane::install::routine::Log;
using orvane::testing::file_mode;
using orvane::testing::read_file;
using orvane::testing::TempRoot;
using orvane::testing::write_file;

namespace {

// Collects what the log echoes. The returned function points back to this object, so it has to
// outlive the log and is declared before it in the tests.
struct Logged {
    std::vector<std::string> lines;
    Log::Echo fn() {
        return [this](const std::string& s) { lines.push_back(s); };
    }
};

}  // namespace

TEST(Plan, FinishRunsSuccessCallbacksThenCleanupsOnce) {
    for (bool ok : {true, false}) {
        SCOPED_TRACE(ok);
        std::vector<std::string> order;
        Plan plan;
        // The two kinds are registered in turns, to show that success actions run as a group
        // before the cleanups, each group in its own order.
        plan.on_finish([&] { order.push_back("C"); });
        plan.on_success([&] { order.push_back("A"); });
        plan.on_finish([&] { order.push_back("D"); });
        plan.on_success([&] { order.push_back("B"); });
        plan.finish(ok);
        std::vector<std::string> expected = {"C", "D"};
        if (ok) expected = {"A", "B", "C", "D"};
        EXPECT_EQ(order, expected);
        // Finishing empties both lists. After a failed first call the success actions are gone for
        // good, so even finish(true) leaves the count at 2 and not 4.
        plan.finish(true);
        EXPECT_EQ(order.size(), ok ? 4u : 2u);
    }
}

TEST(Plan, FailingAndLateActions) {
    std::vector<std::string> order;
    Plan plan;
    plan.on_finish([&] {
        order.push_back("first");
        // An ordinary exception is swallowed, and the next cleanup still gets its turn.
        throw std::runtime_error("boom");
    });
    plan.on_finish([&] {
        order.push_back("second");
        // Registered while the list is being worked through: it runs neither in this call nor in
        // the next one.
        plan.on_finish([&] { order.push_back("late"); });
    });
    EXPECT_NO_THROW(plan.finish());
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    plan.finish();
    EXPECT_EQ(order.size(), 2u) << "an action registered during finish is dropped";
}

TEST(Plan, InterruptionPassesAndKeepsTheLists) {
    int runs = 0;
    Plan plan;
    plan.on_finish([&] {
        // An interruption is no ordinary failure: it has to reach the caller. Since the lists are
        // kept, a second finish runs the same action again, hence two runs.
        if (++runs == 1) throw orvane::Interrupted{"ctrl-c"};
    });
    EXPECT_THROW(plan.finish(), orvane::Interrupted);
    plan.finish();
    EXPECT_EQ(runs, 2);
}

TEST(Rollback, ReverseOrderEveryOccurrenceAndFailures) {
    TempRoot root;
    Logged logged;
    Log log(root / "l.log", logged.fn());
    std::vector<std::string> undone;
    Plan plan;
    plan.add("copy_files", [&] { undone.push_back("copy-old"); });
    // A second undo under the same key replaces the first, so "copy-old" does not show up below.
    plan.add("copy_files", [&] { undone.push_back("copy"); });
    plan.add("service", [&] {
        undone.push_back("service");
        throw std::runtime_error("service still running");
    });
    // The list names the finished steps, oldest first. Backwards: copy_files runs "copy", service
    // fails, menu has no undo and is skipped without a log line, and the first copy_files runs
    // "copy" again.
    auto failed =
        rollback(plan, {{"copy_files", "Copy"}, {"menu", "Menu"}, {"service", "Service"}, {"copy_files", "Copy"}}, log);
    EXPECT_EQ(undone, (std::vector<std::string>{"copy", "service", "copy"}));
    // Failures come back by title, ready to be shown to the user, and the steps before the failed
    // one are still undone.
    EXPECT_EQ(failed, std::vector<std::string>{"Service"});
    EXPECT_EQ(logged.lines, (std::vector<std::string>{
                                "Rolling back: Copy",
                                "Rolling back: Service",
                                "warn: could not undo 'Service': service still running",
                                "Rolling back: Copy",
                            }));
    logged.lines.clear();
    EXPECT_TRUE(rollback(plan, {}, log).empty());
    EXPECT_TRUE(logged.lines.empty());
}

TEST(Rollback, StepsWithTheSameTitleKeepTheirOwnUndos) {
    TempRoot root;
    Logged logged;
    Log log(root / "l.log", logged.fn());
    std::vector<std::string> undone;
    Plan plan;
    plan.add("remove_menu", [&] { undone.push_back("menu"); });
    plan.add("remove_start_menu", [&] { undone.push_back("start menu"); });
    // The undo is found by the key in the first field. Had the title been used, one of these two
    // steps would have lost its undo.
    EXPECT_TRUE(
        rollback(plan, {{"remove_menu", "Remove the menu"}, {"remove_start_menu", "Remove the menu"}}, log).empty());
    EXPECT_EQ(undone, (std::vector<std::string>{"start menu", "menu"}));
}

TEST(FileJournal, RestoresChangedFilesByteForByteWithModeAndRemovesNewOnes) {
    TempRoot root;
    fs::path unit = root / "etc" / "orvane.service";
    fs::path rules = root / "etc" / "50-orvane.rules";
    fs::path created = root / "etc" / "new.desktop";
    // The length is given because the text holds a zero byte, at which a plain literal would end:
    // 9 bytes for the first line, 1 zero byte, 6 for "binary", then 0xff and the line feed make
    // 18.
    std::string content("line one\n\0binary\xff\n", 18);
    write_file(unit, content);
    ::chmod(unit.c_str(), 0640);
    write_file(rules, "rules\n");
    fs::create_directories(root / "tmp");
    // The last path is the first one in another spelling. It must not be saved a second time, so
    // the copies are 0 and 1, and there is no 2.
    FileJournal journal({unit, rules, created, fs::path(root.path().string() + "//etc/./orvane.service/")},
                        root / "tmp");
    EXPECT_EQ(journal.dir().parent_path(), root / "tmp");
    EXPECT_EQ(journal.dir().filename().string().rfind("orvane-rollback-", 0), 0u);
    // The tidy-up of a later run knows the journal by its name, and the run by the process id in it.
    namespace lo = orvane::install::leftovers;
    EXPECT_EQ(lo::match(journal.dir().filename().string()), (lo::NameMatch{"rollback", ::getpid()}));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(journal.dir())) names.push_back(e.path().filename().string());
    EXPECT_TRUE(lo::contents_ok(lo::ROLLBACK, names));
    // Saved system files may hold private settings, so the folder is closed to other users.
    EXPECT_EQ(file_mode(journal.dir()), 0700u);
    EXPECT_TRUE(fs::exists(journal.dir() / "0"));
    EXPECT_TRUE(fs::exists(journal.dir() / "1"));
    EXPECT_FALSE(fs::exists(journal.dir() / "2"));

    // Both content and mode are changed, since the restore has to bring back each of them.
    write_file(unit, "rewritten by the step\n");
    ::chmod(unit.c_str(), 0644);
    fs::remove_all(root / "etc");  // parent gone too
    write_file(created, "made by the step\n");
    fs::remove(rules);

    // At this point unit and rules are missing and created exists, the reverse of what the journal
    // saw.
    journal.restore();
    EXPECT_EQ(read_file(unit), content);
    EXPECT_EQ(file_mode(unit), 0640u);
    EXPECT_EQ(read_file(rules), "rules\n");
    EXPECT_FALSE(fs::exists(created));
    // Restoring does not use up the copies, so it may be run again after a failure halfway.
    journal.restore();  // repeatable
    EXPECT_EQ(read_file(unit), content);

    EXPECT_TRUE(journal.existed(unit));
    // Paths are compared after their spelling is evened out, so the extra dot makes no difference.
    // A path that was not given counts as not having existed.
    EXPECT_TRUE(journal.existed(root / "etc" / "." / "orvane.service"));
    EXPECT_FALSE(journal.existed(created));
    EXPECT_FALSE(journal.existed(root / "never-given"));

    journal.discard();
    EXPECT_FALSE(fs::exists(journal.dir()));
    // The answer is kept in memory and outlives the copies on disk.
    EXPECT_TRUE(journal.existed(unit));
    write_file(created, "again\n");
    // The order matters: created was missing before and needs no copy, so it is deleted first;
    // then unit has no copy left and the restore throws.
    EXPECT_THROW(journal.restore(std::vector<fs::path>{created, unit, rules}), std::exception);
    EXPECT_FALSE(fs::exists(created)) << "paths before the failure are still handled";
}

TEST(FileJournal, LinksAreNeverFollowed) {
    TempRoot root;
    fs::create_directories(root / "tmp");
    fs::path target = root / "elsewhere.txt";
    write_file(target, "not ours\n");
    fs::path saved = root / "etc" / "unit";
    write_file(saved, "saved\n");
    fs::path was_link = root / "etc" / "was-link";
    fs::create_symlink(target, was_link);
    fs::path was_folder = root / "etc" / "was-folder";
    fs::create_directories(was_folder);

    FileJournal journal({saved, was_link, was_folder}, root / "tmp");
    EXPECT_EQ(journal.was(was_link), FileJournal::Was::link);
    EXPECT_TRUE(journal.existed(was_link));
    // A folder is neither a file nor a link to the journal. It is not saved, and existed says
    // false although something stands there.
    EXPECT_FALSE(journal.existed(was_folder));

    // The step replaced the saved file by a link to someone else's file, and wrote through neither link.
    fs::remove(saved);
    // Opening this path for writing would now change the other file, so the restore has to take
    // the link away first.
    fs::create_symlink(target, saved);
    fs::remove(was_link);
    write_file(was_link, "written by the step\n");
    journal.restore();
    EXPECT_FALSE(fs::is_symlink(saved));
    EXPECT_EQ(read_file(saved), "saved\n");
    EXPECT_EQ(read_file(target), "not ours\n");
    EXPECT_TRUE(fs::is_symlink(was_link)) << "a link goes back as a link";
    EXPECT_EQ(fs::read_symlink(was_link), target);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_directory(was_folder)) << "a folder is left alone";

    // A path never journalled: a file or link there is deleted.
    fs::path stray = root / "etc" / "stray";
    write_file(stray, "x");
    // An explicit list may hold paths the journal does not know. They are treated like names that
    // were missing before.
    journal.restore(std::vector<fs::path>{stray});
    EXPECT_FALSE(fs::exists(stray));
}

// Each path goes back as what it was: a link with its very target text (a dangling one too), a file with
// its content, owner and mode, a missing name as missing; as_before tells whether that is so.
TEST(FileJournal, PutsBackLinksFilesWithTheirOwnersAndMissingNames) {
    TempRoot root;
    fs::create_directories(root / "tmp");
    const fs::path link = root / "etc" / "orvane.service", file = root / "etc" / "50-orvane.rules",
                   missing = root / "etc" / "orvane-update.path", kept = root / "etc" / "kept.service";
    write_file(root / "admin" / "orvane.service", "the administrator's unit\n");
    fs::create_directories(root / "etc");
    // A relative target, so a restore that resolved the link and stored a full path would be
    // noticed.
    fs::create_symlink("../admin/orvane.service", link);
    // A dangling link: a check that follows links would take this name for missing.
    fs::create_symlink("nowhere.service", kept);
    write_file(file, "rule\n");
    ::chmod(file.c_str(), 0640);
    // Only root can give a file away; others keep their own ids.
    const bool root_run = ::geteuid() == 0;
    // Gives the file ids that are not the test's own, so a restore that forgets the owner is
    // caught when run as root.
    if (root_run) ASSERT_EQ(::lchown(file.c_str(), 4321, 4322), 0);
    struct stat before {};
    ::lstat(file.c_str(), &before);

    FileJournal journal({link, file, missing, kept}, root / "tmp");
    EXPECT_EQ(journal.was(link), FileJournal::Was::link);
    EXPECT_EQ(journal.was(file), FileJournal::Was::file);
    EXPECT_EQ(journal.was(missing), FileJournal::Was::missing);
    // Right after the snapshot every path has to count as unchanged, the missing name and the
    // dangling link included.
    for (const auto& p : {link, file, missing, kept}) EXPECT_TRUE(journal.as_before(p)) << p;

    // The step writes a file in the link's place, rewrites the rule as its own and links the missing name.
    fs::remove(link);
    write_file(link, "the installer's unit\n");
    fs::remove(file);
    // The content is the same as before, so as_before has to notice the changed mode too, and the
    // owner when run as root.
    write_file(file, "rule\n");
    ::chmod(file.c_str(), 0644);
    fs::create_symlink(root / "admin" / "orvane.service", missing);
    for (const auto& p : {link, file, missing}) EXPECT_FALSE(journal.as_before(p)) << p;
    // Remembers the inode of the untouched link, to tell a link left in place from one deleted and
    // made anew.
    struct stat kept_before {};
    ::lstat(kept.c_str(), &kept_before);

    journal.restore();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path("../admin/orvane.service"));
    EXPECT_EQ(read_file(root / "admin" / "orvane.service"), "the administrator's unit\n");
    struct stat after {};
    ::lstat(file.c_str(), &after);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // Looks at the name itself. A plain exists would follow a link and call a dangling one
    // missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
    EXPECT_TRUE(fs::exists(root / "admin" / "orvane.service")) << "what the link led to stays";
    struct stat kept_after {};
    ::lstat(kept.c_str(), &kept_after);
    EXPECT_EQ(kept_after.st_ino, kept_before.st_ino) << "a link already as it was is left alone";
    for (const auto& p : {link, file, missing, kept}) EXPECT_TRUE(journal.as_before(p)) << p;
    // A link whose target text changed is not as it was.
    fs::remove(link);
    // Leads to the same file as the old link, but by its full path. The text is compared, not the
    // file it reaches.
    fs::create_symlink(root / "admin" / "orvane.service", link);
    EXPECT_FALSE(journal.as_before(link));
    journal.restore(std::vector<fs::path>{link});
    EXPECT_EQ(fs::read_symlink(link), fs::path("../admin/orvane.service"));
}

TEST(FileJournal, DotDotIsNotFoldedAway) {
    // "link/../f" names the file beside the link's target, not "f" beside the link: the journal must
    // save and put back that file, and never touch the lexical look-alike.
    TempRoot root;
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "real" / "sub");
    fs::create_directory_symlink(root / "real" / "sub", root / "link");
    write_file(root / "real" / "f", "behind the link\n");
    write_file(root / "f", "look-alike\n");
    // The system follows the link to real/sub first and then goes up, so this names real/f.
    // Shortening it as text would give f in the root folder, which is another file.
    const fs::path through = root / "link" / ".." / "f";

    FileJournal journal({through, root / "f"}, root / "tmp");
    EXPECT_TRUE(fs::exists(journal.dir() / "0"));
    EXPECT_TRUE(fs::exists(journal.dir() / "1")) << "two distinct paths, two copies";
    EXPECT_EQ(read_file(journal.dir() / "0"), "behind the link\n");

    write_file(root / "real" / "f", "changed by the step\n");
    // Restores the one path alone; the look-alike must neither be used nor written.
    journal.restore(std::vector<fs::path>{through});
    EXPECT_EQ(read_file(root / "real" / "f"), "behind the link\n");
    EXPECT_EQ(read_file(root / "f"), "look-alike\n");
    // The ".." stays in the key, while a double slash, a single dot and a slash at the end go,
    // since dropping those does not change which file is meant.
    EXPECT_EQ(journal_key(through), through);
    EXPECT_EQ(journal_key(fs::path("a//./b/")), fs::path("a/b"));
}

TEST(FileJournal, FailedConstructionRemovesItsFolder) {
    TempRoot root;
    fs::create_directories(root / "tmp");
    write_file(root / "saved", "x");
    // The first file is saved, then a name the system refuses to look at ends the snapshot.
    fs::path refused = root / std::string(300, 'n');
    EXPECT_THROW(FileJournal({root / "saved", refused}, root / "tmp"), std::exception);
    // No destructor runs for an object whose constructor threw, so the constructor itself has to
    // clear away the folder and the copy already in it.
    EXPECT_TRUE(fs::is_empty(root / "tmp"));
    // The parent for the journal has to be there already; a missing one is an error.
    EXPECT_THROW(FileJournal({root / "saved"}, root / "missing"), std::exception);
}

TEST(FileJournal, ASwappedJournalFolderNeitherFeedsTheRestoreNorLosesItsFiles) {
    TempRoot root;
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "etc");
    const fs::path unit = root / "etc" / "orvane.service";
    write_file(unit, "before\n");
    FileJournal journal({unit}, root / "tmp");
    // Someone moves the journal folder away and puts a folder with a copy of their choosing in its place.
    const fs::path moved = root / "moved";
    fs::rename(journal.dir(), moved);
    fs::create_directory(journal.dir());
    write_file(journal.dir() / "0", "planted\n");
    write_file(unit, "after\n");
    // The copy must come from the folder the journal made, wherever that is now, and not from
    // whatever stands under its name.
    journal.restore();
    EXPECT_EQ(read_file(unit), "before\n");
    // The same rule holds for cleaning up: the copies in the moved folder go, while the folder now
    // standing under the journal's name keeps its file.
    journal.discard();
    EXPECT_EQ(read_file(journal.dir() / "0"), "planted\n");  // not theirs to lose either
    EXPECT_TRUE(fs::is_empty(moved));
}

TEST(FileJournal, TheFolderGoesWithTheJournal) {
    TempRoot root;
    fs::create_directories(root / "tmp");
    write_file(root / "saved", "x");
    {
        FileJournal journal({root / "saved"}, root / "tmp");
        EXPECT_FALSE(fs::is_empty(root / "tmp"));
    }
    EXPECT_TRUE(fs::is_empty(root / "tmp"));
}

TEST(Entries, SnapshotAndRemoveNew) {
    TempRoot root;
    // A missing folder gives nullopt and an empty one an empty set. remove_new relies on the
    // difference.
    EXPECT_FALSE(entries(root / "missing").has_value());
    fs::path data = root / "data";
    fs::create_directories(data);
    EXPECT_EQ(entries(data), std::set<std::string>{});
    write_file(data / "old.txt", "keep");
    // Holds just "old.txt", so whatever is added from here on counts as new.
    auto before = entries(data);
    ASSERT_TRUE(before);
    write_file(data / "new.txt", "x");
    write_file(data / "newdir" / "deep" / "f", "x");
    fs::path outside = root / "outside";
    write_file(outside / "precious", "p");
    // A name starting with a dot counts as an entry too. The link itself has to go, and what it
    // leads to has to stay.
    fs::create_directory_symlink(outside, data / ".link");
    remove_new(data, before);
    EXPECT_EQ(entries(data), std::set<std::string>{"old.txt"});
    EXPECT_EQ(read_file(outside / "precious"), "p");

    // nullopt says that the folder did not exist before, so all of it goes, old.txt included. With
    // an empty set the folder itself would have been there before.
    remove_new(data, std::nullopt);
    EXPECT_FALSE(fs::exists(data));
    EXPECT_NO_THROW(remove_new(root / "missing", std::nullopt));
    EXPECT_TRUE(fs::exists(outside / "precious"));
}

TEST(RemoveTreeQuietly, NeverFollowsLinks) {
    TempRoot root;
    write_file(root / "outside" / "precious", "p");
    write_file(root / "tree" / "a" / "b", "x");
    fs::create_directory_symlink(root / "outside", root / "tree" / "a" / "link");
    fs::create_directory_symlink(root / "outside", root / "top-link");
    // A link given as the tree is left alone entirely: neither the link nor the folder behind it
    // is removed.
    remove_tree_quietly(root / "top-link");
    EXPECT_TRUE(fs::is_symlink(root / "top-link"));
    // A link inside the tree is different: it goes as an entry of its parent, without a step into
    // its target.
    remove_tree_quietly(root / "tree");
    EXPECT_FALSE(fs::exists(root / "tree"));
    EXPECT_EQ(read_file(root / "outside" / "precious"), "p");
}

TEST(RestoreApp, Cases) {
    struct Case {
        const char* name;
        bool has_aside;
        // Whether a program folder stood there before the step. It decides only when no tree was
        // set aside: then a new folder is removed and an older one stays.
        bool had_app;
        const char* expect;  // content of app/marker, or "" for no app folder
    };
    const Case cases[] = {
        {"aside put back", true, true, "old"},
        {"aside put back for a new folder too", true, false, "old"},
        {"new app removed", false, false, ""},
        {"nothing kept aside", false, true, "new"},
    };
    // An aside folder no swap made (no record) is not taken for the replaced tree.
    {
        TempRoot root;
        const fs::path app = root / "opt" / "app";
        write_file(app / "marker", "ran");
        write_file(root / "opt" / "app.old" / "marker", "leftover");
        // Without the swap's marker, app.old may be a leftover of some other run. Both trees stay,
        // or the one that ran would be lost for it.
        restore_app(app, true);
        EXPECT_EQ(read_file(app / "marker"), "ran");
        EXPECT_EQ(read_file(root / "opt" / "app.old" / "marker"), "leftover");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        fs::path app = root / "opt" / "app";
        write_file(app / "marker", "new");
        if (c.has_aside) {
            write_file(root / "opt" / "app.old" / "marker", "old");
            // The marker is what makes this folder the tree moved aside by the swap, in contrast
            // to the leftover in the block above.
            write_file(root / "opt" / "app.old" / std::string(orvane::install::routine::MOVED_ASIDE_MARKER), "");
        }
        restore_app(app, c.had_app);
        if (std::string(c.expect).empty()) {
            EXPECT_FALSE(fs::exists(app));
        } else {
            EXPECT_EQ(read_file(app / "marker"), c.expect);
        }
        // Holds for each case: the aside tree was moved back to app, or there was none.
        EXPECT_FALSE(fs::exists(root / "opt" / "app.old"));
    }
}

// The copy step's undo tells the executor whether the tree that ran stands in place again: after a swap and
// its undo, for installs of this version and of earlier ones (trees without any marker).
TEST(AppUndo, ChecksThatTheTreeThatRanIsBack) {
    namespace r = orvane::install::routine;
    struct Case {
        const char* name;
        // "missing", "plain" (no marker, as earlier versions leave it), "cut" (the same without the core
        // program), "copying" (a copy cut short) or "complete"
        const char* app;
        const char* aside;  // "missing", "plain", "cut", "complete" or "recorded" (set aside by a swap)
        bool aside_lost;    // the aside folder vanished before the undo
        const char* ran;    // app/which after the undo, "" for no app folder
        const char* note;   // what the check reports: "" nothing, "incomplete" or "unknown" (which ran)
    };
    // An example: app has no marker but app.old has the one for a finished copy. Then app is a
    // copy that was killed, and app.old ran, so the undo has to bring back "aside". If neither
    // tree has a marker and both hold the core program, nothing tells them apart and the check
    // reports "unknown".
    const Case cases[] = {
        {"upgrade put back", "complete", "missing", false, "app", ""},
        {"an earlier version's app put back", "plain", "missing", false, "app", ""},
        {"an earlier version's app and leftover: which ran is unknown", "plain", "plain", false, "app", "unknown"},
        {"a stale leftover beside a finished app", "complete", "plain", false, "app", ""},
        {"a killed copy: the marked aside ran", "plain", "complete", false, "aside", ""},
        {"the kept leftover put back", "missing", "plain", false, "aside", ""},
        {"fresh install undone", "missing", "missing", false, "", ""},
        {"the tree that ran was lost", "plain", "missing", true, "new", "incomplete"},
        {"only a copy cut short was there", "copying", "missing", false, "app", "incomplete"},
        {"a copy cut short beside the recorded tree that ran", "copying", "recorded", false, "aside", ""},
        // A run stopped before it moved an earlier version's app aside: the marker is not about app.
        {"an earlier app beside the copying marker and a leftover", "copying", "plain", false, "app", ""},
        // An earlier version's copy killed halfway: a tree without the core program never ran.
        {"an earlier version's cut-short copy beside the whole tree", "cut", "plain", false, "aside", ""},
        {"an earlier version's whole tree beside a cut-short one", "plain", "cut", false, "app", ""},
        {"only an earlier version's cut-short copy", "cut", "missing", false, "app", "incomplete"},
        {"two cut-short trees", "cut", "cut", false, "app", "incomplete"},
    };
    const std::string marker(r::COMPLETE_MARKER);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        const fs::path app = root / "opt" / "app", aside = root / "opt" / "app.old";
        // Each tree names itself in its file "which", so one read after the undo tells which tree
        // stands in place: "new" here, "app" or "aside" below.
        write_file(root / "src" / "which", "new");
        write_file(r::payload_exe(root / "src"), "new core");
        // Copied into strings, since comparing the table's char pointers would compare addresses
        // and not text.
        const std::string a = c.app, o = c.aside, note = c.note;
        if (a != "missing") write_file(app / "which", "app");
        // A tree marked as copying gets the core program too, so it differs from "plain" in its
        // marker alone.
        if (a != "missing" && a != "cut") write_file(r::payload_exe(app), "app core");
        if (a == "complete") write_file(app / marker, "");
        if (a == "copying") write_file(r::copying_marker(app), "");
        if (o != "missing") write_file(aside / "which", "aside");
        if (o != "missing" && o != "cut") write_file(r::payload_exe(aside), "aside core");
        if (o == "complete") write_file(aside / marker, "");
        if (o == "recorded") write_file(aside / std::string(r::MOVED_ASIDE_MARKER), "");
        Plan plan;
        bool after = false;
        // Made before the swap, while the trees still stand as the case laid them out; afterwards
        // the new tree is in place of app. The callback has to run as part of the undo.
        Undo undo = app_undo(plan, app, [&after] { after = true; });
        EXPECT_TRUE(plan.shortfalls().empty());  // nothing is judged before the undo ran
        r::swap_dir(root / "src", app, r::copy_tree, true);
        // With the aside tree gone there is nothing to put back. The new tree stays in app, and
        // the check has to report that the one that ran is not there.
        if (c.aside_lost) remove_tree_quietly(aside);
        undo();
        EXPECT_TRUE(after);
        if (std::string(c.ran).empty()) {
            EXPECT_FALSE(fs::exists(app));
        } else {
            EXPECT_EQ(read_file(app / "which"), c.ran);
            // The swap's marker belongs to a tree set aside and must not stay in one that is back
            // in use.
            EXPECT_FALSE(fs::exists(app / std::string(r::MOVED_ASIDE_MARKER)));
        }
        // The marker is back only with a copy cut short put back.
        EXPECT_EQ(fs::exists(r::copying_marker(app)), a == "copying" && note == "incomplete");
        // Asked after the undo, the plan reports at most one shortfall. The "incomplete" text
        // names app; the "unknown" text names both folders, so the user can look at each.
        const auto missing = plan.shortfalls();
        if (note == "incomplete")
            EXPECT_EQ(missing, std::vector<std::string>{
                                   orvane::t("installer.rollback.app_incomplete", {{"app", app.string()}})});
        else if (note == "unknown")
            EXPECT_EQ(missing, std::vector<std::string>{orvane::t("installer.rollback.app_unknown",
                                                                  {{"app", app.string()}, {"aside", aside.string()}})});
        else
            EXPECT_TRUE(missing.empty());
        // Both trees stay when which ran cannot be told.
        if (note == "unknown") EXPECT_EQ(read_file(aside / "which"), "aside");
    }
}
