#include "orvane/posix/held_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/temp_dir.hpp"

namespace orvane::posix {
namespace {
namespace fs = std::filesystem;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// Whoever runs the test stands for root, beside root itself (the temporary folder's parents are root's).
HoldRules rules() {
    HoldRules r;
    if (::geteuid() != 0) r.admins.push_back(::geteuid());
    return r;
}

std::vector<fs::path> paths(const std::vector<MadePart>& made) {
    std::vector<fs::path> out;
    for (const auto& m : made) out.push_back(m.path);
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(HoldFolder, MakesTheMissingPartsAndTellsWhichOutermostFirst) {
    TempDir tmp;
    const fs::path data = tmp / "d1" / "d2" / "data";
    fs::create_directory(tmp / "d1");
    HeldFolder held = hold_folder(data, rules());
    ASSERT_TRUE(held.fd);
    EXPECT_EQ(paths(held.made), (std::vector<fs::path>{tmp / "d1" / "d2", data}));
    // Nobody enters the folder itself before the caller gives it its owner and mode.
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(tmp / "d1" / "d2") & 0700, 0700u);
    struct stat held_st {
    }, path_st{};
    ASSERT_EQ(::fstat(held.fd.get(), &held_st), 0);
    ASSERT_EQ(::stat(data.c_str(), &path_st), 0);
    EXPECT_EQ(held_st.st_ino, path_st.st_ino);
    // Each folder made is known by what the walk saw: the folder held is the last one made.
    EXPECT_TRUE(is_made(held.fd.get(), held.made.back()));
    struct stat way_st {};
    ASSERT_EQ(::stat((tmp / "d1" / "d2").c_str(), &way_st), 0);
    EXPECT_EQ(held.made.front().ino, static_cast<std::uint64_t>(way_st.st_ino));

    // An existing folder is taken as it is, and nothing is reported made.
    HeldFolder again = hold_folder(data, rules());
    EXPECT_TRUE(again.made.empty());

    // Without making, a missing part is an error of its own.
    HoldRules look = rules();
    look.make = false;
    try {
        (void)hold_folder(tmp / "absent" / "data", look);
        ADD_FAILURE() << "a missing folder was held";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_FALSE(fs::exists(tmp / "absent"));
}

TEST(HoldFolder, RefusesWhatCouldLeadElsewhere) {
    struct Row {
        const char* name;
        std::function<fs::path(const fs::path& tmp)> setup;  // gives the folder to hold
        PartDoubt why;
        const char* part;  // relative to the temporary folder
    };
    const Row rows[] = {
        {"link_at_the_name",
         [](const fs::path& t) {
             fs::create_directory(t / "target");
             fs::create_directory_symlink(t / "target", t / "data");
             return t / "data";
         },
         PartDoubt::link, "data"},
        {"dangling_link_at_the_name",
         [](const fs::path& t) {
             fs::create_directory_symlink(t / "nowhere", t / "data");
             return t / "data";
         },
         PartDoubt::link, "data"},
        {"link_on_the_way",
         [](const fs::path& t) {
             fs::create_directory(t / "target");
             fs::create_directory_symlink(t / "target", t / "way");
             return t / "way" / "data";
         },
         PartDoubt::link, "way"},
        {"file_at_the_name",
         [](const fs::path& t) {
             write_file(t / "data", "x");
             return t / "data";
         },
         PartDoubt::not_folder, "data"},
        {"open_folder_on_the_way",
         [](const fs::path& t) {
             fs::create_directory(t / "open");
             fs::permissions(t / "open", fs::perms::all);
             return t / "open" / "data";
         },
         PartDoubt::writable, "open"},
        {"dot_dot_part", [](const fs::path& t) { return t / "x" / ".." / "data"; }, PartDoubt::dots, "x/.."},
        {"dot_part", [](const fs::path& t) { return t / "." / "data"; }, PartDoubt::dots, "."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        const fs::path path = row.setup(tmp.path());
        try {
            (void)hold_folder(path, rules());
            ADD_FAILURE() << "held " << path;
        } catch (const FolderRefused& e) {
            EXPECT_EQ(e.why(), row.why);
            EXPECT_EQ(e.part(), tmp / row.part);
        }
        // Nothing was made beside or through what was refused.
        EXPECT_FALSE(fs::exists(tmp / "target" / "data"));
        EXPECT_FALSE(fs::exists(tmp / "x"));
    }
}

TEST(HoldFolder, AStickyFolderOnTheWayIsFine) {
    TempDir tmp;
    fs::create_directory(tmp / "shared");
    fs::permissions(tmp / "shared", fs::perms::all | fs::perms::sticky_bit);
    HeldFolder held = hold_folder(tmp / "shared" / "data", rules());
    EXPECT_EQ(paths(held.made), std::vector<fs::path>{tmp / "shared" / "data"});
}

TEST(HoldFolder, OnlyTheFolderItselfMayBeTheServiceAccounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give folders away";
    TempDir tmp;
    const uid_t service = 65534;
    fs::create_directories(tmp / "way" / "data");
    ASSERT_EQ(::chown((tmp / "way" / "data").c_str(), service, service), 0);
    HoldRules r = rules();
    try {
        (void)hold_folder(tmp / "way" / "data", r);
        ADD_FAILURE() << "another account's folder was held";
    } catch (const FolderRefused& e) {
        EXPECT_EQ(e.why(), PartDoubt::owner);
        EXPECT_EQ(e.owner(), service);
    }
    r.also_own_last = {service};
    EXPECT_TRUE(hold_folder(tmp / "way" / "data", r).fd);
    // The same account above the folder is refused: it could swap the folder for a link.
    ASSERT_EQ(::chown((tmp / "way").c_str(), service, service), 0);
    try {
        (void)hold_folder(tmp / "way" / "data", r);
        ADD_FAILURE() << "a folder below another account's was held";
    } catch (const FolderRefused& e) {
        EXPECT_EQ(e.why(), PartDoubt::owner);
        EXPECT_EQ(e.part(), tmp / "way");
    }
}

// The program folder's rules: root's own links are followed where they lead, the folder itself is judged
// as the folders on the way, and sticky folders may be refused too.
TEST(HoldFolder, RulesOfTheProgramFolder) {
    TempDir tmp;
    HoldRules follow = rules();
    follow.follow_links = true;
    follow.judge_last = true;
    follow.last_mode = 0755;
    fs::create_directories(tmp / "real" / "opt");
    fs::create_directory_symlink("real/opt", tmp / "opt");
    fs::create_directory_symlink("../elsewhere", tmp / "real" / "opt" / "up");
    HeldFolder held = hold_folder(tmp / "opt" / "app", follow);
    EXPECT_EQ(paths(held.made), std::vector<fs::path>{tmp / "real" / "opt" / "app"});
    EXPECT_EQ(mode_of(tmp / "real" / "opt" / "app"), 0755u);
    // ".." in a link's target leads up from where the link stands.
    HeldFolder up = hold_folder(tmp / "opt" / "up", follow);
    EXPECT_EQ(paths(up.made), std::vector<fs::path>{tmp / "real" / "elsewhere"});

    fs::create_directory(tmp / "shared");
    fs::permissions(tmp / "shared", fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory(tmp / "open");
    fs::permissions(tmp / "open", fs::perms::all);
    HoldRules strict = follow;
    strict.sticky_way = false;
    // The first folder on the way that others may write to: the system's own temporary folder, or ours.
    fs::path first_open = tmp / "shared", way = "/";
    for (const auto& part : (tmp / "shared").relative_path()) {
        if ((mode_of(way) & (S_IWGRP | S_IWOTH)) != 0) {
            first_open = way;
            break;
        }
        way /= part;
    }
    const struct {
        fs::path path;
        const HoldRules& rules;
        PartDoubt why;
        fs::path part;
    } refused[] = {
        {tmp / "shared" / "app", strict, PartDoubt::writable, first_open},
        {tmp / "open", follow, PartDoubt::writable, tmp / "open"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.path);
        try {
            (void)hold_folder(r.path, r.rules);
            ADD_FAILURE() << "held " << r.path;
        } catch (const FolderRefused& e) {
            EXPECT_EQ(e.why(), r.why);
            EXPECT_EQ(e.part(), r.part);
        }
    }
    EXPECT_FALSE(fs::exists(tmp / "shared" / "app"));
    EXPECT_TRUE(hold_folder(tmp / "shared" / "app", follow).fd) << "sticky folders are taken unless refused";
}

TEST(HoldFolder, ALinkOfAnotherAccountIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give a link away";
    TempDir tmp;
    fs::create_directory(tmp / "target");
    fs::create_directory_symlink(tmp / "target", tmp / "way");
    ASSERT_EQ(::lchown((tmp / "way").c_str(), 65534, 65534), 0);
    HoldRules follow = rules();
    follow.follow_links = true;
    try {
        (void)hold_folder(tmp / "way" / "app", follow);
        ADD_FAILURE() << "followed another account's link";
    } catch (const FolderRefused& e) {
        EXPECT_EQ(e.why(), PartDoubt::link);
        EXPECT_EQ(e.owner(), 65534u);
        EXPECT_TRUE(S_ISLNK(e.mode()));
    }
    EXPECT_FALSE(fs::exists(tmp / "target" / "app"));
}

}  // namespace
}  // namespace orvane::posix
