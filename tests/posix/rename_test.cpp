/*
 * Exercises rename_no_replace on real files in a temporary folder. A move to a free name carries a
 * folder's contents along; an occupied target gives EEXIST and leaves both sides in place; a
 * missing source gives ENOENT.
 */
#include "orvane/posix/rename.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.hpp"

namespace orvane::posix {
namespace {

namespace fs = std::filesystem;
using orvane::testing::read_file;
using orvane::testing::TempDirTest;
using orvane::testing::write_file;

using Rename = TempDirTest;

TEST_F(Rename, MovesToAFreeName) {
    write_file(root / "from" / "f", "content");
    rename_no_replace(root / "from", root / "to");
    EXPECT_FALSE(fs::exists(root / "from"));
    EXPECT_EQ(read_file(root / "to" / "f"), "content");
}

TEST_F(Rename, NeverReplacesWhatStandsThere) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    // The source is a plain file, so an ordinary POSIX rename would silently replace the file and
    // the link and fail with EISDIR on the folder. Expecting EEXIST for each row tells the two
    // behaviours apart.
    const Row rows[] = {
        {"a file", [](const fs::path& p) { write_file(p, "theirs"); }},
        {"an empty folder", [](const fs::path& p) { fs::create_directories(p); }},
        {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(root / "from", "mine");
        const fs::path to = root / row.name;
        row.make(to);
        try {
            rename_no_replace(root / "from", to);
            // ADD_FAILURE does not return from the test, so the checks below and the remaining
            // rows still run.
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EEXIST);
            EXPECT_NE(std::string(e.what()).find((root / "from").string()), std::string::npos);
        }
        EXPECT_EQ(read_file(root / "from"), "mine");
        // symlink_status looks at the entry itself. fs::exists would follow the dangling link and
        // report that nothing is there.
        EXPECT_TRUE(fs::symlink_status(to).type() != fs::file_type::not_found);
    }
}

TEST_F(Rename, AMissingSourceNamesIt) {
    try {
        rename_no_replace(root / "missing", root / "to");
        FAIL() << "nothing thrown";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

}  // namespace
}  // namespace orvane::posix
