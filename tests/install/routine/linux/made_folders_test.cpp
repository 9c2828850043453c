// What an install made: its record outside the program folder (and the earlier one in it), and the
// removal of the folders made, which takes only empty folders of root's that were made, never through a link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "orvane/errors.hpp"
#include "orvane/install/routine/linux/made_folders.hpp"
#include "orvane/posix/held_folder.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine::testing {
namespace {

namespace fs = std::filesystem;
using orvane::testing::put;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// Drops the identities, so that a comparison covers only the paths and their order.
std::vector<fs::path> paths(const std::vector<MadeFolder>& folders) {
    std::vector<fs::path> out;
    for (const auto& f : folders) out.push_back(f.path);
    return out;
}

// The folders as a walk that made them saw them.
std::vector<posix::MadePart> walked(const std::vector<fs::path>& folders) {
    std::vector<posix::MadePart> out;
    for (const auto& p : folders) {
        // lstat looks at the name itself, so a link would give its own identity and not that of
        // its target.
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        out.push_back({p, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }
    return out;
}

// Folders without device and inode numbers, as a record that holds only paths gives them; a
// removal then has just the name and the folder's present state to go by.
std::vector<MadeFolder> by_name(const std::vector<fs::path>& folders) {
    std::vector<MadeFolder> out;
    for (const auto& p : folders) out.push_back({p, std::nullopt});
    return out;
}

TEST(MadeFolders, OnlyTheFoldersAboveCount) {
    TempDir tmp;
    const fs::path install = tmp / "p" / "q" / "orvane";
    fs::create_directories(install);
    // The walk also reports the program folder, since it made that too. made_above leaves it out
    // and keeps the two parents, from the top down.
    const auto made = made_above(install, walked({tmp / "p", tmp / "p" / "q", install}));
    EXPECT_EQ(paths(made), (std::vector<fs::path>{tmp / "p", tmp / "p" / "q"})) << "the folder itself is not one";
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / "p").c_str(), &st), 0);
    // The identity is optional and has to be there before the next line reads it.
    ASSERT_TRUE(made[0].identity);
    EXPECT_EQ(made[0].identity->second, static_cast<std::uint64_t>(st.st_ino));
}

// The install record lives outside both folders; what each run adds stays, and an empty record goes with
// its folder.
TEST(InstallRecord, KeepsWhatEveryRunMadeUntilItIsEmpty) {
    TempDir tmp;
    // The second value is the account whose record is believed. The effective user takes root's
    // part here, so the test runs without being root.
    const RecordPlace at{tmp / "lib" / "orvane-installer", ::geteuid()};
    const fs::path install = tmp / "p" / "q" / "orvane", data = tmp / "d1" / "d2" / "data";
    EXPECT_TRUE(read_install_records(at).empty()) << "no record yet";
    EXPECT_FALSE(recorded_data_folder(at, install));

    // Each change reads the record, lets the function edit it and writes the result. install_entry
    // gives the entry for this program folder, so the second change adds data folders to the same
    // entry and loses none of the program folders from the first.
    change_install_records(at, [&](InstallRecords& r) {
        add_folders(install_entry(r, install, data).program, by_name({tmp / "p", tmp / "p" / "q"}));
    });
    change_install_records(at, [&](InstallRecords& r) {
        add_folders(install_entry(r, install, data).data, by_name({tmp / "d1", tmp / "d1" / "d2"}));
        r.memberships.push_back({std::string(JOURNAL_GROUP), "dave"});
    });
    // The folder is open to its owner alone, while the file has the ordinary 0644: writable by its
    // owner only, which is what a later read insists on.
    EXPECT_EQ(orvane::testing::file_mode(at.folder), 0700u);
    EXPECT_EQ(orvane::testing::file_mode(at.folder / std::string(INSTALL_RECORD_FILE)), 0644u);
    EXPECT_EQ(recorded_data_folder(at, install), data);
    const auto entry = read_install_record(at, install);
    ASSERT_TRUE(entry);
    EXPECT_EQ(paths(entry->program), (std::vector<fs::path>{tmp / "p", tmp / "p" / "q"}));
    EXPECT_EQ(paths(entry->data), (std::vector<fs::path>{tmp / "d1", tmp / "d1" / "d2"}));
    EXPECT_EQ(read_install_records(at).memberships,
              (std::vector<AddedMembership>{{std::string(JOURNAL_GROUP), "dave"}}));

    // The text is kept as it stands, so that it can be put back after the record is gone, as an
    // undo would need.
    const auto text = install_record_text(at);
    ASSERT_TRUE(text);
    change_install_records(at, [](InstallRecords& r) { r = {}; });
    EXPECT_FALSE(fs::exists(at.folder)) << "an empty record goes with its folder";
    // Only the record's own folder goes with it; the one above stays.
    EXPECT_TRUE(fs::exists(tmp / "lib"));
    put_back_install_record(at, text);
    EXPECT_EQ(recorded_data_folder(at, install), data) << "put back as it was";
    // No text stands for no record: putting that back removes the file just restored, and its
    // folder too.
    put_back_install_record(at, std::nullopt);
    EXPECT_FALSE(fs::exists(at.folder)) << "put back as no record";
}

// The record is believed only as root's alone, and of it only plain folders above the program folder: a
// record cannot make the uninstall take any other folder or group.
TEST(InstallRecord, ARecordOthersCouldWriteOrThatNamesOtherFoldersIsNotBelieved) {
    const uid_t me = ::geteuid();
    struct Case {
        const char* name;
        // Changes the good record, or the folders around it, before it is read.
        std::function<void(const fs::path& folder, const fs::path& tmp)> setup;
        // The account the reader expects as owner. With me + 1 the same files count as another
        // account's, so no change of owner is needed, which only root could do.
        uid_t admin;
        std::vector<std::string> program;  // relative to the temporary folder; none: no entry
        bool entry = true;
    } cases[] = {
        {"root's own record", [](const fs::path&, const fs::path&) {}, me, {"p", "p/q"}},
        {"another account's", [](const fs::path&, const fs::path&) {}, me + 1, {}, false},
        {"a record writable by its group",
         [](const fs::path& f, const fs::path&) {
             // One extra write bit for the group is enough to have the whole record refused,
             // though its content is unchanged.
             fs::permissions(f / std::string(INSTALL_RECORD_FILE), fs::perms::group_write, fs::perm_options::add);
         },
         me,
         {},
         false},
        {"a record folder others may write to",
         [](const fs::path& f, const fs::path&) { fs::permissions(f, fs::perms::others_all, fs::perm_options::add); },
         me,
         {},
         false},
        {"a folder on the way others may write to",
         [](const fs::path& f, const fs::path&) {
             // The folder above counts as well: whoever may write there could swap the record's
             // folder for another.
             fs::permissions(f.parent_path(), fs::perms::others_all, fs::perm_options::add);
         },
         me,
         {},
         false},
        {"a link to root's record elsewhere",
         [](const fs::path& f, const fs::path& tmp) {
             // The file behind the link is the genuine record with the right owner and mode, so it
             // is the link itself that gets it refused.
             const fs::path r = f / std::string(INSTALL_RECORD_FILE);
             fs::rename(r, tmp / "elsewhere.json");
             fs::create_symlink(tmp / "elsewhere.json", r);
         },
         me,
         {},
         false},
        {"another format",
         [](const fs::path& f, const fs::path& tmp) {
             // The entry would do in a known format; the number 2 alone makes the reader ignore
             // it.
             write_file(f / std::string(INSTALL_RECORD_FILE),
                        "{\"format\": 2, \"installs\": [{\"program_folder\": \"" + (tmp / "p/q/orvane").string() +
                            "\", \"program\": [\"" + (tmp / "p").string() + "\"]}]}");
         },
         me,
         {},
         false},
        {"folders that are not above it",
         [](const fs::path& f, const fs::path& tmp) {
             // The record as a whole is accepted and each value is judged by itself. Dropped are
             // the root, /etc, the program folder, a folder inside it, a path with "..", a
             // relative one, one with a double slash, /pq, which only begins like /p, and the
             // number 7. Just /p is left. Neither membership survives: one names a group other
             // than the journal's, the other a user name beginning with a dash.
             const std::string t = tmp.string();
             write_file(f / std::string(INSTALL_RECORD_FILE),
                        "{\"format\": 1, \"installs\": [{\"program_folder\": \"" + t +
                            "/p/q/orvane\", \"program\": [\"/\", \"/etc\", \"" + t + "/p/q/orvane\", \"" + t +
                            "/p/q/orvane/app\", \"" + t + "/p/../etc\", \"p\", \"" + t + "/p//q\", \"" + t +
                            "/pq\", 7, \"" + t +
                            "/p\"]}], \"memberships\": [{\"group\": \"sudo\", \"user\": \"dave\"}, " +
                            "{\"group\": \"systemd-journal\", \"user\": \"-x\"}]}");
         },
         me,
         {"p"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path install = tmp / "p" / "q" / "orvane";
        // The record is written under the running account and read back further down under the
        // account of the case.
        const RecordPlace mine{tmp / "lib" / "orvane-installer", me};
        change_install_records(mine, [&](InstallRecords& r) {
            add_folders(install_entry(r, install, tmp / "data").program, by_name({tmp / "p", tmp / "p" / "q"}));
        });
        // lib lies on the way to the record, and a write bit for others there gets the record
        // refused. Clearing such bits keeps a loose umask from deciding a case; it has to happen
        // before setup, which sets one on purpose.
        fs::permissions(tmp / "lib", fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
        c.setup(mine.folder, tmp.path());
        const RecordPlace at{mine.folder, c.admin};
        const auto entry = read_install_record(at, install);
        EXPECT_EQ(entry.has_value(), c.entry);
        // Where no entry is expected there are no folders to compare.
        if (!entry) continue;
        std::vector<fs::path> want;
        for (const auto& rel : c.program) want.push_back(tmp / rel);
        EXPECT_EQ(paths(entry->program), want);
        EXPECT_TRUE(read_install_records(at).memberships.empty());
    }
    TempDir tmp;
    fs::create_directories(tmp / "lib");
    // Writing follows the same rule as reading. The function passed below changes nothing, so the
    // error comes from the state of the folder and not from the content.
    fs::permissions(tmp / "lib", fs::perms::others_all, fs::perm_options::add);
    EXPECT_THROW(change_install_records({tmp / "lib" / "orvane-installer", me}, [](InstallRecords&) {}), InstallError)
        << "no record is written where others could change it";
}

// Earlier builds kept a record of the made folders in the program folder; an uninstall still reads it.
TEST(MadeFolders, TheEarlierRecordInTheProgramFolderIsStillRead) {
    TempDir tmp;
    const fs::path install = tmp / "p" / "q" / "orvane";
    fs::create_directories(install);
    const uid_t me = ::geteuid();
    // Without a record in the program folder the result is empty and no error.
    EXPECT_TRUE(read_made_folders(install, tmp / "data", me).program.empty());
    const std::string t = tmp.path().string();
    // This older form has no format number and no list of installs, as it speaks only of the
    // folder it lies in. /etc is not above the program folder and is dropped on reading. The mode
    // is then set outright, so the umask cannot leave the file writable by others.
    write_file(install / std::string(MADE_FOLDERS_RECORD),
               "{\"program\": [\"" + t + "/p\", \"" + t + "/p/q\", \"/etc\"], \"data\": [\"" + t + "/d1\"], " +
                   "\"memberships\": [{\"group\": \"systemd-journal\", \"user\": \"dave\"}]}");
    ::chmod((install / std::string(MADE_FOLDERS_RECORD)).c_str(), 0644);
    // The data folder is passed in because the record does not name it: d1 is kept as it lies
    // above d1/data.
    const MadeFolders got = read_made_folders(install, tmp / "d1" / "data", me);
    EXPECT_EQ(paths(got.program), (std::vector<fs::path>{tmp / "p", tmp / "p" / "q"}));
    EXPECT_EQ(paths(got.data), std::vector<fs::path>{tmp / "d1"});
    EXPECT_EQ(read_added_memberships(install, me), (std::vector<AddedMembership>{{"systemd-journal", "dave"}}));
    // The same file read for another account gives nothing, as the owner does not match.
    EXPECT_TRUE(read_made_folders(install, tmp / "data", me + 1).program.empty()) << "another account's";
}

TEST(MadeFolders, OnlyEmptyFoldersThatWereMadeGoNeverThroughALink) {
    const uid_t me = ::geteuid();
    struct Case {
        const char* name;
        // Makes a, a/b and a/b/c, then changes the tree; gives the folders to remove.
        std::function<std::vector<MadeFolder>(const fs::path& tmp)> setup;
        // The account that must own a folder for it to be removed.
        uid_t admin;
        std::vector<std::string> removed;  // relative to the temporary folder, in the order removed
        std::vector<std::string> stay;
    } cases[] = {
        {"empty folders, the deepest first",
         [](const fs::path& t) {
             // The folders are given from the top down and removed from the bottom up, since a can
             // only be empty once a/b is gone.
             return by_name({t / "a", t / "a/b", t / "a/b/c"});
         },
         me,
         {"a/b/c", "a/b", "a"},
         {}},
        {"a folder holding a file stays, and the ones above it",
         [](const fs::path& t) {
             // With the note inside, a/b is not empty and stays, and so a is not empty either.
             put(t / "a/b/note", "mine");
             return by_name({t / "a", t / "a/b"});
         },
         me,
         {},
         {"a/b/note"}},
        {"a link at a made folder's name: neither it nor what it leads to",
         [](const fs::path& t) {
             // The made folder is replaced by a link to an empty folder. Both must remain: the
             // link is not a folder that was made, and the target was never recorded.
             fs::remove(t / "a/b/c");
             fs::create_directories(t / "target");
             fs::create_directory_symlink(t / "target", t / "a/b/c");
             return by_name({t / "a/b/c"});
         },
         me,
         {},
         {"a/b/c", "target"}},
        {"a link on the way",
         [](const fs::path& t) {
             // The last part, x, is a real and empty folder, so a check of that part alone would
             // let it go; the link lies earlier in the path.
             fs::create_directories(t / "real/x");
             fs::create_directory_symlink(t / "real", t / "a/via");
             return by_name({t / "a/via/x"});
         },
         me,
         {},
         {"real/x"}},
        {"a folder made again since (another identity)",
         [](const fs::path& t) {
             // The identity is taken while the first folder is still in place. The path ending in
             // d need not exist; it only makes c count as a folder above it.
             std::vector<MadeFolder> made = made_above(t / "a/b/c/d", walked({t / "a/b/c"}));
             // The folder is moved and not deleted, so its inode stays in use and the new c cannot
             // be given the same number by chance. Name, owner and emptiness all fit the new
             // folder; only the identity tells them apart.
             fs::rename(t / "a/b/c", t / "moved");
             fs::create_directory(t / "a/b/c");
             return made;
         },
         me,
         {},
         {"a/b/c", "moved"}},
        {"the very folder made",
         [](const fs::path& t) { return made_above(t / "a/b/c/d", walked({t / "a/b/c"})); },
         me,
         {"a/b/c"},
         {}},
        {"another account's folder", [](const fs::path& t) { return by_name({t / "a/b/c"}); }, me + 1, {}, {"a/b/c"}},
        {"names that are not plain",
         [](const fs::path& t) {
             // A path with "..", a relative path and the root are each refused as they are
             // written, although the first and second use names that exist in the tree.
             return by_name({t / "a/b/c/..", "a/b/c", "/"});
         },
         me,
         {},
         {"a/b/c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        fs::create_directories(tmp / "a/b/c");
        const auto folders = c.setup(tmp.path());
        std::vector<fs::path> want;
        for (const auto& rel : c.removed) want.push_back(tmp / rel);
        // The result lists what was really removed, and the comparison also fixes the order,
        // deepest first.
        EXPECT_EQ(remove_made_folders(folders, c.admin), want);
        // symlink_status looks at the name itself. A plain exists() follows links, so it would
        // report a link whose target is gone as absent and could not tell a link from the folder
        // it leads to.
        for (const auto& rel : c.removed) EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / rel))) << rel;
        for (const auto& rel : c.stay) EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / rel))) << rel;
    }
}

}  // namespace
}  // namespace orvane::install::routine::testing
