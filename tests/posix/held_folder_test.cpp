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
    EXPECT_EQ(held.made, (std::vector<fs::path>{tmp / "d1" / "d2", data}));
    // Nobody enters the folder itself before the caller gives it its owner and mode.
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(tmp / "d1" / "d2") & 0700, 0700u);
    struct stat held_st {
    }, path_st{};
    ASSERT_EQ(::fstat(held.fd.get(), &held_st), 0);
    ASSERT_EQ(::stat(data.c_str(), &path_st), 0);
    EXPECT_EQ(held_st.st_ino, path_st.st_ino);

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
    EXPECT_EQ(held.made, std::vector<fs::path>{tmp / "shared" / "data"});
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

}  // namespace
}  // namespace orvane::posix
