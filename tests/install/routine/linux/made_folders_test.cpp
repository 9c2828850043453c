// The folders a run made above the program and data folders: their record in the program folder, and
// their removal, which takes only empty folders of root's that were made, never through a link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "orvane/install/routine/linux/made_folders.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine::testing {
namespace {

namespace fs = std::filesystem;
using orvane::testing::put;
using orvane::testing::TempDir;
using orvane::testing::write_file;

std::vector<fs::path> paths(const std::vector<MadeFolder>& folders) {
    std::vector<fs::path> out;
    for (const auto& f : folders) out.push_back(f.path);
    return out;
}

// The folders as a walk that made them saw them.
std::vector<posix::MadePart> walked(const std::vector<fs::path>& folders) {
    std::vector<posix::MadePart> out;
    for (const auto& p : folders) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        out.push_back({p, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }
    return out;
}

std::vector<MadeFolder> by_name(const std::vector<fs::path>& folders) {
    std::vector<MadeFolder> out;
    for (const auto& p : folders) out.push_back({p, std::nullopt});
    return out;
}

TEST(MadeFolders, OnlyTheFoldersAboveCount) {
    TempDir tmp;
    const fs::path install = tmp / "p" / "q" / "orvane";
    fs::create_directories(install);
    const auto made = made_above(install, walked({tmp / "p", tmp / "p" / "q", install}));
    EXPECT_EQ(paths(made), (std::vector<fs::path>{tmp / "p", tmp / "p" / "q"})) << "the folder itself is not one";
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / "p").c_str(), &st), 0);
    ASSERT_TRUE(made[0].identity);
    EXPECT_EQ(made[0].identity->second, static_cast<std::uint64_t>(st.st_ino));
}

TEST(MadeFolders, TheRecordKeepsWhatEveryRunMade) {
    TempDir tmp;
    const fs::path install = tmp / "p" / "q" / "orvane", data = tmp / "d1" / "d2" / "data";
    fs::create_directories(install);
    const uid_t me = ::geteuid();
    EXPECT_TRUE(paths(read_made_folders(install, data, me).program).empty()) << "an earlier install has no record";
    record_made_folders(install, {}, {}, me);
    EXPECT_FALSE(fs::exists(install / std::string(MADE_FOLDERS_RECORD))) << "nothing made, nothing written";

    record_made_folders(install, by_name({tmp / "p", tmp / "p" / "q"}), {}, me);
    record_made_folders(install, {}, by_name({tmp / "d1", tmp / "d1" / "d2"}), me);
    // A later run made a data folder elsewhere: both stay, each counted for its own data folder.
    record_made_folders(install, by_name({tmp / "p"}), by_name({tmp / "e"}), me);
    EXPECT_EQ(orvane::testing::file_mode(install / std::string(MADE_FOLDERS_RECORD)), 0644u);
    const MadeFolders got = read_made_folders(install, data, me);
    EXPECT_EQ(paths(got.program), (std::vector<fs::path>{tmp / "p", tmp / "p" / "q"}));
    EXPECT_EQ(paths(got.data), (std::vector<fs::path>{tmp / "d1", tmp / "d1" / "d2"}));
    EXPECT_EQ(paths(read_made_folders(install, tmp / "e" / "data", me).data), std::vector<fs::path>{tmp / "e"});
    EXPECT_FALSE(got.program[0].identity) << "known by name only: the removal asks root's ownership";
}

// Only a record root wrote is read, and of it only folders above the program or data folder: a record
// cannot make the uninstall take any other folder.
TEST(MadeFolders, ARecordOthersCouldWriteOrThatNamesOtherFoldersIsNotBelieved) {
    const uid_t me = ::geteuid();
    struct Case {
        const char* name;
        std::function<void(const fs::path& record, const fs::path& tmp)> setup;
        uid_t admin;
        std::vector<std::string> program;  // relative to the temporary folder
    } cases[] = {
        {"root's own record", [](const fs::path&, const fs::path&) {}, me, {"p", "p/q"}},
        {"another account's file", [](const fs::path&, const fs::path&) {}, me + 1, {}},
        {"writable by its group",
         [](const fs::path& r, const fs::path&) { fs::permissions(r, fs::perms::group_write, fs::perm_options::add); },
         me,
         {}},
        {"a link to root's record elsewhere",
         [](const fs::path& r, const fs::path& tmp) {
             fs::rename(r, tmp / "elsewhere.json");
             fs::create_symlink(tmp / "elsewhere.json", r);
         },
         me,
         {}},
        {"an earlier list form",
         [](const fs::path& r, const fs::path& tmp) { write_file(r, "[\"" + (tmp / "p").string() + "\"]"); },
         me,
         {}},
        {"folders that are not above it",
         [](const fs::path& r, const fs::path& tmp) {
             const std::string t = tmp.string();
             write_file(r, "{\"program\": [\"/\", \"/etc\", \"" + t + "/p/q/orvane\", \"" + t +
                               "/p/q/orvane/app\", \"" + t + "/p/../etc\", \"p\", \"" + t + "/p//q\", \"" + t +
                               "/pq\", 7, \"" + t + "/p\"]}");
         },
         me,
         {"p"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path install = tmp / "p" / "q" / "orvane";
        fs::create_directories(install);
        record_made_folders(install, by_name({tmp / "p", tmp / "p" / "q"}), {}, me);
        c.setup(install / std::string(MADE_FOLDERS_RECORD), tmp.path());
        std::vector<fs::path> want;
        for (const auto& rel : c.program) want.push_back(tmp / rel);
        EXPECT_EQ(paths(read_made_folders(install, tmp / "data", c.admin).program), want);
    }
}

TEST(MadeFolders, OnlyEmptyFoldersThatWereMadeGoNeverThroughALink) {
    const uid_t me = ::geteuid();
    struct Case {
        const char* name;
        // Makes a, a/b and a/b/c, then changes the tree; gives the folders to remove.
        std::function<std::vector<MadeFolder>(const fs::path& tmp)> setup;
        uid_t admin;
        std::vector<std::string> removed;  // relative to the temporary folder, in the order removed
        std::vector<std::string> stay;
    } cases[] = {
        {"empty folders, the deepest first",
         [](const fs::path& t) {
             return by_name({t / "a", t / "a/b", t / "a/b/c"});
         },
         me,
         {"a/b/c", "a/b", "a"},
         {}},
        {"a folder holding a file stays, and the ones above it",
         [](const fs::path& t) {
             put(t / "a/b/note", "mine");
             return by_name({t / "a", t / "a/b"});
         },
         me,
         {},
         {"a/b/note"}},
        {"a link at a made folder's name: neither it nor what it leads to",
         [](const fs::path& t) {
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
             fs::create_directories(t / "real/x");
             fs::create_directory_symlink(t / "real", t / "a/via");
             return by_name({t / "a/via/x"});
         },
         me,
         {},
         {"real/x"}},
        {"a folder made again since (another identity)",
         [](const fs::path& t) {
             std::vector<MadeFolder> made = made_above(t / "a/b/c/d", walked({t / "a/b/c"}));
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
        EXPECT_EQ(remove_made_folders(folders, c.admin), want);
        for (const auto& rel : c.removed) EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / rel))) << rel;
        for (const auto& rel : c.stay) EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / rel))) << rel;
    }
}

}  // namespace
}  // namespace orvane::install::routine::testing
