// The rollback journal and the program-tree copy in their Windows form, on real files under Wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/platform/files.hpp"

namespace fs = std::filesystem;
namespace rb = orvane::install::routine::rollback;
using orvane::install::routine::aside_dir;
using orvane::install::routine::copy_tree;
using orvane::install::routine::judge_leftover;
using orvane::install::routine::Leftover;
using orvane::install::routine::MOVED_ASIDE_MARKER;
using orvane::install::routine::older_aside_dir;
using orvane::install::routine::resolve_tolerant;
using orvane::install::routine::secure_tree;
using orvane::install::routine::swap_dir;
using orvane::platform::entry_kind;
using orvane::platform::EntryKind;

namespace {

// A private temporary folder for one test, removed with all it holds when the test leaves, also by
// a failed ASSERT. Tests declare it first, so it is destroyed last, after a journal that keeps its
// own folder inside it.
struct Folder {
    fs::path path = orvane::platform::make_private_temp_dir("orvane-rollback-test-");
    ~Folder() { orvane::platform::remove_tree(path); }
};

// Reads the whole file in binary mode, so "\r\n" and zero bytes come back unchanged. A file that
// cannot be opened gives an empty string and no error, which is why absence is checked with
// entry_kind instead.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the file or replaces its content, without newline translation. The parent folder must
// exist; a failed write is not reported here and shows only in a later check.
void put(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Counts direct children only and throws if the folder is missing; not to be confused with
// rb::entries, which takes the snapshot for remove_new.
std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

TEST(Win32Journal, PutsBackWhatWasThereAndRemovesWhatWasNot) {
    Folder d;
    const fs::path temp = d.path / "temp", sys = d.path / "sys";
    fs::create_directories(temp);
    fs::create_directories(sys);
    put(sys / "winsw.xml", "<service>old</service>");
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end: 1 + 4 + 2 = 7 bytes.
    put(sys / "gone.ico", std::string("\0icon\r\n", 7));
    // Two days back, so a restored time cannot be confused with the time of a fresh write.
    const auto old_time = fs::last_write_time(sys / "winsw.xml") - std::chrono::hours(48);
    fs::last_write_time(sys / "winsw.xml", old_time);
    {
        // The list mixes files that exist, one that does not, and winsw.xml twice; the repeated
        // path must not disturb the restore.
        rb::FileJournal journal({sys / "winsw.xml", sys / "new.exe", sys / "gone.ico", sys / "winsw.xml"}, temp);
        ASSERT_EQ(journal.dir().parent_path(), temp);
        // rfind with start position 0 matches only at the beginning, so 0 means the name has this
        // prefix.
        EXPECT_EQ(journal.dir().filename().string().rfind("orvane-rollback-", 0), 0u);
        EXPECT_TRUE(journal.existed(sys / "winsw.xml"));
        EXPECT_FALSE(journal.existed(sys / "new.exe"));
        // One change of each sort: a file overwritten, one created, one deleted. The new text is
        // longer than the old, so a restore that left its tail behind would fail the comparison.
        put(sys / "winsw.xml", "<service>a much longer new text</service>");
        put(sys / "new.exe", "MZ");
        fs::remove(sys / "gone.ico");
        journal.restore();
        EXPECT_EQ(slurp(sys / "winsw.xml"), "<service>old</service>");
        EXPECT_EQ(fs::last_write_time(sys / "winsw.xml"), old_time);
        EXPECT_EQ(entry_kind(sys / "new.exe"), EntryKind::missing);
        EXPECT_EQ(slurp(sys / "gone.ico"), std::string("\0icon\r\n", 7));
        // One path alone, the others untouched.
        put(sys / "winsw.xml", "again");
        put(sys / "new.exe", "MZ");
        // With a list, restore handles just the named paths: new.exe goes again, while winsw.xml
        // keeps "again".
        journal.restore(std::vector<fs::path>{sys / "new.exe"});
        EXPECT_EQ(slurp(sys / "winsw.xml"), "again");
        EXPECT_EQ(entry_kind(sys / "new.exe"), EntryKind::missing);
        journal.discard();
        EXPECT_EQ(entry_kind(journal.dir()), EntryKind::missing);
        // The journal object still lives, but its saved copies went with the discard, so a later
        // restore must throw rather than do nothing quietly.
        EXPECT_THROW(journal.restore(std::vector<fs::path>{sys / "winsw.xml"}), std::system_error);
    }
    // The journal's folder goes with it also without a discard.
    { rb::FileJournal journal({sys / "winsw.xml"}, temp); }
    // Covers both journals: the discarded one, and the one whose destructor alone cleaned up.
    EXPECT_EQ(entries(temp), 0u);
}

TEST(Win32Journal, ANewFolderAtAJournaledNameIsNeverWrittenThrough) {
    Folder d;
    put(d.path / "app.ico", "icon");
    rb::FileJournal journal({d.path / "app.ico"}, d.path);
    fs::remove(d.path / "app.ico");
    fs::create_directory(d.path / "app.ico");
    // The saved file cannot go back where a folder now stands. Restore must report that and leave
    // the folder, neither deleting it nor writing into it.
    EXPECT_THROW(journal.restore(), std::system_error);
    EXPECT_EQ(entry_kind(d.path / "app.ico"), EntryKind::folder);
}

TEST(Win32Rollback, RemoveNewTakesOnlyWhatCameAfter) {
    Folder d;
    const fs::path data = d.path / "data";
    fs::create_directories(data / "kept");
    put(data / "config.toml", "x");
    // The snapshot must be taken before the additions; remove_new treats whatever is not in it as
    // new.
    const auto before = rb::entries(data);
    ASSERT_TRUE(before);
    fs::create_directories(data / "logs" / "deep");
    put(data / "logs" / "deep" / "a.log", "y");
    put(data / "new.txt", "z");
    // Removes logs with its nested content and new.txt, but keeps config.toml and the empty folder
    // kept.
    rb::remove_new(data, before);
    EXPECT_EQ(rb::entries(data), before);
    // No snapshot means the folder itself was not there before, so all of it goes, including what
    // the first call kept.
    rb::remove_new(data, std::nullopt);
    EXPECT_EQ(entry_kind(data), EntryKind::missing);
}

TEST(Win32Tree, CopyAndSwapKeepTheOldFolderUntilTheCopyIsWhole) {
    Folder d;
    const fs::path src = d.path / "payload", app = d.path / "Orvane" / "app";
    fs::create_directories(src / "lib" / "site");
    put(src / "orvane-core.exe", "MZ new");
    put(src / "lib" / "site" / "mod.py", "print()\r\n");
    fs::create_directories(app);
    put(app / "old.txt", "old");

    copy_tree(src, d.path / "copy");
    EXPECT_EQ(slurp(d.path / "copy" / "lib" / "site" / "mod.py"), "print()\r\n");
    // The copy carries over the modification time too, not just the bytes.
    EXPECT_EQ(fs::last_write_time(d.path / "copy" / "orvane-core.exe"), fs::last_write_time(src / "orvane-core.exe"));
    // The target exists from the first call, and copy_tree refuses to merge into it.
    EXPECT_THROW(copy_tree(src, d.path / "copy"), std::system_error);

    // A copy that fails half-way: the old folder comes back whole.
    auto broken = [](const fs::path& s, const fs::path& t) {
        // The real copy runs first, so the failure comes when new files are already in place and
        // have to be cleared away again.
        copy_tree(s, t);
        throw std::runtime_error("disk full");
    };
    // The copier's own exception reaches the caller with its type, after the old folder is back
    // under its name.
    EXPECT_THROW(swap_dir(src, app, broken), std::runtime_error);
    EXPECT_EQ(slurp(app / "old.txt"), "old");
    EXPECT_EQ(entry_kind(app / "orvane-core.exe"), EntryKind::missing);
    EXPECT_EQ(entry_kind(d.path / "Orvane" / "app.old"), EntryKind::missing);

    // An empty copier selects the ordinary copy. With keep_old the previous tree stays in app.old,
    // which restore_app needs to bring it back.
    swap_dir(src, app, {}, /*keep_old=*/true);
    EXPECT_EQ(slurp(app / "orvane-core.exe"), "MZ new");
    EXPECT_EQ(slurp(d.path / "Orvane" / "app.old" / "old.txt"), "old");
    rb::restore_app(app, true);
    EXPECT_EQ(slurp(app / "old.txt"), "old");
    // A file at the aside name fails the swap before anything moves.
    put(d.path / "Orvane" / "app.old", "not a folder");
    // The old app must still be in place afterwards, so the occupied aside name has to be noticed
    // before app is renamed.
    EXPECT_THROW(swap_dir(src, app), std::system_error);
    EXPECT_EQ(slurp(app / "old.txt"), "old");
}

// An install of an earlier version: no marker in app, an app.old kept beside it from a failed run. A copy
// that fails puts back both as they stood; one that succeeds keeps both aside until the caller drops them.
TEST(Win32Tree, UnmarkedTreesOfAnEarlierVersionAreKept) {
    Folder d;
    const fs::path src = d.path / "payload", app = d.path / "Orvane" / "app";
    fs::create_directories(src);
    put(src / "orvane-core.exe", "MZ new");
    fs::create_directories(app);
    fs::create_directories(aside_dir(app));
    // The file's text tells the three generations apart: "MZ older" in the aside folder, "MZ ran"
    // in app and "MZ new" in the payload.
    put(app / "orvane-core.exe", "MZ ran");
    put(aside_dir(app) / "orvane-core.exe", "MZ older");
    // Without a marker in app, nothing tells which of the two trees is the good one, so neither
    // may be dropped on a guess.
    EXPECT_EQ(judge_leftover(app), Leftover::unjudged);
    auto broken = [](const fs::path& s, const fs::path& t) {
        copy_tree(s, t);
        throw std::runtime_error("disk full");
    };
    EXPECT_THROW(swap_dir(src, app, broken, true), std::runtime_error);
    EXPECT_EQ(slurp(app / "orvane-core.exe"), "MZ ran");
    // The failed swap must also leave no marker behind, or the next run would judge these trees
    // differently.
    EXPECT_EQ(entry_kind(app / std::string(MOVED_ASIDE_MARKER)), EntryKind::missing);
    EXPECT_EQ(slurp(aside_dir(app) / "orvane-core.exe"), "MZ older");
    EXPECT_EQ(entry_kind(older_aside_dir(app)), EntryKind::missing);

    swap_dir(src, app, {}, /*keep_old=*/true);
    EXPECT_EQ(slurp(app / "orvane-core.exe"), "MZ new");
    // Each generation moves one place: new into app, ran into the aside folder, older into the
    // second aside folder.
    EXPECT_EQ(slurp(aside_dir(app) / "orvane-core.exe"), "MZ ran");
    EXPECT_EQ(slurp(older_aside_dir(app) / "orvane-core.exe"), "MZ older");
    // Undoes that shift by one place each, so the second aside name is free again.
    rb::restore_app(app, true);
    EXPECT_EQ(slurp(app / "orvane-core.exe"), "MZ ran");
    EXPECT_EQ(slurp(aside_dir(app) / "orvane-core.exe"), "MZ older");
    EXPECT_EQ(entry_kind(older_aside_dir(app)), EntryKind::missing);
}

TEST(Win32Tree, ResolveTolerantStartsAtTheDrive) {
    Folder d;
    fs::create_directories(d.path / "real");
    // The expected paths start from the resolved folder, since the temporary path itself may be
    // spelled differently once resolved.
    const fs::path real = *orvane::platform::resolve_existing(d.path / "real");
    // "missing" does not exist, so the ".." after it just cancels it: real\missing\..\x\y becomes
    // real\x\y.
    EXPECT_EQ(resolve_tolerant(d.path / "real" / "missing" / ".." / "x" / "y"), real / "x" / "y");
    EXPECT_EQ(resolve_tolerant(d.path / "real" / "."), real);
    // Nothing here needs to exist: "such" and ".." cancel out, and the drive stays as the root.
    const fs::path drive = resolve_tolerant("Q:\\no\\such\\..\\folder");
    EXPECT_EQ(drive, fs::path("Q:\\no\\folder"));
    const fs::path relative = resolve_tolerant("some\\file.txt");
    // A relative path comes back with a drive or other root name, and with backslashes only.
    EXPECT_TRUE(relative.has_root_name()) << relative.string();
    EXPECT_EQ(relative.string().find('/'), std::string::npos) << relative.string();

    // The link check needs a folder prepared from outside the test. The skip leaves the test at
    // this point, after the checks above have run.
    const char* fixture = std::getenv("ORVANE_WIN32_LINK_FIXTURE");
    if (!fixture || entry_kind(fs::path(fixture) / "dirlink") != EntryKind::link)
        GTEST_SKIP() << "no link fixture here (CTest lays one out)";
    const fs::path root(fixture);
    // The existing link is followed to its target first, then the missing rest is appended
    // unchanged.
    EXPECT_EQ(resolve_tolerant(root / "dirlink" / "missing" / "x"),
              *orvane::platform::resolve_existing(root / "outside") / "missing" / "x");
}

TEST(Win32Tree, NamesOutsideAsciiAreCopiedAndRemovedUnderTheirOwnNames) {
    // "Jörg é Ж": letters of the ANSI code page and one outside it.
    const std::wstring name = L"J\u00f6rg \u00e9 \u0416";
    Folder d;
    const fs::path src = d.path / "payload";
    fs::create_directories(src / name);
    put(src / name / (name + L".txt"), "inside");
    put(src / (name + L".py"), "print()\r\n");
    // The callback turns any message from secure_tree into a test failure, so these names must
    // pass without a complaint.
    secure_tree(
        src, [](const std::string& text) { ADD_FAILURE() << text; }, false);
    copy_tree(src, d.path / "copy");
    EXPECT_EQ(slurp(d.path / "copy" / name / (name + L".txt")), "inside");
    EXPECT_EQ(slurp(d.path / "copy" / (name + L".py")), "print()\r\n");

    const fs::path data = d.path / "data";
    fs::create_directories(data / name);
    const auto before = rb::entries(data);
    ASSERT_TRUE(before);
    put(data / (name + L" new.txt"), "z");
    fs::create_directories(data / (L"new " + name));
    // The new file and folder share the odd name with the kept folder, so a name garbled on the
    // way would leave them behind or take the wrong entry.
    rb::remove_new(data, before);
    EXPECT_EQ(rb::entries(data), before);
    EXPECT_EQ(entry_kind(data / name), EntryKind::folder);
    // An atomic write beside a file of such a name.
    orvane::platform::write_replace(data / (name + L".toml"), "a = 1\n");
    EXPECT_EQ(slurp(data / (name + L".toml")), "a = 1\n");
}
