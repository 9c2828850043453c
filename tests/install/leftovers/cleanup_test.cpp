/*
 * Runs the removal of folders left by earlier setup runs against real files in a temporary folder,
 * and checks what is returned, what is logged and what stays on disk. A candidate is found by its
 * name, judged on its own status, then against the running processes and its contents, renamed to
 * a ".removing" name and only then deleted. The fixture's options replace single steps, such as
 * the status read, the rename or the process listing, so a test can fail or alter just that step.
 * Later tests go through clean_system, with the backend and the platform layer replaced by fakes.
 */
#include "orvane/install/leftovers/cleanup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/routine/records.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/posix/unique_fd.hpp"
#include "orvane/text_forms.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_exec.hpp"
#include "support/deep_tree.hpp"
#include "support/fake_winapi.hpp"
#include "support/mount_namespace.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::leftovers {
namespace {

using orvane::testing::FakeBackend;
using orvane::testing::FakeExec;
using orvane::testing::FakeWinApi;
using orvane::testing::TempDirTest;
using orvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Seconds since the epoch as a double, the same scale as a folder's mtime and options.started, so
// the three can be compared and shifted by fractions of a second.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// symlink_status looks at the link itself, so a dangling link counts as present. fs::exists would
// follow it and report nothing there, hiding a leftover link from the checks.
bool exists_no_follow(const fs::path& p) { return fs::symlink_status(p).type() != fs::file_type::not_found; }

// A scan folder with stale setup folders in it, a log whose echoed lines the test reads, and a clean
// whose process listing and owner check the test controls.
class Cleanup : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tmp = root / "tmp";
        fs::create_directories(tmp);
        log = std::make_unique<routine::Log>(root / "installer.log",
                                             [this](const std::string& line) { lines.push_back(line); });
        options.processes = [this] {
            // Counting the calls lets a test show that no listing was taken, or that one listing
            // served several folders. The snapshot is returned as it stands at the time of the
            // call, so tests may change it after SetUp.
            ++listings;
            return snapshot;
        };
        options.owner_ok = [](const Leftover&, const FolderStatus&) { return true; };
        // A folder must be older than the setup run to be removed. Setting the start a minute
        // ahead lets folders made during the test pass that check.
        options.started = now_seconds() + 60;
    }

    // A folder as the installer makes it: mode 0700, holding `names` (files; a trailing "/" makes a folder).
    fs::path make(const std::string& name, const std::vector<std::string>& names = {}, mode_t mode = 0700) {
        const fs::path p = tmp / name;
        // The mode is set with chmod, and only after filling. The mode given at creation passes
        // through the umask, and one without write permission, such as 0500, would stop an
        // ordinary user from adding the entries.
        fs::create_directories(p);
        for (const auto& n : names) {
            if (!n.empty() && n.back() == '/')
                fs::create_directories(p / n);
            else
                write_file(p / n, "0123456789");
        }
        ::chmod(p.c_str(), mode);
        return p;
    }

    // The same folder stands in all five lists of roots, so a name is found whichever list its
    // kind is looked up in. The tests still expect one log line per folder.
    std::vector<fs::path> run() { return clean(*log, Roots{{tmp}, {tmp}, {tmp}, {tmp}, {tmp}}, options); }

    // Builds from the options what the checks need to judge a single folder, so a reason can be
    // tested without a scan or a removal. The snapshot is referred to, not copied, so changes a
    // test makes to it show in the next judgement.
    detail::Judgement judgement() {
        detail::Judgement j;
        j.windows = options.windows;
        j.owner_ok = options.owner_ok;
        j.started = options.started;
        j.snapshot = &snapshot;
        j.lstat = options.lstat;
        // Protected paths are brought to their real form here, before any comparison, so a path
        // given through a link still matches the folder it leads to.
        for (const auto& p : options.protect) j.keep.push_back(detail::normal_real(p, options.windows));
        return j;
    }
    // Gives the reason for leaving a folder, or an empty string when nothing speaks against
    // removing it. A name that match does not recognise is judged as a payload folder without a
    // process id.
    std::string why(const fs::path& p) {
        const auto m = match(p.filename().string());
        return detail::why_not(Leftover{p, m ? m->kind : "payload", m ? m->pid : std::nullopt}, judgement());
    }

    fs::path tmp;
    // Filled by the log's echo callback, in the order written. Tests that run the cleanup more
    // than once clear it in between.
    std::vector<std::string> lines;
    std::unique_ptr<routine::Log> log;
    ProcessSnapshot snapshot;
    int listings = 0;
    CleanOptions options;
};

// One thing is spoiled at a time and put back afterwards, so each expected reason can come only
// from the check under test.
TEST_F(Cleanup, ReasonsInTheirOrder) {
    const fs::path ok = make("orvane-payload-aaaaaaaa", {"payload/"});
    EXPECT_EQ(why(ok), "");
    EXPECT_THAT(why(tmp / "orvane-payload-missing1"), StartsWith("cannot inspect it ("));

    write_file(tmp / "orvane-payload-isafile1", "");
    EXPECT_EQ(why(tmp / "orvane-payload-isafile1"), "not a plain folder");
    // The link leads to a folder that passes by itself, so the refusal shows that the link is
    // judged and not its target.
    fs::create_directory_symlink(ok, tmp / "orvane-payload-islink01");
    EXPECT_EQ(why(tmp / "orvane-payload-islink01"), "not a plain folder");

    // With the mask 077, 0750 leaves 050 and 02701 leaves 01, so both are refused, while 0500 and
    // 01700 leave 0 and pass. The message prints the whole mode, including the setgid bit of
    // 02701.
    EXPECT_EQ(why(make("orvane-payload-mode0750", {}, 0750)), "its mode is 0o750, not 0700");
    EXPECT_EQ(why(make("orvane-payload-mode2701", {}, 02701)), "its mode is 0o2701, not 0700");
    EXPECT_EQ(why(make("orvane-payload-mode0500", {}, 0500)), "");
    const fs::path sticky = make("orvane-payload-mode1700", {}, 01700);
    EXPECT_EQ(why(sticky), "");  // only group and other bits count
    // On Windows the mode bits are not judged, so even 0777 passes. The flag is reset afterwards
    // because the later checks rely on the POSIX rules.
    options.windows = true;
    EXPECT_EQ(why(make("orvane-payload-mode0777", {}, 0777)), "");
    options.windows = false;

    options.owner_ok = [](const Leftover&, const FolderStatus&) { return false; };
    EXPECT_EQ(why(ok), "it is not owned by the installer's account");
    options.owner_ok = [](const Leftover&, const FolderStatus&) { return true; };

    // The comparison is strict: a folder whose mtime equals the start is not older and stays. One
    // millisecond later it passes; doubles of this size are about 0.24 microseconds apart, so the
    // difference is not lost.
    options.started = folder_status(ok).mtime;
    EXPECT_EQ(why(ok), "it is not older than this setup run");
    options.started = folder_status(ok).mtime + 0.001;
    EXPECT_EQ(why(ok), "");
    options.started = now_seconds() + 60;

    // The number after "orvane-installer-" is the process id of the maker, here 4242. While the
    // snapshot lists that process the folder stays, whatever else is true of it.
    const fs::path made = make("orvane-installer-4242-1-x", {"orvane-installer", "payload.tar"});
    snapshot.pids = {4242};
    EXPECT_EQ(why(made), "the setup program that made it (process 4242) is still running");
    // With 4242 gone from the list the next check decides: a text naming a path below the folder
    // counts as use of it.
    snapshot.pids = {1};
    snapshot.texts = {"/elsewhere", (made / "payload.tar").string()};
    EXPECT_EQ(why(made), "a running program uses it");
    // Linux adds " (deleted)" to the path of a file or folder that has been removed. Such a text
    // names neither this folder nor anything below it, so it does not hold the folder.
    snapshot.texts = {made.string() + " (deleted)"};
    EXPECT_EQ(why(made), "");

    // "payload/" belongs in such a folder, so the extra file alone causes the refusal. One unknown
    // entry is enough to keep the whole folder.
    EXPECT_EQ(why(make("orvane-payload-foreign1", {"payload/", "mine.txt"})),
              "it holds files the installer did not put there");
}

TEST_F(Cleanup, ProtectedFoldersAtOrBelowOnly) {
    const fs::path a = make("orvane-payload-aaaaaaaa");
    // Its path begins with the whole text of the first folder's path. A comparison by plain prefix
    // would wrongly take the first folder as protected; the match has to end at a path separator.
    const fs::path sibling = make("orvane-payload-aaaaaaaa_x");  // not a leftover name; only its path matters
    options.protect = {sibling};
    EXPECT_EQ(why(a), "");
    options.protect = {a};
    EXPECT_EQ(why(a), "this setup run uses it");
    // Protecting something deep inside has to protect the folder around it as well, since removal
    // would take both.
    options.protect = {a / "payload" / "deeper"};  // need not exist
    EXPECT_EQ(why(a), "this setup run uses it");
    options.protect = {tmp};  // the folder lies inside a protected one: not held by this test
    EXPECT_EQ(why(a), "");
    // Protected paths are compared as real paths.
    fs::create_directory_symlink(tmp, root / "tmp-link");
    // Both the link in the middle and the trailing "." have to be resolved before the paths can
    // match.
    options.protect = {root / "tmp-link" / "orvane-payload-aaaaaaaa" / "."};
    EXPECT_EQ(why(a), "this setup run uses it");
}

TEST_F(Cleanup, InUseThroughALinkedTemporaryFolder) {
    make("orvane-payload-aaaaaaaa", {"payload/"});
    fs::create_directory_symlink(tmp, root / "linked");
    // The folder is reached by a path that differs from the one in the snapshot. The judgement has
    // to resolve it first, or the use would go unnoticed and the folder would be removed.
    const fs::path via_link = root / "linked" / "orvane-payload-aaaaaaaa";
    // The kernel names what a process holds by its real path.
    snapshot.texts = {(tmp / "orvane-payload-aaaaaaaa" / "payload").string()};
    EXPECT_EQ(why(via_link), "a running program uses it");
    EXPECT_THAT(clean(*log, Roots{{}, {root / "linked"}, {}, {}, {}}, options), IsEmpty());
    EXPECT_TRUE(fs::exists(tmp / "orvane-payload-aaaaaaaa"));
}

TEST_F(Cleanup, ReparsePointsAndUnlistableFolders) {
    const fs::path a = make("orvane-payload-aaaaaaaa");
    options.lstat = [](const fs::path& p) {
        FolderStatus st = folder_status(p);
        // Everything else in this status is that of a real folder with mode 0700, so the added
        // attributes alone cause the refusal.
        st.attributes = REPARSE | 0x10;
        return st;
    };
    EXPECT_EQ(why(a), "not a plain folder");
    // A status that says folder where listing finds none.
    write_file(tmp / "orvane-payload-bbbbbbbb", "");
    // Whatever path is asked about, the status of the good folder comes back. The plain file
    // therefore passes the status checks and fails only when its entries are to be read.
    options.lstat = [a](const fs::path&) { return folder_status(a); };
    EXPECT_THAT(why(tmp / "orvane-payload-bbbbbbbb"), StartsWith("cannot list it ("));
}

// A name that fits no leftover pattern is no candidate. With nothing to judge, the processes are
// not listed and nothing is logged.
TEST_F(Cleanup, NothingFoundListsNoProcesses) {
    make("unrelated");
    EXPECT_THAT(run(), IsEmpty());
    EXPECT_EQ(listings, 0);
    EXPECT_THAT(lines, IsEmpty());
}

TEST_F(Cleanup, FailingProcessListingTouchesNothing) {
    const fs::path a = make("orvane-payload-aaaaaaaa");
    // Without a listing nobody can tell which folders are in use, so all are left. The failure is
    // told once as a warning, with the exception's text in brackets, and not once for each folder.
    options.processes = []() -> ProcessSnapshot { throw std::runtime_error("no access"); };
    EXPECT_THAT(run(), IsEmpty());
    EXPECT_THAT(lines, ElementsAre("warn: left the files of earlier setup runs: cannot list the running programs "
                                   "(no access)"));
    EXPECT_TRUE(fs::exists(a));
}

TEST_F(Cleanup, RemovesWhatPassesAndLeavesTheRest) {
    const fs::path a = make("orvane-payload-aaaaaaaa", {"payload/"});
    // Sizes are rounded to the nearest megabyte: these 1,600,000 bytes are told as 2 MB and the 20
    // bytes in the installer folder as 0 MB. Rounding down would give 1 for the first, rounding up
    // 1 for the second.
    write_file(a / "payload" / "big", std::string(1'600'000, 'x'));
    const fs::path kept = make("orvane-update-bbbbbbbb", {"readme.txt"});
    const fs::path b = make("orvane-installer-12-1-z", {"orvane-installer.bin", "payload.tar.xz", "lib/"});
    // The names an unpacked installer may hold. They cover the three entries of the installer
    // folder, but have no bearing on readme.txt in the update folder, which therefore stays.
    options.reference = std::vector<std::string>{"orvane-installer.bin", "payload.tar.xz", "lib"};

    EXPECT_THAT(run(), UnorderedElementsAre(b, a));
    EXPECT_THAT(lines, UnorderedElementsAre(
                           "Removed " + b.string() + " (0 MB), left by an earlier setup run that did not finish.",
                           "Removed " + a.string() + " (2 MB), left by an earlier setup run that did not finish.",
                           "Left " + kept.string() + ": it holds files the installer did not put there."));
    // One listing serves the judgement of all three folders.
    EXPECT_EQ(listings, 1);
    EXPECT_FALSE(exists_no_follow(a));
    // Removal works on the renamed folder, so the new name has to be gone as well as the old one.
    EXPECT_FALSE(exists_no_follow(tmp / "orvane-payload-aaaaaaaa.removing"));
    EXPECT_FALSE(exists_no_follow(b));
    EXPECT_TRUE(fs::exists(kept / "readme.txt"));
}

TEST_F(Cleanup, LinksInsideAreRemovedNotFollowed) {
    const fs::path outside = root / "outside";
    write_file(outside / "precious", "keep me");
    const fs::path a = make("orvane-payload-aaaaaaaa", {"payload/"});
    // One link to a folder and one to a file: both must be deleted as links. Descending through
    // the first would delete the file outside.
    fs::create_directory_symlink(outside, a / "payload" / "to-folder");
    fs::create_symlink(outside / "precious", a / "payload" / "to-file");
    EXPECT_THAT(run(), ElementsAre(a));
    EXPECT_FALSE(exists_no_follow(a));
    EXPECT_EQ(orvane::testing::read_file(outside / "precious"), "keep me");
}

TEST_F(Cleanup, SomethingInTheWay) {
    const fs::path a = make("orvane-payload-aaaaaaaa");
    // This name differs from the one the rename would use, so it blocks nothing, and no line is
    // expected for it.
    fs::create_symlink(root / "nowhere", tmp / "orvane-payload-aaaaaaaa.removing.x");
    fs::create_symlink(root / "nowhere", tmp / "orvane-payload-aaaaaaaa.removing");  // dangling counts
    // The dangling link under the ".removing" name is itself found and judged.
    int renames = 0;
    // Only counts and moves nothing. The count of 0 shows that the obstacle is noticed before a
    // rename is tried, not by its failure.
    options.rename = [&](const fs::path&, const fs::path&) { ++renames; };
    EXPECT_THAT(run(), IsEmpty());
    EXPECT_EQ(renames, 0);
    // What fails on its own status is told first.
    EXPECT_THAT(lines, ElementsAre("Left " + a.string() + ".removing: not a plain folder.",
                                   "Left " + a.string() + ": orvane-payload-aaaaaaaa.removing is in the way."));
    EXPECT_TRUE(fs::exists(a));
}

TEST_F(Cleanup, RenameFailureLeavesTheFolder) {
    const fs::path a = make("orvane-payload-aaaaaaaa");
    options.rename = [](const fs::path& from, const fs::path&) {
        // what() of a system_error puts the given text before the system's message, so the logged
        // line holds the path twice: once from the cleanup and once inside the brackets.
        throw std::system_error(EBUSY, std::generic_category(), from.string());
    };
    EXPECT_THAT(run(), IsEmpty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("Left " + a.string() + ": it is in use (" + a.string() + ": "));
    EXPECT_THAT(lines[0], HasSubstr("busy"));
    EXPECT_TRUE(fs::exists(a));
}

TEST_F(Cleanup, FailedRemovalIsRetriedNextTimeWithoutARename) {
    const fs::path a = make("orvane-payload-aaaaaaaa", {"payload/"});
    const fs::path marked = tmp / "orvane-payload-aaaaaaaa.removing";
    std::vector<std::pair<fs::path, fs::path>> renames;
    // Notes the call and still does the real rename, so that the folder takes the marked name the
    // second run has to find.
    options.rename = [&](const fs::path& from, const fs::path& to) {
        renames.emplace_back(from, to);
        fs::rename(from, to);
    };
    // Fails before anything is deleted, so the payload is still there under the marked name, and
    // the error names a path inside the folder.
    options.remove = [](const fs::path& target, int) {
        throw std::system_error(EACCES, std::generic_category(), (target / "payload").string());
    };
    EXPECT_THAT(run(), IsEmpty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("warn: could not remove all of " + marked.string() + " ("));
    EXPECT_THAT(lines[0], HasSubstr("); the next setup run tries again"));
    EXPECT_TRUE(fs::exists(marked / "payload"));
    EXPECT_EQ(renames.size(), 1u);

    lines.clear();
    // An empty function brings back the built-in removal, so the second run can succeed.
    options.remove = {};
    // The folder is found under its marked name and returned under it. A name that already ends in
    // ".removing" is not renamed again, which the unchanged count of renames confirms.
    EXPECT_THAT(run(), ElementsAre(marked));
    EXPECT_EQ(renames.size(), 1u);  // no second rename
    EXPECT_THAT(lines, ElementsAre("Removed " + marked.string() +
                                   " (0 MB), left by an earlier setup run that did not finish."));
    EXPECT_FALSE(exists_no_follow(marked));
    EXPECT_FALSE(exists_no_follow(a));
}

// Between the judgement and the deletion another process could put something else under the name.
// The cleanup has to compare what it finds after the rename with what it judged, and delete
// nothing when they differ.
TEST_F(Cleanup, ASwapAfterTheCheckIsDetected) {
    const fs::path outside = root / "outside";
    write_file(outside / "precious", "keep me");
    const fs::path a = make("orvane-payload-aaaaaaaa", {"payload/"});
    const fs::path marked = tmp / "orvane-payload-aaaaaaaa.removing";
    struct Row {
        const char* name;
        std::function<void()> swap;
    };
    const Row rows[] = {
        {"a link to another folder", [&] { fs::create_directory_symlink(outside, marked); }},
        {"another folder",
         [&] {
             // An empty folder with mode 0700 looks acceptable by type and mode, so only its
             // identity gives away that it is not the folder that was judged.
             fs::create_directories(marked);
             ::chmod(marked.c_str(), 0700);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        lines.clear();
        // Does the real rename, then moves the judged folder aside and puts the row's replacement
        // in its place. When the hook returns, the marked name exists but leads to something never
        // judged.
        options.rename = [&](const fs::path& from, const fs::path& to) {
            fs::rename(from, to);
            fs::rename(to, root / "moved-away");
            row.swap();
        };
        bool removed_anything = false;
        // Deletes nothing and only sets the flag, so an undetected swap shows as a failed
        // expectation without harming the outside folder.
        options.remove = [&](const fs::path&, int) { removed_anything = true; };
        EXPECT_THAT(run(), IsEmpty());
        EXPECT_FALSE(removed_anything);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], StartsWith("warn: left " + marked.string() + " in place: "));
        EXPECT_EQ(orvane::testing::read_file(outside / "precious"), "keep me");
        // Put the judged folder back for the next row.
        fs::remove(marked);
        // The replacement had to go first. fs::remove deletes the link itself, or the empty
        // folder, and not what the link leads to, so the outside folder is still whole for the
        // next row.
        fs::rename(root / "moved-away", a);
    }
}

// The folder changes between its status check and the rest of its judgement; the hook reads the status
// as the checks saw it and then makes the change.
TEST_F(Cleanup, AFolderThatChangesWhileItIsJudgedIsSkipped) {
    const fs::path outside = root / "outside";
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const Row rows[] = {
        {"swapped for a link to itself",
         [](const fs::path& p) {
             fs::remove_all(p);
             // The link's target is its own name, so resolving it never reaches a folder and ends
             // in an error.
             fs::create_symlink(p.filename(), p);
         }},
        {"swapped for a link to another folder",
         [&](const fs::path& p) {
             fs::remove_all(p);
             fs::create_directory_symlink(outside, p);
         }},
        {"vanished", [](const fs::path& p) { fs::remove_all(p); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        lines.clear();
        // The outside folder gets mode 0700 and an entry called payload, so seen through the link
        // it looks like a proper leftover. Code that followed the link would find nothing to
        // object to.
        write_file(outside / "payload" / "precious", "keep me");
        ::chmod(outside.c_str(), 0700);
        const fs::path a = make("orvane-payload-aaaaaaaa", {"payload/"});
        const fs::path b = make("orvane-payload-bbbbbbbb", {"payload/"});
        const fs::path c = make("orvane-payload-cccccccc", {"payload/"});
        bool changed = false;
        // The old status is read before the change and returned after it, so the caller works with
        // a status that no longer holds. The flag limits the change to the first look at this one
        // folder.
        options.lstat = [&](const fs::path& p) {
            const FolderStatus st = folder_status(p);
            if (p == b && !changed) {
                changed = true;
                row.change(p);
            }
            return st;
        };
        std::vector<fs::path> removed;
        // The error met while inspecting the changed folder has to end as a log line. If it
        // escaped, the folders after it would not be handled.
        ASSERT_NO_THROW(removed = run());
        EXPECT_THAT(removed, ElementsAre(a, c));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_THAT(lines[1], StartsWith("Left " + b.string() + ": cannot inspect it ("));
        EXPECT_EQ(orvane::testing::read_file(outside / "payload" / "precious"), "keep me");
        // Clears the name for the next row. It deletes only the link, and when the folder has
        // already vanished fs::remove just returns false.
        fs::remove(b);
    }
}

TEST_F(Cleanup, AnErrorWhileJudgingOneFolderLeavesItAndGoesOn) {
    const fs::path a = make("orvane-payload-aaaaaaaa");
    const fs::path b = make("orvane-payload-bbbbbbbb");
    // The exception comes for the first folder only. That folder counts as not inspected, and the
    // second must still be judged and removed.
    options.owner_ok = [a](const Leftover& lo, const FolderStatus&) -> bool {
        if (lo.path == a) throw std::runtime_error("the account database is unreadable");
        return true;
    };
    EXPECT_THAT(run(), ElementsAre(b));
    EXPECT_THAT(lines,
                ElementsAre("Left " + a.string() + ": cannot inspect it (the account database is unreadable).",
                            "Removed " + b.string() + " (0 MB), left by an earlier setup run that did not finish."));
    EXPECT_TRUE(fs::exists(a));
}

TEST_F(Cleanup, AProtectedFolderThatCannotBeResolvedLeavesEverything) {
    const fs::path a = make("orvane-payload-aaaaaaaa");
    // The relative target points back to the link itself, so no path through it can be resolved.
    fs::create_symlink("loop", root / "loop");
    // When a protected path cannot be resolved, it is unknown which folder it protects, so the
    // whole cleanup is called off with one warning.
    options.protect = {root / "loop" / "inner"};
    EXPECT_THAT(run(), IsEmpty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("warn: left the files of earlier setup runs: cannot resolve " +
                                     (root / "loop" / "inner").string() + " ("));
    EXPECT_TRUE(fs::exists(a));
}

// A bind mount shows another folder of the same file system; removal never enters it, so a leftover that
// is or holds one stays whole, with the reason.
TEST_F(Cleanup, ALeftoverHoldingAMountIsKept) {
    const fs::path keep = root / "srv" / "keep";
    write_file(keep / "important", "keep me");
    const fs::path keep2 = root / "srv" / "keep2";
    // Seen through the mount, this folder has mode 0700 and a payload entry, so it passes for a
    // leftover. Only the fact that it is a mount point can save its content.
    write_file(keep2 / "payload" / "important", "keep me too");
    ::chmod(keep2.c_str(), 0700);
    const fs::path holder = make("orvane-installer-999999-1-x", {"orvane-installer", "payload.tar", "tcl86/"});
    // The name already carries the ".removing" ending, so no rename is due that could fail on the
    // mount. The check for mounts has to stop the removal by itself.
    const fs::path mount_point = make("orvane-payload-mountpt1.removing");
    const fs::path plain = make("orvane-payload-aaaaaaaa", {"payload/"});
    // The run and its log lines are gathered into one text inside the private mounts, and the
    // expectations are checked on that text afterwards.
    const auto seen = orvane::testing::in_private_mounts([&]() -> std::string {
        if (!orvane::testing::bind_mount(keep, holder / "tcl86") || !orvane::testing::bind_mount(keep2, mount_point))
            return "cannot bind-mount";
        std::string out;
        for (const auto& p : run()) out += "removed " + p.string() + "\n";
        for (const auto& line : lines) out += line + "\n";
        return out;
    });
    if (!seen) GTEST_SKIP() << "no private mount namespace here (needs root)";
    // The text is split at its newlines. A multiset keeps repeated lines, so one logged twice
    // would fail the match. The "cannot bind-mount" answer has no newline, gives no entries and
    // fails it too.
    std::multiset<std::string> got;
    for (std::size_t at = 0, end; (end = seen->find('\n', at)) != std::string::npos; at = end + 1)
        got.insert(seen->substr(at, end - at));
    EXPECT_THAT(got, UnorderedElementsAre(
                         "removed " + plain.string(),
                         "Left " + holder.string() + ": it holds a mount point (" + (holder / "tcl86").string() + ").",
                         "Removed " + plain.string() + " (0 MB), left by an earlier setup run that did not finish.",
                         "Left " + mount_point.string() + ": it is a mount point."));
    EXPECT_EQ(orvane::testing::read_file(keep / "important"), "keep me");
    EXPECT_EQ(orvane::testing::read_file(keep2 / "payload" / "important"), "keep me too");
    // The holder's other files are untouched as well: the mount is found before anything in the
    // folder is deleted.
    EXPECT_TRUE(fs::exists(holder / "orvane-installer"));
}

// A process that maps a long path beside the leftover many times: once its listing is cut, it counts as a
// user of the leftover, which stays; read whole, what lies beside the leftover does not hold it.
TEST_F(Cleanup, ACutProcessListingKeepsTheLeftover) {
    const fs::path lo = make("orvane-payload-aaaaaaaa", {"payload/"});
    const fs::path proc = root / "proc";
    fs::create_directories(proc / "50" / "fd");
    std::string maps;
    // The path goes on with "2/", so it shares the leftover's text but lies in a folder beside it.
    // Read whole, these lines must not count as use.
    const std::string beside = lo.string() + "2/" + std::string(300, 'x');
    // 2,000 lines of more than 300 bytes make over 600,000 bytes, well past the limit of 65,536
    // set below, so the reading is cut.
    for (int i = 0; i < 2000; ++i) maps += "7f00-7f01 r--p 00000000 08:01 97 " + beside + "\n";
    write_file(proc / "50" / "maps", maps);
    // An empty function selects the real process listing, which here reads the made-up tree
    // through options.proc.
    options.processes = {};
    options.proc = proc;
    options.limits.process_map_bytes = 64 * 1024;
    EXPECT_THAT(run(), IsEmpty());
    // Why every folder counts as used is told once.
    EXPECT_THAT(lines, ElementsAre("The folders judged count as used by a running program: the running programs "
                                   "were read only in part (process 50: its memory map is longer than 65,536 bytes).",
                                   "Left " + lo.string() + ": a running program uses it."));
    EXPECT_TRUE(fs::exists(lo / "payload"));

    lines.clear();
    // With the default limits the same map is read to its end. Nothing in it lies in the leftover,
    // so the folder may go.
    options.limits = {};
    EXPECT_THAT(run(), ElementsAre(lo));
}

// The invoking user's own unpack folder passes the owner check, so what it holds is walked: a chain
// deeper than the descriptors the process may open is measured and removed with a few dozen of them.
TEST_F(Cleanup, TheInvokingUsersDeepLeftoverGoesWithFewDescriptors) {
    const orvane::testing::ScratchDir scratch;
    const fs::path lo = scratch / "orvane-installer-999999-1-x";
    orvane::testing::make_deep_chain(lo, 30000, [](int bottom) {
        // The file is opened relative to the bottom folder's descriptor. A path through 30,000
        // levels of "d/" would have 60,000 characters, far beyond what Linux accepts in one call.
        const int f = ::openat(bottom, "orvane-installer", O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
        ASSERT_GE(f, 0);
        ASSERT_EQ(::write(f, "0123456789", 10), 10);
        ::close(f);
    });
    ASSERT_EQ(::chmod(lo.c_str(), 0700), 0);
    // The top folder is given to uid 1000, the same uid passed to posix_owner_ok below. Changing
    // the owner needs root, so the test stops here without it.
    ASSERT_EQ(::chown(lo.c_str(), 1000, 1000), 0) << "needs root";
    options.processes = {};
    options.owner_ok = posix_owner_ok(1000);
    options.reference = std::vector<std::string>{"d", "orvane-installer"};
    // Taken before the limit and compared after the run, this count shows whether the walk left a
    // descriptor open.
    const int before = orvane::testing::open_descriptors();
    std::vector<fs::path> removed;
    {
        // The limit is confined to this block so that the checks and the clean-up after it are not
        // held to 48 descriptors.
        orvane::testing::DescriptorLimit limit(48);
        removed = clean(*log, Roots{{scratch.path()}, {}, {}, {}, {}}, options);
    }
    EXPECT_THAT(removed, ElementsAre(lo));
    EXPECT_THAT(lines,
                ElementsAre("Removed " + lo.string() + " (0 MB), left by an earlier setup run that did not finish."));
    EXPECT_FALSE(exists_no_follow(lo));
    EXPECT_FALSE(exists_no_follow(lo.string() + ".removing"));
    EXPECT_EQ(orvane::testing::open_descriptors(), before);
    // After a failed run the chain may still stand under either name, so both are cleared with the
    // helper made for such depths.
    orvane::testing::remove_deep_chain(lo);
    orvane::testing::remove_deep_chain(lo.string() + ".removing");
}

// The kinds named for the run that made them: a dead run's folder goes; a live run's, one holding what
// the run never puts there, and one of the old name made since the system started stay.
TEST_F(Cleanup, FoldersNamedForTheirRun) {
    const fs::path pinned = root / "data" / "telemetry";
    struct Row {
        const char* kind;
        std::function<void(const fs::path&)> own;      // what a run puts there
        std::function<void(const fs::path&)> foreign;  // what it never does
    };
    // The wrong content is close to the right one: a rollback folder with a file named after the
    // unit instead of 0, and a consent folder whose telemetry is a real folder instead of a link.
    const Row rows[] = {
        {"rollback", [](const fs::path& p) { write_file(p / "0", "[Unit]\n"); },
         [](const fs::path& p) { write_file(p / "orvane.service", "[Unit]\n"); }},
        // The link is never followed: what it leads to stays.
        {"consent", [&](const fs::path& p) { fs::create_directory_symlink(pinned, p / "telemetry"); },
         [](const fs::path& p) { write_file(p / "telemetry" / "consent.json", "{}"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        // Each row starts from an empty scan folder, because the folders kept in the row before
        // would add lines of their own.
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        write_file(pinned / "consent.json", "{}");
        lines.clear();
        const auto folder = [&](const std::string& tail, const std::function<void(const fs::path&)>& fill) {
            const fs::path p = make(std::string("orvane-") + row.kind + "-" + tail);
            fill(p);
            return p;
        };
        const fs::path dead = folder("999999-1766800000-aB3xY9", row.own);
        const fs::path live = folder("4242-1766800000-aB3xY9", row.own);
        const fs::path foreign = folder("999999-1766800000-Zz9", row.foreign);
        const fs::path old_name = folder("Qw3rT9", row.own);
        snapshot.pids = {4242};
        // Read after the folder is filled, since adding an entry changes its mtime. The start
        // times below are placed around this value.
        const double made = folder_status(old_name).mtime;
        // The system started one second before the folder was made, so the run that made it may
        // still be alive. As the name has no process id to check, the folder stays.
        options.booted = [made] { return made - 1; };
        EXPECT_THAT(run(), ElementsAre(dead));
        EXPECT_THAT(lines,
                    UnorderedElementsAre(
                        "Left " + live.string() + ": the setup program that made it (process 4242) is still running.",
                        "Left " + foreign.string() + ": it holds files the installer did not put there.",
                        "Removed " + dead.string() + " (0 MB), left by an earlier setup run that did not finish.",
                        "Left " + old_name.string() +
                            ": its name carries no process id, and it was made since "
                            "the system started."));
        EXPECT_EQ(orvane::testing::read_file(pinned / "consent.json"), "{}");
        // An old name is safe to remove once the system has started since it was made, and only then.
        for (const auto& booted : {std::optional<double>(), std::optional<double>(made)}) {
            // An unknown start time and one equal to the folder's mtime both leave it in place:
            // only a start strictly later than the folder counts.
            options.booted = [booted] { return booted; };
            lines.clear();
            EXPECT_THAT(run(), IsEmpty());
            EXPECT_TRUE(fs::exists(old_name));
        }
        // A system start one second after the folder was made means its maker cannot have
        // survived, so the folder goes even without a process id.
        options.booted = [made] { return made + 1; };
        lines.clear();
        EXPECT_THAT(run(), ElementsAre(old_name));
        EXPECT_EQ(orvane::testing::read_file(pinned / "consent.json"), "{}");
    }
}

// The journal of a run killed mid-way, judged with the real process listing.
TEST_F(Cleanup, AKilledRunsJournalIsRemoved) {
    write_file(root / "etc" / "orvane.service", "[Unit]\n");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        try {
            // static keeps the journal alive after the try block ends. A local would be destroyed
            // there, while the child still has to hold its folder as a running setup would.
            static install::routine::rollback::FileJournal journal({root / "etc" / "orvane.service"}, tmp);
            const std::string dir = journal.dir().string();
            // The path is sent only once the journal exists, so reading it also tells the parent
            // that the folder is ready.
            if (::write(fds[1], dir.data(), dir.size()) != static_cast<ssize_t>(dir.size())) ::_exit(1);
        } catch (...) {
            ::_exit(1);
        }
        ::close(fds[1]);
        // pause returns after a handled signal, so the loop keeps the child in place until it is
        // killed.
        for (;;) ::pause();
    }
    ::close(fds[1]);
    // The parent has closed its own writing end by now. Otherwise the read below would not see the
    // end of the data and would wait forever.
    std::string dir;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) dir.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // A child that fails exits without sending anything, which closes the pipe and leaves this
    // string empty.
    ASSERT_FALSE(dir.empty());
    options.processes = {};
    const std::string pid = std::to_string(child);
    EXPECT_THAT(run(), IsEmpty());
    EXPECT_THAT(
        lines, ElementsAre("Left " + dir + ": the setup program that made it (process " + pid + ") is still running."));

    // SIGKILL cannot be caught, so no destructor or handler of the child runs and its folder is
    // left behind.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Until it is waited for, a killed child remains as a zombie that still has its process id.
    // Reaping it makes the id vanish from the listing before the second run.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    lines.clear();
    EXPECT_THAT(run(), ElementsAre(fs::path(dir)));
    EXPECT_FALSE(exists_no_follow(dir));
    EXPECT_EQ(orvane::testing::read_file(root / "etc" / "orvane.service"), "[Unit]\n");
}

// The consent folder of a run killed while it records the data-sharing choices, judged with the real
// process listing. The run waits for the telemetry lock, which the test holds, with its folder in place
// until it is stopped there.
TEST_F(Cleanup, AKilledRunsConsentFolderIsRemoved) {
    const fs::path data = root / "data";
    write_file(data / "telemetry" / "precious", "keep me");
    posix::UniqueFd lock(::open((data / "telemetry" / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    // The lock belongs to this open file, not to the process. A new open of the same file in the
    // child conflicts with it, even though the child also inherits this descriptor.
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("TMPDIR", tmp.c_str(), 1);
        // The child gets a log without a file, so it writes nothing to the fixture's log, whose
        // lines the test compares.
        routine::Log quiet(routine::Log::NoFile{});
        (void)routine::record_consent(Answers(), data, quiet);
        ::_exit(0);
    }
    // A failed ASSERT returns from the test early; the destructor then still kills and reaps the
    // child, which would otherwise go on waiting for the lock.
    struct Reap {
        pid_t pid;
        ~Reap() {
            // kill with pid 0 would signal the whole process group, and with a negative pid others
            // beyond the child, so only a real id gets through.
            if (pid <= 0) return;
            (void)::kill(pid, SIGKILL);
            (void)::waitpid(pid, nullptr, 0);
        }
    } reap{child};
    // The dash after the process id ends the number, so looking for 12 does not match a folder
    // made by 123.
    const std::string prefix = "orvane-consent-" + std::to_string(child) + "-";
    fs::path shim;
    // Up to 3,000 looks with a pause of one millisecond give the child at least three seconds. The
    // telemetry link is awaited too, so that the folder is not taken half made.
    for (int i = 0; i < 3000 && shim.empty(); ++i) {
        for (const auto& e : fs::directory_iterator(tmp))
            if (e.path().filename().string().rfind(prefix, 0) == 0 && fs::is_symlink(e.path() / "telemetry"))
                shim = e.path();
        if (shim.empty()) ::usleep(1000);
    }
    ASSERT_FALSE(shim.empty()) << "the run made no consent folder";
    // Stopped, the child cannot move on and remove its folder, yet it still shows in the process
    // listing as a running maker.
    ASSERT_EQ(::kill(child, SIGSTOP), 0);

    options.processes = {};
    const std::string pid = std::to_string(child);
    EXPECT_THAT(run(), IsEmpty());
    EXPECT_THAT(lines, ElementsAre("Left " + shim.string() + ": the setup program that made it (process " + pid +
                                   ") is still running."));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // The child is already reaped and its id may be given to another process, so the destructor
    // must not signal it again.
    reap.pid = 0;
    lines.clear();
    EXPECT_THAT(run(), ElementsAre(shim));
    EXPECT_FALSE(exists_no_follow(shim));
    EXPECT_EQ(orvane::testing::read_file(data / "telemetry" / "precious"), "keep me");
    // The real telemetry folder, reached only through the link in the removed folder, keeps both
    // its files.
    EXPECT_TRUE(fs::exists(data / "telemetry" / ".lock"));
}

TEST(SystemStarted, IsInThePast) {
    const auto booted = system_started();
    ASSERT_TRUE(booted);
    using namespace std::chrono;
    EXPECT_LT(*booted, duration<double>(system_clock::now().time_since_epoch()).count());
    EXPECT_GT(*booted, 0);
}

// The check works on the status handed to it, so these paths need not exist. The invoking user's
// uid is accepted for the unpack folder alone; payload and update folders must belong to root.
TEST(OwnerChecks, Posix) {
    auto st = [](std::uint64_t uid) {
        FolderStatus s;
        s.uid = uid;
        return s;
    };
    const Leftover onefile{"/tmp/orvane-installer-1-1-x", "onefile", 1};
    const Leftover payload{"/tmp/orvane-payload-aaaaaaaa", "payload", std::nullopt};
    const Leftover update{"/tmp/orvane-update-aaaaaaaa", "update", std::nullopt};
    const OwnerCheck by_1000 = posix_owner_ok(1000);
    EXPECT_TRUE(by_1000(onefile, st(1000)));
    EXPECT_FALSE(by_1000(payload, st(1000)));
    EXPECT_FALSE(by_1000(update, st(1000)));
    EXPECT_FALSE(by_1000(onefile, st(1001)));
    for (const auto& lo : {onefile, payload, update}) {
        EXPECT_TRUE(by_1000(lo, st(0)));
        // With no invoking user known, root is the only accepted owner for all three kinds.
        EXPECT_TRUE(posix_owner_ok(std::nullopt)(lo, st(0)));
        EXPECT_FALSE(posix_owner_ok(std::nullopt)(lo, st(1000)));
    }
}

TEST(OwnerChecks, Windows) {
    const Leftover lo{"C:\\ProgramData\\orvane-payload-aaaaaaaa", "payload", std::nullopt};
    // S-1-5-32-544 is the built-in Administrators group and S-1-5-18 the local system account. An
    // ordinary account's SID, which begins with S-1-5-21, is refused.
    EXPECT_TRUE(windows_owner_ok([](const fs::path&) { return "S-1-5-32-544"; })(lo, {}));
    EXPECT_TRUE(windows_owner_ok([](const fs::path&) { return "S-1-5-18"; })(lo, {}));
    EXPECT_FALSE(windows_owner_ok([](const fs::path&) { return "S-1-5-21-1-2-3-1001"; })(lo, {}));
    // An owner that cannot be read counts as a wrong owner: the check answers false and lets no
    // exception out.
    EXPECT_FALSE(windows_owner_ok([](const fs::path& p) -> std::string {
        throw std::system_error(5, std::generic_category(), p.string());
    })(lo, {}));
}

TEST(InvokingUid, Table) {
    using Env = std::map<std::string, std::string>;
    // The installer's own variable comes first. When it is zero, empty or not purely digits,
    // SUDO_UID is tried by the same rules. Digits are read as decimal, so "0501" gives 501 and not
    // the octal 321, and "000" is zero, which means no user.
    const std::pair<Env, std::optional<long long>> rows[] = {
        {{{"ORVANE_INSTALLER_UID", "1000"}}, 1000},
        {{{"ORVANE_INSTALLER_UID", "0"}, {"SUDO_UID", "501"}}, 501},
        {{{"ORVANE_INSTALLER_UID", "0501"}}, 501},
        {{}, std::nullopt},
        {{{"ORVANE_INSTALLER_UID", "10 00"}}, std::nullopt},
        {{{"ORVANE_INSTALLER_UID", " 1000"}, {"SUDO_UID", "7"}}, 7},
        {{{"ORVANE_INSTALLER_UID", ""}, {"SUDO_UID", "-5"}}, std::nullopt},
        {{{"SUDO_UID", "000"}}, std::nullopt},
    };
    for (const auto& [env, want] : rows) {
        SCOPED_TRACE(::testing::PrintToString(env));
        EXPECT_EQ(invoking_uid(env), want);
    }
}

class CleanSystem : public Cleanup {};

TEST_F(CleanSystem, MacosTouchesNothing) {
    FakeBackend backend;
    backend.is_macos = true;
    const fs::path a = make("orvane-payload-aaaaaaaa");
    SystemOptions o;
    // The roots do hold a leftover, so only the platform can be the reason that nothing happens.
    // The staging folder is not even asked for.
    o.roots = Roots{{tmp}, {tmp}, {tmp}, {tmp}, {tmp}};
    o.processes = [this] {
        ++listings;
        return snapshot;
    };
    EXPECT_THAT(clean_system(*log, backend, {}, std::nullopt, o), IsEmpty());
    EXPECT_EQ(listings, 0);
    EXPECT_FALSE(backend.called("staging"));
    EXPECT_TRUE(fs::exists(a));
}

TEST_F(CleanSystem, ScansTheBackendsStagingFolder) {
    FakeBackend backend;
    // With empty roots, the parent of the backend's staging folder is the only place where the two
    // leftovers can be found.
    backend.staging_result.parent = tmp;
    const fs::path a = make("orvane-payload-aaaaaaaa", {"payload/"});
    const fs::path own = make("orvane-payload-bbbbbbbb", {"payload/"});
    SystemOptions o;
    o.roots = Roots{};
    o.processes = [this] { return snapshot; };
    o.owner_ok = options.owner_ok;
    o.started = options.started;
    // What is protected is the payload inside the second folder, and that has to keep the folder
    // around it.
    EXPECT_THAT(clean_system(*log, backend, {own / "payload"}, std::nullopt, o), ElementsAre(a));
    EXPECT_TRUE(fs::exists(own));
    EXPECT_THAT(lines,
                ElementsAre("Removed " + a.string() + " (0 MB), left by an earlier setup run that did not finish.",
                            "Left " + own.string() + ": this setup run uses it."));
}

TEST_F(CleanSystem, WindowsThroughThePlatformLayer) {
    FakeExec exec;
    FakeBackend backend(exec.execute());
    backend.is_windows = true;
    auto win = std::make_shared<FakeWinApi>();
    // Mode 0777 would be refused under the POSIX rules. That this folder goes shows that the
    // backend's Windows flag reaches the judgement.
    const fs::path a = make("orvane-payload-aaaaaaaa", {"payload/"}, 0777);
    const fs::path busy = make("orvane-payload-bbbbbbbb", {"payload/"});
    const fs::path foreign = make("orvane-payload-cccccccc", {"payload/"});
    const fs::path unknown = make("orvane-payload-dddddddd", {"payload/"});
    // The fourth folder is deliberately given no owner; not knowing it has the same result as a
    // wrong one.
    win->owner(a.string(), "S-1-5-32-544").owner(busy.string(), "S-1-5-18").owner(foreign.string(), "S-1-5-21-7");
    const std::vector<std::string> listing = detail::win_process_command(std::string("C:\\Windows\\system32"));
    EXPECT_EQ(listing.front(), "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
    EXPECT_THAT(listing.back(), ::testing::EndsWith(std::string(WIN_PROCESS_SCRIPT)));
    // The lines have fields parted by tabs and end in a carriage return and newline. The second
    // has an empty field and names the busy folder in capitals and in quotes, so it is recognised
    // only if case is ignored.
    exec.on(listing).returns(0, "1\tC:\\x.exe\r\n2\t\t\"" + text_forms::upper(busy.string()) + "\" -run\r\n");

    SystemOptions o;
    o.roots = Roots{{}, {tmp}, {}, {}, {}};
    o.started = options.started;
    o.winapi = win;
    EXPECT_THAT(clean_system(*log, backend, {}, std::nullopt, o), ElementsAre(a));
    EXPECT_THAT(lines,
                ElementsAre("Left " + foreign.string() + ": it is not owned by the installer's account.",
                            "Left " + unknown.string() + ": it is not owned by the installer's account.",
                            "Removed " + a.string() + " (0 MB), left by an earlier setup run that did not finish.",
                            "Left " + busy.string() + ": a running program uses it."));
    // The one command run is the process listing, so the owners did not come from a second
    // command.
    ASSERT_EQ(exec.calls().size(), 1u);
    EXPECT_EQ(exec.calls()[0].argv, listing);

    // A listing that fails touches nothing.
    lines.clear();
    // The exit code and the error output both appear in the warning, and both remaining folders
    // stay untouched.
    exec.on(listing).returns(1, "", "Get-CimInstance : access denied");
    EXPECT_THAT(clean_system(*log, backend, {}, std::nullopt, o), IsEmpty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("warn: left the files of earlier setup runs: cannot list the running programs ("
                                     "PowerShell ended with exit code 1: Get-CimInstance : access denied"));
}

TEST(WindowsFolders, FromTheWinApi) {
    FakeWinApi win;
    win.system_dir("D:\\Win\\system32").folder(platform::KnownFolder::program_data, "D:\\PD");
    EXPECT_EQ(detail::win_system_dir(win), "D:\\Win\\system32");
    EXPECT_EQ(detail::win_program_data(win), "D:\\PD");
    // The two lookups differ when the system gives no answer: the system folder stays unknown,
    // while the program data folder falls back to its usual path.
    win.system_dir("").folder(platform::KnownFolder::program_data, std::nullopt);
    EXPECT_EQ(detail::win_system_dir(win), std::nullopt);
    EXPECT_EQ(detail::win_program_data(win), "C:\\ProgramData");
    // This machine's stand-in knows neither, so nothing is scanned on its behalf.
    platform::UnavailableWinApi none;
    EXPECT_EQ(detail::win_system_dir(none), std::nullopt);
    EXPECT_EQ(default_roots("win32", detail::win_system_dir(none), detail::win_program_data(none)), Roots{});
}

}  // namespace
}  // namespace orvane::install::leftovers

namespace orvane::install::leftovers {
namespace {

// What fails on its own status (a file, a folder of a wrong mode or owner) is left before the processes
// are listed, and is not looked for in the listing: a process that names it many times does not cut
// the listing, so the folder beside it still goes.
TEST_F(Cleanup, WhatFailsOnItsOwnStatusIsLeftBeforeTheProcessesAreListed) {
    write_file(tmp / "orvane-payload-isafile1", "");
    make("orvane-payload-mode0750", {}, 0750);
    EXPECT_THAT(run(), IsEmpty());
    // Neither name passed the checks on its own status, so there was no folder left for which a
    // listing would matter.
    EXPECT_EQ(listings, 0);
    EXPECT_THAT(lines,
                ElementsAre("Left " + (tmp / "orvane-payload-isafile1").string() + ": not a plain folder.",
                            "Left " + (tmp / "orvane-payload-mode0750").string() + ": its mode is 0o750, not 0700."));

    const fs::path lo = make("orvane-payload-aaaaaaaa", {"payload/"});
    const fs::path proc = root / "proc";
    fs::create_directories(proc / "50" / "fd");
    std::string maps;
    for (int i = 0; i < 50; ++i)
        maps += "7f00-7f01 r--p 00000000 08:01 97 " + (tmp / "orvane-payload-isafile1").string() + "\n";
    write_file(proc / "50" / "maps", maps);
    options.processes = {};
    options.proc = proc;
    // The map names the rejected file 50 times, five times the limit. The listing stays whole only
    // because texts are kept just for the folders still being judged.
    options.limits.process_texts = 10;  // a listing that kept the file's texts would be cut
    lines.clear();
    EXPECT_THAT(run(), ElementsAre(lo));
}

// No more folders than the bound are judged in one run; the rest wait, with one line, for the next.
TEST_F(Cleanup, NoMoreFoldersThanTheBoundAreJudgedInOneRun) {
    std::vector<fs::path> all;
    for (const char* n : {"aaaaaaaa", "bbbbbbbb", "cccccccc", "dddddddd"})
        all.push_back(make(std::string("orvane-payload-") + n, {"payload/"}));
    // The plain file fails on its own status and so takes none of the two places; both still go to
    // folders.
    write_file(tmp / "orvane-payload-isafile1", "");
    options.max_candidates = 2;
    EXPECT_THAT(run(), ElementsAre(all[0], all[1]));  // the oldest
    // One line for the file, two for the removed folders and one for those that wait. The second
    // run has nobody waiting, so it logs three.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Left " + (tmp / "orvane-payload-isafile1").string() + ": not a plain folder.");
    EXPECT_EQ(lines[3], "Left 2 more folders of earlier setup runs for the next setup run (2 are judged in one run).");
    EXPECT_TRUE(fs::exists(all[2]) && fs::exists(all[3]));
    lines.clear();
    EXPECT_THAT(run(), ElementsAre(all[2], all[3]));
    EXPECT_EQ(lines.size(), 3u);
}

// A leftover deeper than the walks go is left as too deep, nothing of it removed; one at the limit goes.
TEST_F(Cleanup, ALeftoverDeeperThanTheLimitIsLeftAsTooDeep) {
    const fs::path deep = make("orvane-installer-999998-1-x");
    const fs::path limit = make("orvane-installer-999999-1-x");
    // Six levels against a limit of five: the first folder is one too deep, the second exactly at
    // the limit. Both hold only folders named "d", which the reference allows, so depth alone
    // makes the difference.
    orvane::testing::make_deep_chain(deep, 6);
    orvane::testing::make_deep_chain(limit, 5);
    ::chmod(deep.c_str(), 0700);
    ::chmod(limit.c_str(), 0700);
    options.reference = std::vector<std::string>{"d"};
    options.max_depth = 5;
    EXPECT_THAT(run(), ElementsAre(limit));
    EXPECT_THAT(
        lines, ElementsAre("Left " + deep.string() + ": too deep.",
                           "Removed " + limit.string() + " (0 MB), left by an earlier setup run that did not finish."));
    // The innermost folder is still there, which shows that the depth was measured before anything
    // was deleted.
    EXPECT_TRUE(fs::exists(deep / "d/d/d/d/d/d"));
}

// A leftover holding more entries than one piece of its listing is judged and removed whole.
TEST_F(Cleanup, ALeftoverOfManyEntriesIsJudgedAndRemoved) {
    std::vector<std::string> names{"orvane-installer", "payload.tar"};
    // 3,000 names of more than 200 characters make over 600,000 bytes of names, too much for one
    // piece of the listing, while each stays below the usual limit of 255 bytes.
    for (int i = 0; i < 3000; ++i) names.push_back(std::string(200, 'l') + std::to_string(i) + ".so");
    const fs::path wide = make("orvane-installer-999999-1-x", names);
    EXPECT_THAT(run(), ElementsAre(wide));
    EXPECT_FALSE(exists_no_follow(wide));
    EXPECT_FALSE(exists_no_follow(wide.string() + ".removing"));

    names.push_back("notes.txt");  // fits no rule, listed after thousands that do
    const fs::path odd = make("orvane-installer-999998-1-x", names);
    lines.clear();
    EXPECT_THAT(run(), IsEmpty());
    EXPECT_THAT(lines, ElementsAre("Left " + odd.string() + ": it holds files the installer did not put there."));
}

}  // namespace
}  // namespace orvane::install::leftovers

namespace orvane::install::leftovers {
namespace {

// Names a user plants cost a few lines of each kind of reason and one line that counts the rest; the
// lines shown are those of the first paths, whatever order the folder lists its names in.
TEST_F(Cleanup, PlantedNamesCostAFewLinesOfEachKind) {
    auto name = [](const char* stem, int i) {
        char buf[16];
        // Padding to four digits makes the order of the texts the order of the numbers. With a
        // four-letter stem the result is 8 characters, which fits the buffer.
        std::snprintf(buf, sizeof buf, "%s%04d", stem, i);
        return std::string("orvane-payload-") + buf;
    };
    // Created from the highest number down, so lines that merely followed the order of creation
    // would not match the expected ones.
    for (int i = 24; i >= 0; --i) write_file(tmp / name("file", i), "");
    for (int i = 0; i < 12; ++i) make(name("mode", i), {}, 0750);
    const fs::path ok = make("orvane-payload-aaaaaaaa", {"payload/"});
    EXPECT_THAT(run(), ElementsAre(ok));
    std::vector<std::string> want;
    // Ten lines are shown for each kind of reason. Of 25 files that leaves 15 to be counted, and
    // of 12 folders with a wrong mode, 2.
    for (int i = 0; i < 10; ++i) want.push_back("Left " + (tmp / name("file", i)).string() + ": not a plain folder.");
    for (int i = 0; i < 10; ++i)
        want.push_back("Left " + (tmp / name("mode", i)).string() + ": its mode is 0o750, not 0700.");
    want.push_back("Left 15 more names that are not plain folders.");
    want.push_back("Left 2 more folders whose mode is not 0700.");
    want.push_back("Removed " + ok.string() + " (0 MB), left by an earlier setup run that did not finish.");
    EXPECT_EQ(lines, want);

    // The folders judged are told the same way.
    lines.clear();
    snapshot.texts.clear();
    for (int i = 0; i < 12; ++i) snapshot.texts.push_back(make(name("used", i), {"payload/"}).string());
    EXPECT_THAT(run(), IsEmpty());
    // The earlier 23 lines without the one for the removed folder make 22; ten folders in use and
    // one line counting the other two bring the total to 33.
    ASSERT_EQ(lines.size(), want.size() - 1 + 10 + 1);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 22),
              std::vector<std::string>(want.begin(), want.begin() + 22));
    for (std::size_t i = 22; i < 32; ++i) EXPECT_THAT(lines[i], ::testing::EndsWith(": a running program uses it."));
    EXPECT_EQ(lines.back(), "Left 2 more folders that a running program uses.");
}

// The folders judged in one run are taken in turn from each owner, oldest first: however many old
// folders of their own the invoking user keeps, root's are judged in every run.
TEST_F(Cleanup, EachOwnersFoldersAreJudgedInTurnOldestFirst) {
    const auto folder = [&](const std::string& tail, double mtime) {
        // The extra file keeps each of these folders from being removed, so the second run meets
        // exactly the same set.
        const fs::path p = make("orvane-payload-" + tail, {"payload/", "mine.txt"});
        const struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        // The time is set last, since filling the folder would change it again.
        EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        return p;
    };
    std::vector<fs::path> dave;
    // Made from the newest to the oldest, so back() is the oldest of the five.
    for (int i = 5; i >= 1; --i) dave.push_back(folder("dave000" + std::to_string(i), 1'000'000'000 + i));
    const fs::path root_new = folder("root0002", 1'600'000'000);
    const fs::path root_old = folder("root0001", 1'500'000'000);
    options.lstat = [](const fs::path& p) {
        FolderStatus st = folder_status(p);
        // The owner is taken from the name, so the test needs no root to have folders of two
        // owners.
        st.uid = p.filename().string().find("root") != std::string::npos ? 0 : 1000;
        return st;
    };
    // Three places for seven folders go to root's oldest, the user's oldest and root's next, and
    // four wait. By age alone the user's five folders would take all three places.
    options.max_candidates = 3;
    const std::string why = ": it holds files the installer did not put there.";
    const std::vector<std::string> want{
        "Left " + root_old.string() + why, "Left " + dave.back().string() + why, "Left " + root_new.string() + why,
        "Left 4 more folders of earlier setup runs for the next setup run (3 are judged in one run)."};
    EXPECT_THAT(run(), IsEmpty());
    EXPECT_EQ(lines, want);
    // They stay, and so do the places: the next run judges root's again.
    lines.clear();
    EXPECT_THAT(run(), IsEmpty());
    EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace orvane::install::leftovers
