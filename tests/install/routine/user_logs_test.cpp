/*
 * Checks how per-user tray log folders are found and then removed. The lookup half runs on
 * injected account data, environment and profile lists, so Linux, macOS and Windows rules are all
 * exercised on one machine without reading its real accounts. It yields pairs of a log folder and
 * the topmost folder that may go with it. The removal half builds such pairs by hand in a
 * temporary tree, passes them to remove_user_logs and compares both what is left on disk and the
 * lines echoed by the log.
 */
#include "orvane/install/routine/user_logs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "orvane/install/routine/log.hpp"
#include "support/temp_root.hpp"

namespace fs = std::filesystem;
using namespace orvane::install::routine;
using orvane::testing::TempRoot;
using orvane::testing::write_file;

namespace {

// Builds the dependencies of a run with effective uid 0. The entries are captured by copy, so the
// result does not depend on the caller's list staying alive.
UserLogDeps as_root(std::vector<PasswdEntry> entries) {
    UserLogDeps d;
    d.euid = [] { return std::optional<unsigned long>(0); };
    d.passwd = [entries] { return entries; };
    return d;
}

// Collects echoed log lines. The callback from fn() holds a pointer to this object, so it must
// outlive the Log that uses it and must not be moved in between.
struct Logged {
    std::vector<std::string> lines;
    Log::Echo fn() {
        return [this](const std::string& s) { lines.push_back(s); };
    }
};

}  // namespace

TEST(UserLogDirs, AccountsThatCountPerPlatform) {
    // The uids sit on the platform limits: 999 is left out and 1000 kept on Linux, 500 left out
    // and 501 kept on macOS. The entries with "/" or an empty home yield nothing on either, and
    // twin shares anna's home, which must appear only once.
    std::vector<PasswdEntry> db = {
        {"root", 0, "/root"},      {"mac", 500, "/Users/mac"},   {"first", 501, "/Users/first"},
        {"low", 999, "/home/low"}, {"anna", 1000, "/home/anna"}, {"nobody", 65534, "/nonexistent"},
        {"slash", 1001, "/"},      {"empty", 1002, ""},          {"twin", 1003, "/home/anna"},
    };
    auto on_linux = user_log_dirs("linux", as_root(db));
    ASSERT_EQ(on_linux.size(), 1u);
    EXPECT_EQ(on_linux[0], (UserLogDir{"/home/anna/.local/state/Orvane/log", "/home/anna/.local/state/Orvane"}));

    auto mac = user_log_dirs("darwin", as_root(db));
    // On macOS both members of a pair are the same folder, and the pairs come in the order of the
    // account list.
    std::vector<UserLogDir> expected_mac = {
        {"/Users/first/Library/Logs/Orvane", "/Users/first/Library/Logs/Orvane"},
        {"/home/low/Library/Logs/Orvane", "/home/low/Library/Logs/Orvane"},
        {"/home/anna/Library/Logs/Orvane", "/home/anna/Library/Logs/Orvane"},
    };
    EXPECT_EQ(mac, expected_mac);

    UserLogDeps not_root = as_root(db);
    not_root.euid = [] { return std::optional<unsigned long>(1000); };
    EXPECT_TRUE(user_log_dirs("linux", not_root).empty());
    // An unset euid counts as not being root, so no homes are returned.
    not_root.euid = [] { return std::optional<unsigned long>(); };
    EXPECT_TRUE(posix_homes(0, not_root).empty());
}

TEST(UserLogDirs, WindowsProfiles) {
    UserLogDeps d;
    d.getenv = [](const std::string& name) {
        return name == "SystemDrive" ? std::optional<std::string>("C:") : std::nullopt;
    };
    d.profile_list = [] {
        return std::optional<std::vector<ProfileKey>>({
            {"S-1-5-18", "C:\\Windows\\system32\\config\\systemprofile"},
            {"S-1-5-21-1-2-3-1001", "%SystemDrive%\\Users\\anna"},
            {"S-1-5-21-1-2-3-1002", std::nullopt},
            {"S-1-5-21-1-2-3-1003", "C:\\Users\\%UNSET%\\bo"},
        });
    };
    // The entry without a path and the S-1-5-18 system account are dropped. %SystemDrive% is
    // expanded through the injected getenv, while a variable that is not set stays in the path as
    // written.
    EXPECT_EQ(windows_profiles(d), (std::vector<fs::path>{"C:\\Users\\anna", "C:\\Users\\%UNSET%\\bo"}));
    auto pairs = user_log_dirs("win32", d);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].top, fs::path("C:\\Users\\anna") / "AppData" / "Local" / "Orvane");
    EXPECT_EQ(pairs[0].log_dir, pairs[0].top / "Logs");

    EXPECT_TRUE(windows_profiles({}).empty()) << "no registry here";
    // An unset list, as opposed to an empty one, must also give no profiles.
    d.profile_list = [] { return std::optional<std::vector<ProfileKey>>(); };
    EXPECT_TRUE(windows_profiles(d).empty());
}

TEST(RemoveUserLogs, LinuxChainAndLeftovers) {
    TempRoot root;
    fs::path top = root / "anna" / ".local" / "state" / "Orvane";
    fs::path logs = top / "log";
    for (auto name : {"tray.log", "tray.log.1", "notices-seen.json"}) write_file(logs / name, "x");
    Logged logged;
    Log log(root / "i.log", logged.fn());
    remove_user_logs({{logs, top}}, log);
    EXPECT_FALSE(fs::exists(top));
    EXPECT_TRUE(fs::is_directory(root / "anna" / ".local" / "state")) << "the state folder itself stays";
    // Three files went, yet there is one line for the folder, not one per file.
    EXPECT_EQ(logged.lines, std::vector<std::string>{"Removed the tray log in " + logs.string() + "."});

    // Other files keep the folder; a folder named like a tray file stays too.
    write_file(logs / "tray.log", "x");
    write_file(logs / "mine.txt", "keep");
    fs::create_directories(logs / "tray.log.2");
    logged.lines.clear();
    remove_user_logs({{logs, top}}, log);
    EXPECT_FALSE(fs::exists(logs / "tray.log"));
    EXPECT_TRUE(fs::exists(logs / "mine.txt"));
    EXPECT_TRUE(fs::is_directory(logs / "tray.log.2"));
    // The one line is for tray.log; what was kept is not reported.
    EXPECT_EQ(logged.lines.size(), 1u);

    // An empty log folder goes without a message.
    fs::remove_all(top);
    fs::create_directories(logs);
    logged.lines.clear();
    remove_user_logs({{logs, top}}, log);
    EXPECT_FALSE(fs::exists(top));
    EXPECT_TRUE(logged.lines.empty());
}

TEST(RemoveUserLogs, MacChainIsTheLogFolderAlone) {
    TempRoot root;
    fs::path logs = root / "Library" / "Logs" / "Orvane";
    write_file(logs / "tray.log", "x");
    Log log(root / "i.log", Log::Echo{});
    // With log folder and top equal, removal stops after that one folder and its parent stays.
    remove_user_logs({{logs, logs}}, log);
    EXPECT_FALSE(fs::exists(logs));
    EXPECT_TRUE(fs::is_directory(root / "Library" / "Logs"));
}

TEST(RemoveUserLogs, LinksAreNeverFollowed) {
    TempRoot root;
    fs::path elsewhere = root / "elsewhere";
    write_file(elsewhere / "tray.log", "precious");
    write_file(root / "target.txt", "target");

    // The top folder is a link to someone else's folder.
    fs::path home = root / "mallory" / ".local" / "state";
    fs::create_directories(home);
    fs::create_directory_symlink(elsewhere, home / "Orvane");
    // A log folder that is a link.
    fs::path top2 = root / "eve" / ".local" / "state" / "Orvane";
    fs::create_directories(top2);
    fs::create_directory_symlink(elsewhere, top2 / "log");
    // A tray log that is a link: the link goes, its target stays.
    fs::path top3 = root / "bob" / ".local" / "state" / "Orvane";
    fs::create_directories(top3 / "log");
    fs::create_symlink(root / "target.txt", top3 / "log" / "tray.log");

    Logged logged;
    Log log(root / "i.log", logged.fn());
    // Only the third pair has a real log folder, so it alone is cleaned and reported; the two
    // reached through a directory link are passed over without a message.
    remove_user_logs({{home / "Orvane" / "log", home / "Orvane"}, {top2 / "log", top2}, {top3 / "log", top3}}, log);
    EXPECT_EQ(orvane::testing::read_file(elsewhere / "tray.log"), "precious");
    EXPECT_EQ(orvane::testing::read_file(root / "target.txt"), "target");
    // symlink_status looks at the link itself, so the answer does not depend on its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(top3 / "log" / "tray.log")));
    EXPECT_FALSE(fs::exists(top3));
    EXPECT_EQ(logged.lines, std::vector<std::string>{"Removed the tray log in " + (top3 / "log").string() + "."});
}

TEST(RemoveUserLogs, AFailingPairWarnsAndTheNextIsCleaned) {
    // Deleting a file needs write permission on its folder, which mode 0500 withholds from
    // ordinary users but not from root.
    if (::geteuid() == 0) GTEST_SKIP() << "root may delete in a read-only folder";
    TempRoot root;
    fs::path top1 = root / "a" / "Orvane";
    write_file(top1 / "log" / "tray.log", "x");
    ::chmod((top1 / "log").c_str(), 0500);
    fs::path top2 = root / "b" / "Orvane";
    write_file(top2 / "log" / "tray.log", "x");
    Logged logged;
    Log log(root / "i.log", logged.fn());
    remove_user_logs({{top1 / "log", top1}, {top2 / "log", top2}}, log);
    ::chmod((top1 / "log").c_str(), 0700);
    // The mode is restored before this check because a failed ASSERT leaves the test at once, and
    // the locked folder would still be there at cleanup.
    ASSERT_EQ(logged.lines.size(), 2u);
    // Only the start is compared, since the error text after the colon is left open.
    EXPECT_EQ(logged.lines[0].rfind("warn: could not remove the tray log in " + (top1 / "log").string() + ": ", 0), 0u);
    EXPECT_FALSE(fs::exists(top2));
}
