// The macOS options record, account ids and commands, and the shared helpers.
#include <gtest/gtest.h>

#include <regex>

#include "install/routine/macos/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/macos/steps.hpp"
#include "orvane/install/routine/macos/utilities.hpp"

namespace orvane::install::routine::macos_os::testing {
namespace {

// One object is changed step by step, so each block builds on the settings before it. The order
// shows which option wins when several are set.
TEST(MacOptions, DefaultsAndDerivedPaths) {
    Options o;
    EXPECT_EQ(o.program_dir, "/usr/local/orvane");
    EXPECT_EQ(o.data_dir, "/Library/Application Support/Orvane");
    EXPECT_EQ(o.port, 3600);
    EXPECT_EQ(o.uid, 299);
    EXPECT_EQ(o.gid, 299);
    EXPECT_FALSE(o.frozen);
    // Without frozen, the program is the interpreter inside the venv running the package as a
    // module; with it, a single executable under app.
    EXPECT_EQ(o.command(), (std::vector<std::string>{"/usr/local/orvane/venv/bin/python3", "-m", "orvane"}));
    EXPECT_EQ(o.config(), "/Library/Application Support/Orvane/config.toml");
    EXPECT_EQ(o.run_data_dir(), o.data_dir);
    EXPECT_EQ(o.server_account(), std::optional<std::string>("_orvane"));
    EXPECT_EQ(o.server_plist(), "/Library/LaunchDaemons/com.orvane.supervisor.plist");
    EXPECT_EQ(o.tray_plist(), "/Library/LaunchAgents/com.orvane.tray.plist");

    o.frozen = true;
    EXPECT_EQ(o.command(), (std::vector<std::string>{"/usr/local/orvane/app/orvane-core"}));
    // A dev source replaces the program folder, the config and the data folder at once. frozen is
    // still set, which is why the command is one executable, now directly under /src/co with no
    // app level.
    o.dev_source = "/src/co";
    EXPECT_EQ(o.command(), (std::vector<std::string>{"/src/co/orvane-core"}));
    EXPECT_EQ(o.config(), "/src/co/config/local.toml");
    EXPECT_EQ(o.run_data_dir(), "/src/co/data");
    // A dev source also drops the default _orvane account, so the result is empty until a user is
    // given.
    EXPECT_EQ(o.server_account(), std::nullopt);  // no user set
    o.user = "ann";
    EXPECT_EQ(o.server_account(), std::optional<std::string>("ann"));
    // agent wins over the user still set to "ann": a launch agent already runs as the logged-in
    // user, so no account is named. The server plist moves to LaunchAgents, while the tray plist
    // was there all along.
    o.agent = true;
    EXPECT_EQ(o.server_account(), std::nullopt);
    EXPECT_EQ(o.server_plist(), "/Library/LaunchAgents/com.orvane.supervisor.plist");
    EXPECT_EQ(o.tray_plist(), "/Library/LaunchAgents/com.orvane.tray.plist");
}

TEST(MacOptions, EqualFieldsCompareEqualAndIdsCanChange) {
    Options a, b;
    EXPECT_EQ(a, b);
    // Two different numbers, so that a swap of uid and gid in the commands would show up.
    b.uid = 401;
    b.gid = 402;
    EXPECT_NE(a, b);
    auto cmds = account_cmds(b);
    // Guards the fixed indices below: command 1 sets the group's id, 3 the user's id and 4 the
    // user's primary group.
    ASSERT_EQ(cmds.size(), 9u);
    EXPECT_EQ(cmds[1].back(), "402");
    EXPECT_EQ(cmds[3].back(), "401");
    EXPECT_EQ(cmds[4].back(), "402");
    EXPECT_NE(describe(b).find("uid=401"), std::string::npos);
}

// The group has to exist with its id before the user's PrimaryGroupID refers to it. The whole list
// is compared, so a change of order fails as well.
TEST(MacAccounts, AccountCommandsCreateTheGroupFirst) {
    auto cmds = account_cmds(Options{});
    std::vector<std::string> lines;
    for (const auto& c : cmds) {
        std::string l;
        // Joins the words with single spaces to make the expected list readable; no space is put
        // before the first word.
        for (const auto& w : c) l += (l.empty() ? "" : " ") + w;
        lines.push_back(l);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "/usr/bin/dscl . -create /Groups/orvane",
                         "/usr/bin/dscl . -create /Groups/orvane PrimaryGroupID 299",
                         "/usr/bin/dscl . -create /Users/_orvane",
                         "/usr/bin/dscl . -create /Users/_orvane UniqueID 299",
                         "/usr/bin/dscl . -create /Users/_orvane PrimaryGroupID 299",
                         "/usr/bin/dscl . -create /Users/_orvane UserShell /usr/bin/false",
                         "/usr/bin/dscl . -create /Users/_orvane NFSHomeDirectory /var/empty",
                         "/usr/bin/dscl . -create /Users/_orvane RealName Orvane service",
                         "/usr/bin/dscl . -create /Users/_orvane IsHidden 1",
                     }));
}

// The search runs down from high - 1 to low and returns the first id not listed. If none is free
// it returns the fallback, here 299. So high itself is never handed out: with 200 and 400 and an
// empty listing the answer is 399.
TEST(MacAccounts, FreeId) {
    std::string full;
    // Takes every id from 200 to 399, one "name id" line each, which leaves only the fallback.
    for (int i = 200; i < 400; ++i) full += "u" + std::to_string(i) + " " + std::to_string(i) + "\n";
    struct Row {
        const char* name;
        std::string listing;
        int low, high, expected;
    };
    // In "small range" the candidates are 7, 6 and 5; the first two are taken, so 5 is left. In
    // "top taken" 399 and 398 are used, giving 397 despite the uneven spacing. A line counts only
    // if its last field is a number, so "399 name" does not block 399.
    for (const auto& r : std::vector<Row>{
             {"empty", "", 200, 400, 399},
             {"all taken", full, 200, 400, 299},
             {"small range", "a 7\nb 6\n", 5, 8, 5},
             {"top taken", "_www 399\n  root    398\n", 200, 400, 397},
             {"only the last field counts", "nobody -2\n_www 70 extra\n399 name\n", 200, 400, 399},
             {"ids outside the range change nothing", "x 400\ny 12\n", 200, 400, 399},
         })
        EXPECT_EQ(free_id(r.listing, 299, r.low, r.high), r.expected) << r.name;
}

// Only the first GroupMembership line is read, so carl is missing, and the service account _orvane
// is left out. The label must start the line. Repeated names are kept, so a caller that needs
// unique names must filter them.
TEST(MacAccounts, GroupMembers) {
    EXPECT_EQ(group_members("RecordName: orvane\nGroupMembership: alice _orvane bob\nGroupMembership: carl\n"),
              (std::vector<std::string>{"alice", "bob"}));
    EXPECT_TRUE(group_members("RecordName: orvane\n").empty());
    EXPECT_TRUE(group_members("GroupMembership:").empty());
    EXPECT_TRUE(group_members(" GroupMembership: alice").empty());
    EXPECT_EQ(group_members("GroupMembership: ann ann"), (std::vector<std::string>{"ann", "ann"}));
}

// The server is set before network time is switched on, so syncing starts against the chosen host.
TEST(MacAccounts, TimeCommands) {
    EXPECT_EQ(time_cmds("time.example.org"),
              (std::vector<Argv>{{"/usr/sbin/systemsetup", "-setnetworktimeserver", "time.example.org"},
                                 {"/usr/sbin/systemsetup", "-setusingnetworktime", "on"}}));
}

TEST(MacUtilities, TextForms) {
    EXPECT_EQ(detail::_s(299), "299");
    // The path must come out bare. Streaming an fs::path would add quotation marks, which would
    // then become part of a command argument.
    EXPECT_EQ(detail::_s(fs::path("/usr/local/orvane/app")), "/usr/local/orvane/app");
    EXPECT_EQ(detail::_s("text"), "text");
}

// An unknown name gives no value instead of a number, since 0 would mean root.
TEST(MacUtilities, UidOfUnknownAccountIsNone) {
    EXPECT_EQ(detail::_uid_of("no-such-account-orvane-test"), std::nullopt);
    EXPECT_EQ(detail::_uid_of(""), std::nullopt);
}

TEST(MacUtilities, OpenUrl) {
    FakeExec exec;
    // A fixed lookup in which only ann exists, so the result does not depend on the accounts of
    // the machine running the test.
    auto uid_of = [](const std::string& n) -> std::optional<unsigned long> {
        if (n == "ann") return 501;
        return std::nullopt;
    };
    // The refusals cover a missing, empty, unknown or dash-led user, a scheme other than http or
    // https, and a URL containing a space. A name such as "-ann" could be read as an option by
    // sudo.
    EXPECT_FALSE(open_url("http://127.0.0.1:3600/", std::nullopt, exec.execute(), uid_of));
    EXPECT_FALSE(open_url("http://127.0.0.1:3600/", "", exec.execute(), uid_of));
    EXPECT_FALSE(open_url("http://127.0.0.1:3600/", "zed", exec.execute(), uid_of));
    EXPECT_FALSE(open_url("file:///etc/passwd", "ann", exec.execute(), uid_of));
    EXPECT_FALSE(open_url("http://x/ -a Terminal", "ann", exec.execute(), uid_of));
    EXPECT_FALSE(open_url("http://127.0.0.1:3600/", "-ann", exec.execute(), uid_of));
    // Refusal has to come before anything is run, not after a failed command.
    EXPECT_TRUE(exec.calls().empty());
    EXPECT_TRUE(open_url("http://127.0.0.1:3600/", "ann", exec.execute(), uid_of));
    // asuser 501 enters ann's session and sudo -u ann then gives up root, so the browser runs as
    // her and on her desktop.
    EXPECT_EQ(exec.lines(),
              (std::vector<std::string>{
                  "/bin/launchctl asuser 501 /usr/bin/sudo -u ann /usr/bin/open http://127.0.0.1:3600/"}));
    // With the command failing, a valid URL and user still give false: the result reports whether
    // the open worked, not just whether it was allowed.
    exec.otherwise(1);
    EXPECT_FALSE(open_url("https://127.0.0.1:3600/", "ann", exec.execute(), uid_of));
    // The function that builds the command throws on a bad name, whereas open_url answers false
    // for one.
    EXPECT_THROW(open_url_argv("http://x/", "-rf", 501), ValueError);
}

// The program must sit exactly at NAME.app/Contents/MacOS/program, and the result is the path
// three levels up. Relative paths work too. A bundle without a name before ".app", another
// extension or no program at all gives no value.
TEST(MacUtilities, BundleOf) {
    struct Row {
        const char* name;
        std::optional<fs::path> program;
        std::optional<fs::path> bundle;
    };
    for (const auto& r : std::vector<Row>{
             {"bundle", fs::path("/Volumes/X/Orvane Installer.app/Contents/MacOS/orvane-installer"),
              fs::path("/Volumes/X/Orvane Installer.app")},
             {"plain folder", fs::path("/usr/local/bin/orvane-installer"), std::nullopt},
             {"no bundle above", fs::path("MacOS/prog"), std::nullopt},
             {"relative", fs::path("X.app/Contents/MacOS/prog"), fs::path("X.app")},
             {"not an app", fs::path("/a/X.bundle/Contents/MacOS/prog"), std::nullopt},
             {"bare .app", fs::path("/a/.app/Contents/MacOS/prog"), std::nullopt},
             {"none", std::nullopt, std::nullopt},
         })
        EXPECT_EQ(bundle_of(r.program), r.bundle) << r.name;
}

// Names end up as command arguments, so spaces, slashes, semicolons, newlines and non-ASCII
// letters are refused. A dash is refused only at the start, where it would look like an option:
// "x-1" passes, "-rf" does not.
TEST(MacUtilities, AccountNames) {
    for (const char* ok : {"ann", "a.b", "_www", "x-1"}) EXPECT_TRUE(valid_account_name(ok)) << ok;
    for (const char* bad : {"", "-rf", "a b", "a/b", "a;b", "a\nb", "ä"}) EXPECT_FALSE(valid_account_name(bad)) << bad;
}

TEST(MacUtilities, TrayPatternMatchesOnlyThatProgram) {
    const std::string pattern = tray_pattern({"/usr/local/orvane/app/orvane-core"});
    EXPECT_EQ(pattern, "^/usr/local/orvane/app/orvane-core tray( |$)");
    // Compiled with the extended grammar, the one pkill uses, so the matches below reflect how the
    // pattern behaves in use.
    std::regex re(pattern, std::regex::extended);
    EXPECT_TRUE(std::regex_search("/usr/local/orvane/app/orvane-core tray", re));
    EXPECT_TRUE(std::regex_search("/usr/local/orvane/app/orvane-core tray --open-ui", re));
    // The ending ( |$) demands a space or the end of the text after "tray", and the leading ^
    // rejects the same path deeper inside another one.
    EXPECT_FALSE(std::regex_search("/usr/local/orvane/app/orvane-core trayx", re));
    EXPECT_FALSE(std::regex_search("/evil/usr/local/orvane/app/orvane-core tray", re));
    EXPECT_FALSE(std::regex_search("/usr/local/orvane/appXorvane-core tray", re));
    EXPECT_THROW(tray_pattern({"/a\nb"}), ValueError);
}

// A folder below a system folder does not count as one itself: /usr/local does, /usr/local/orvane
// does not. A user's home counts, and a trailing slash makes no difference.
TEST(MacUtilities, SystemFolders) {
    for (const char* p : {"/", "/Applications", "/Library", "/Users", "/usr", "/usr/local", "/Users/ann", "/Library/"})
        EXPECT_TRUE(system_folder(p)) << p;
    for (const char* p : {"/usr/local/orvane", "/Library/Application Support/Orvane", "/opt/orvane"})
        EXPECT_FALSE(system_folder(p)) << p;
}

}  // namespace
}  // namespace orvane::install::routine::macos_os::testing
