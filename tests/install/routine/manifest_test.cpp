/*
 * Checks the install manifest as a round trip: what is written to install.json, what the reader
 * accepts, and how later runs use it. Each file test works in its own temporary folder and either
 * writes through write_manifest or plants raw bytes to try input the writer would not produce. The
 * user tests go on to how recorded names, group members and the invoker combine, with callbacks
 * standing in for the real lookups. The last test settles an unset tray choice from the recorded
 * one.
 */
#include "orvane/install/routine/manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvane/install/routine/constants.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine {
namespace {
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;
namespace fs = std::filesystem;

// Pins the file byte for byte, including indentation, key order and the final newline. Of the six
// users four remain: the second "alice" and root are dropped, while "Alice" stays because the
// comparison is case-sensitive.
TEST(Manifest, GoldenBytes) {
    TempDir tmp;
    Answers a = Answers().with_tray(false);
    // The folder "opt" does not exist yet, so the writer has to create it.
    write_manifest(tmp / "opt", "/var/lib/orvane", a,
                   {"alice", "Alice", "alice", "root", "DOMAIN\\carol", "jos\xc3\xa9"});
    std::string want = std::string("{\n") +
                       "  \"format\": \"orvane-install\",\n"
                       "  \"version\": \"" +
                       detail::_version() +
                       "\",\n"
                       "  \"install_dir\": \"" +
                       (tmp / "opt").string() +
                       "\",\n"
                       "  \"data_dir\": \"/var/lib/orvane\",\n"
                       "  \"tray\": false,\n"
                       "  \"users\": [\n"
                       "    \"alice\",\n"
                       "    \"Alice\",\n"
                       "    \"DOMAIN\\\\carol\",\n"
                       "    \"jos\\u00e9\"\n"
                       "  ]\n"
                       "}\n";
    EXPECT_EQ(read_file(tmp / "opt" / "install.json"), want);
    auto m = read_manifest(tmp / "opt");
    // m is dereferenced next, so an unreadable manifest must end the test here.
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["users"].size(), 4u);
}

// An undecided tray is written as null and not false, because a recorded false would later switch
// the tray off. An empty list stays on one line.
TEST(Manifest, EmptyUsersAndUnsetTray) {
    TempDir tmp;
    write_manifest(tmp.path(), "/d", Answers(), {});
    std::string text = read_file(tmp / "install.json");
    EXPECT_NE(text.find("  \"tray\": null,\n  \"users\": []\n}\n"), std::string::npos) << text;
}

TEST(Manifest, ARewriteKeepsTheFilesOwnerAndMode) {
    TempDir tmp;
    const fs::path file = tmp / "install.json";
    write_manifest(tmp.path(), "/d", Answers(), {});
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // a new manifest

    // 0600 differs from the 0644 of a new manifest, so keeping it cannot be mistaken for the
    // default being applied again.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    // Giving a file to another owner normally needs root, so ownership is checked only then; the
    // mode is checked in either case.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Taken after chmod and chown, which leave the inode alone, so a later difference can come
    // only from the rewrite.
    const ino_t before = st.st_ino;
    write_manifest(tmp.path(), "/other", Answers().with_tray(true), {});
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before);  // a new file renamed into place, never a truncated one
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    EXPECT_NE(read_file(file).find("\"data_dir\": \"/other\""), std::string::npos);
    int entries = 0;
    // Only the number of entries matters; the cast to void keeps the unused loop variable from
    // causing a warning.
    for (const auto& e : fs::directory_iterator(tmp.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);  // no temporary file left beside it
}

// Anything that is not a JSON object with exactly the expected format string gives no value
// instead of an exception. One extra space in the format is enough for refusal, as is a byte-order
// mark or invalid UTF-8 in an unrelated field.
TEST(Manifest, ReaderRefusesWhatIsNotAManifest) {
    TempDir tmp;
    struct Case {
        const char* what;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"good", R"({"format": "orvane-install"})", true},
        {"other format", R"({"format": "orvane-install "})", false},
        {"no format", R"({"version": "1"})", false},
        {"a list", R"([{"format": "orvane-install"}])", false},
        {"byte-order mark", "\xEF\xBB\xBF{\"format\": \"orvane-install\"}", false},
        {"not UTF-8", "{\"format\": \"orvane-install\", \"x\": \"\xff\"}", false},
        {"not JSON", "{format", false},
    };
    for (const auto& c : cases) {
        // Overwrites the same file for each case, so no case depends on the one before.
        write_file(tmp / "install.json", c.bytes);
        EXPECT_EQ(read_manifest(tmp.path()).has_value(), c.accepted) << c.what;
    }
    std::filesystem::remove(tmp / "install.json");
    // A folder under the manifest's name exists but cannot be read as a file; this too must count
    // as no manifest.
    std::filesystem::create_directory(tmp / "install.json");
    EXPECT_FALSE(read_manifest(tmp.path()));
}

TEST(Manifest, UsersOfAManifest) {
    TempDir tmp;
    write_file(tmp / "install.json", R"({"format": "orvane-install", "users": ["alice", "root", "bob$", 5, "alice"]})");
    // root, "bob$" and the number 5 are filtered out one by one without spoiling the rest.
    // Duplicates stay here, as it is the writer that removes them.
    EXPECT_EQ(manifest_users(read_manifest(tmp.path())), (std::vector<std::string>{"alice", "alice"}));
    // A single string is not treated as a list of one; the result is empty.
    write_file(tmp / "install.json", R"({"format": "orvane-install", "users": "alice"})");
    EXPECT_TRUE(manifest_users(read_manifest(tmp.path())).empty());
    EXPECT_TRUE(manifest_users(std::nullopt).empty());
}

// Two lists come back: the users this run acts for, and the users to write into the manifest. An
// install with alice acts for alice alone but records bob and alice, so earlier users are not lost
// and alice is not added twice.
TEST(KnownUsers, Table) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        Answers a;
        std::optional<std::string> invoker;
        V recorded, members, users, record;
        // The group is asked only when an upgrade finds no recorded users. An install with nobody
        // to act for leaves it alone, as the fourth row shows.
        bool members_called;
    } cases[] = {
        {"upgrade takes the recorded",
         Answers().with_action("upgrade"),
         "root",
         {"alice", "bob"},
         {},
         {"alice", "bob"},
         {"alice", "bob"},
         false},
        {"upgrade falls back to the group",
         Answers().with_action("upgrade"),
         "root",
         {},
         {"carol", "root"},
         {"carol"},
         {"carol"},
         true},
        {"install with a user",
         Answers().with_user("alice"),
         std::nullopt,
         {"bob", "alice"},
         {},
         {"alice"},
         {"bob", "alice"},
         false},
        {"install with nobody", Answers(), "root", {"x"}, {"y"}, {}, {"x"}, false},
        {"invoker when no user", Answers(), "dave", {}, {}, {"dave"}, {"dave"}, false},
    };
    for (const auto& c : cases) {
        // Both counters are declared inside the loop and captured by reference, so each case
        // starts from zero.
        int recorded_calls = 0;
        bool members_called = false;
        auto [users, record] = known_users(
            c.a, c.invoker,
            [&] {
                ++recorded_calls;
                return c.recorded;
            },
            [&] {
                members_called = true;
                return c.members;
            });
        EXPECT_EQ(users, c.users) << c.what;
        EXPECT_EQ(record, c.record) << c.what;
        // The recorded list is read exactly once in each case, even where the user comes from the
        // answers or the invoker.
        EXPECT_EQ(recorded_calls, 1) << c.what;
        EXPECT_EQ(members_called, c.members_called) << c.what;
    }
}

// The tray defaults to on. Only an unset choice looks at the manifest, and only a JSON false found
// there turns it off.
TEST(SettleTray, FromTheManifest) {
    TempDir tmp;
    EXPECT_EQ(settle_tray(Answers(), tmp.path()).tray(), true);  // no manifest
    // Pasted into the file as raw JSON, so "0" is a number and "\"no\"" a string. Neither is a
    // boolean, so both leave the tray on.
    struct Case {
        const char* tray;
        bool want;
    } cases[] = {{"false", false}, {"true", true}, {"null", true}, {"0", true}, {"\"no\"", true}};
    for (const auto& c : cases) {
        write_file(tmp / "install.json", std::string(R"({"format": "orvane-install", "tray": )") + c.tray + "}");
        EXPECT_EQ(settle_tray(Answers(), tmp.path()).tray(), c.want) << c.tray;
    }
    // Puts a real false back, since the loop ended on "no". The true results below then show that
    // the recorded value was passed over.
    write_file(tmp / "install.json", R"({"format": "orvane-install", "tray": false})");
    // An uninstall does not take over the recorded choice, so the answer is true despite the false
    // on disk.
    EXPECT_EQ(settle_tray(Answers().with_action("uninstall"), tmp.path()).tray(), true);
    EXPECT_EQ(settle_tray(Answers().with_tray(true), tmp.path()).tray(), true);  // a set choice stays
    // With no folder to look in, the default applies just as it does for a missing manifest.
    EXPECT_EQ(settle_tray(Answers(), std::nullopt).tray(), true);
}

}  // namespace
}  // namespace orvane::install::routine
