// The macOS install steps against recorded commands: accounts, data folder, records, daemon stop,
// service start, network time, property lists, launcher app, tray agent and kept installer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "install/routine/macos/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/wrapper.hpp"
#include "orvane/install/routine/macos/texts.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine::macos_os::testing {
namespace {

// The folders come from the scene's temporary tree, so a step run with these options touches
// nothing of the real system. With frozen set, the program is app/orvane-core under the install
// folder rather than a Python interpreter.
Options packaged(const Scene& s) {
    Options o;
    o.program_dir = s.install;
    o.data_dir = s.data;
    o.frozen = true;
    o.time_server = std::nullopt;
    return o;
}

// rfind with position 0 can match only at the very start of a line, so a prefix found later in a
// command does not count. An empty result therefore proves that no recorded command began with it.
std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// With no reply stubbed, both dscl probes succeed, which _accounts takes as "account and group
// exist". The whole command list is compared, so a stray -create or listing would fail the test as
// surely as a missing member command.
TEST(MacAccounts, PresentAccountAndGroupOnlyAddMembers) {
    Scene s;
    auto& b = s.b();
    const std::vector<std::string> users = {"ann", "bob"};
    Options o = packaged(s);
    b._accounts(o, users);
    EXPECT_EQ(s.commands(), (std::vector<std::string>{
                                "/usr/bin/dscl . -read /Users/_orvane",
                                "/usr/bin/dscl . -read /Groups/orvane",
                                "/usr/sbin/dseditgroup -o edit -a ann -t user orvane",
                                "/usr/sbin/dseditgroup -o edit -a bob -t user orvane",
                            }));
    // _accounts also writes to the options it is given: the uid lands in o for later steps to use.
    // That is why o is a named, non-const object here.
    EXPECT_EQ(o.uid, 299);
    EXPECT_TRUE(s.logged("ann is in the orvane group from the next login (the tray can pause, resume and restart)."));
    EXPECT_TRUE(s.logged("bob is in the orvane group from the next login (the tray can pause, resume and restart)."));
}

// A failing read of the account (exit 56) is what sends _accounts down the creation path. It then
// lists the ids in use, picks free ones, creates group and account, and goes on to the group
// probe.
TEST(MacAccounts, AbsentAccountGetsFreeIdsAndNineCommands) {
    Scene s;
    s.exec.on({"/usr/bin/dscl", ".", "-read", "/Users/_orvane"}).returns(56);
    // User ids and group ids are searched separately, downwards from 399. Among users 399 is
    // taken, so the account gets 398. Among groups 399 and 398 are taken, so the group gets 397.
    // That 398 is in use as a group id does not stop it from being used as a user id.
    s.exec.on({"/usr/bin/dscl", ".", "-list", "/Users", "UniqueID"}).returns(0, "_www 70\nx 399\n");
    s.exec.on({"/usr/bin/dscl", ".", "-list", "/Groups", "PrimaryGroupID"}).returns(0, "g 399\ng2 398\n");
    auto& b = s.b();
    Options o = packaged(s);
    b._accounts(o, {});
    EXPECT_EQ(o.uid, 398);
    EXPECT_EQ(o.gid, 397);
    auto lines = s.commands();
    // The sum follows the order of the run: the account probe at index 0, two listings at 1 and 2,
    // nine creations at 3 to 11 and the group probe at 12. ASSERT stops the test here, so the
    // indexing below cannot run past the end.
    ASSERT_EQ(lines.size(), 1u + 2u + 9u + 1u);
    // The group is created before the account.
    EXPECT_EQ(lines[3], "/usr/bin/dscl . -create /Groups/orvane");
    EXPECT_EQ(lines[4], "/usr/bin/dscl . -create /Groups/orvane PrimaryGroupID 397");
    EXPECT_EQ(lines[6], "/usr/bin/dscl . -create /Users/_orvane UniqueID 398");
    EXPECT_EQ(lines.back(), "/usr/bin/dscl . -read /Groups/orvane");
    // An empty user list is not an error: no member command is issued and a warning takes its
    // place.
    EXPECT_TRUE(
        s.logged("warn: no user to add to the orvane group (run as root with no user known); existing members "
                 "are kept"));
    // The listings are not echoed; the probes and the creations are.
    EXPECT_FALSE(s.logged_part("-list"));
    // The echo puts quotes around an argument that contains a blank, so the logged line still
    // shows where each argument begins and ends.
    EXPECT_TRUE(s.logged("  > /usr/bin/dscl . -create /Users/_orvane RealName \"Orvane service\""));
}

// Only the command that creates the bare account record fails, with exit 40. The error has to end
// the step at once: going on to the group probe and the members would work with an account that
// was never completed.
TEST(MacAccounts, FailingAccountCommandStopsBeforeTheGroupProbe) {
    Scene s;
    s.exec.on({"/usr/bin/dscl", ".", "-read", "/Users/_orvane"}).returns(56);
    s.exec.on({"/usr/bin/dscl", ".", "-create", "/Users/_orvane"}).returns(40);
    auto& b = s.b();
    Options o = packaged(s);
    EXPECT_THROW(b._accounts(o, {}), InstallError);
    EXPECT_FALSE(s.exec.ran({"/usr/bin/dscl", ".", "-read", "/Groups/orvane"}));
}

// An account without its group is a half-made state that _accounts refuses instead of repairing.
// Neither a creation nor a member command may run, so the machine stays as it was found.
TEST(MacAccounts, AccountWithoutGroupFails) {
    Scene s;
    s.exec.on({"/usr/bin/dscl", ".", "-read", "/Groups/orvane"}).returns(56);
    auto& b = s.b();
    const std::vector<std::string> users = {"ann"};
    Options o = packaged(s);
    // FAIL() catches the case where nothing is thrown. The expected message is built with the same
    // text key and values as the step uses, so rewording the text does not break the test.
    try {
        b._accounts(o, users);
        FAIL();
    } catch (const InstallError& e) {
        EXPECT_EQ(std::string(e.what()),
                  t("installer.macos.account_without_group", {{"user", "_orvane"}, {"group", "orvane"}}));
    }
    EXPECT_FALSE(s.exec.ran_prefix({"/usr/bin/dscl", ".", "-create"}));
    EXPECT_FALSE(s.exec.ran_prefix({"/usr/sbin/dseditgroup"}));
}

// A name with a leading dash would be read by dseditgroup as options. _accounts throws on it,
// whereas the stop step passes over such a name and carries on.
TEST(MacAccounts, UnsafeAccountNameNeverReachesACommand) {
    Scene s;
    auto& b = s.b();
    const std::vector<std::string> users = {"-rf"};
    Options o = packaged(s);
    EXPECT_THROW(b._accounts(o, users), InstallError);
    EXPECT_FALSE(s.exec.ran_prefix({"/usr/sbin/dseditgroup"}));
}

// The folder's 0750 and the file's 0640 let the group read but not write, and give other accounts
// nothing. The text must equal config_text for the same options.
TEST(MacData, FreshDataFolderConfigAndOwners) {
    Scene s;
    auto& b = s.b();
    Options o = packaged(s);
    b._data(o);
    EXPECT_TRUE(fs::is_directory(s.data / "logs"));
    EXPECT_EQ(file_mode(s.data), 0750u);
    EXPECT_EQ(file_mode(s.data / "config.toml"), 0640u);
    EXPECT_EQ(read_file(s.data / "config.toml"), config_text(o));
    // Given to the service account through descriptors, never by a chown of a path.
    EXPECT_TRUE(s.commands().empty());
}

// Two places for a link are tried, with different outcomes: a link at the data folder itself ends
// the step with an error, while a link at "logs" inside a real data folder is left alone and the
// step completes.
TEST(MacData, ALinkAtTheDataFolderOrInItChangesNothingItLeadsTo) {
    Scene s;
    auto& b = s.b();
    Options o = packaged(s);
    put(s.tmp / "elsewhere" / "keep", "keep", 0644);
    // The target gets 0700, which differs from the 0750 the step sets on a data folder. A mode
    // change that went through the link would therefore show up below.
    fs::permissions(s.tmp / "elsewhere", fs::perms::owner_all);
    // The parent must exist before the link can be made; the data folder itself must not, since
    // the link takes its name.
    fs::create_directories(s.data.parent_path());
    fs::create_directory_symlink(s.tmp / "elsewhere", s.data);
    try {
        b._data(o);
        ADD_FAILURE() << "the data step went through a link";
    } catch (const InstallError& e) {
        EXPECT_NE(std::string(e.what()).find(s.data.string() + " is a symbolic link"), std::string::npos) << e.what();
    }
    // The refusal has to come before any work: mode unchanged, no logs folder and no configuration
    // file behind the link.
    EXPECT_EQ(file_mode(s.tmp / "elsewhere"), 0700u);
    EXPECT_FALSE(fs::exists(s.tmp / "elsewhere" / "logs"));
    EXPECT_FALSE(fs::exists(s.tmp / "elsewhere" / "config.toml"));

    // A link at "logs" inside it is not followed either.
    fs::remove(s.data);
    // The link has just been removed, without touching its target, so this creates a real folder
    // under the same name for the second half.
    fs::create_directories(s.data);
    fs::create_directory_symlink(s.tmp / "elsewhere", s.data / "logs");
    b._data(o);
    EXPECT_TRUE(fs::is_symlink(s.data / "logs"));
    EXPECT_EQ(file_mode(s.tmp / "elsewhere"), 0700u);
}

// Three things can already stand at config.toml: a file, a link to a file and a link to nothing.
// In each case _data must succeed and leave both the entry and whatever it points to as they were.
TEST(MacData, ExistingConfigOrLinkIsLeftUntouched) {
    Scene s;
    auto& b = s.b();
    Options o = packaged(s);
    // Content and mode both differ from what the step would write (0600 against 0640), so either a
    // rewrite or a bare mode change would be noticed.
    put(s.data / "config.toml", "mine", 0600);
    b._data(o);
    EXPECT_EQ(read_file(s.data / "config.toml"), "mine");
    EXPECT_EQ(file_mode(s.data / "config.toml"), 0600u);

    fs::remove(s.data / "config.toml");
    put(s.tmp / "target", "target text", 0644);
    fs::create_symlink(s.tmp / "target", s.data / "config.toml");
    b._data(o);
    EXPECT_TRUE(fs::is_symlink(s.data / "config.toml"));
    EXPECT_EQ(read_file(s.tmp / "target"), "target text");
    fs::remove(s.data / "config.toml");
    // A dangling link is the tricky case, because an existence check that follows links reports
    // nothing there. A step relying on such a check would write the file and so create the link's
    // target.
    fs::create_symlink(s.tmp / "dangling", s.data / "config.toml");
    b._data(o);
    EXPECT_FALSE(fs::exists(s.tmp / "dangling"));
    EXPECT_TRUE(fs::is_symlink(s.data / "config.toml"));
}

// Accepting the licence leaves two things in the data folder, the record eula.json and the
// telemetry folder. The payload needs an EULA.md, which is put there first.
TEST(MacEula, RecordsGetTheServiceOwner) {
    Scene s;
    auto& b = s.b();
    put(s.payload / "EULA.md", "# Agreement\n\nText.\n");
    b._eula(s.answers({.action = "install", .accept_licence = true}), s.data, s.payload);
    // Born the service account's: no chown of a path that a link or a hard link could redirect.
    EXPECT_TRUE(with_prefix(s.commands(), "/usr/sbin/chown").empty());
    EXPECT_TRUE(fs::is_regular_file(s.data / "eula.json"));
    EXPECT_TRUE(fs::is_directory(s.data / "telemetry"));
}

// The payload holds one link that leads outside it and one file that everyone may write to. The
// copy must drop the link with a warning and take away write permission for group and others: 0777
// becomes 0755.
TEST(MacCopyApp, CopiesSecuresAndChownsWithoutFollowingLinks) {
    Scene s;
    auto& b = s.b();
    fs::create_symlink("/etc/passwd", s.payload / "escape");
    put(s.payload / "lib" / "x.so", "so", 0777);
    b._copy_app(s.payload, s.install / "app");
    // is_symlink is also false for a missing entry, so this check is met when the link is left out
    // of the copy.
    EXPECT_FALSE(fs::is_symlink(s.install / "app" / "escape"));
    EXPECT_EQ(file_mode(s.install / "app" / "lib" / "x.so"), 0755u);
    // One recursive chown covers the whole tree. The -h makes it change a link itself and not the
    // file the link points to.
    EXPECT_EQ(s.commands(),
              (std::vector<std::string>{"/usr/sbin/chown -R -h root:wheel " + (s.install / "app").string()}));
    EXPECT_TRUE(s.logged_part("warn: "));
}

// Each row says whether a property list is on disk and how many print probes answer "still
// loaded", then gives the expected counts. Row three runs: print 1 loaded, bootout, print 2
// loaded, sleep, print 3 loaded, sleep, print 4 gone. That makes four prints, one bootout and two
// sleeps.
TEST(MacBootout, Timing) {
    struct Row {
        const char* name;
        bool plist;
        int loaded_checks;
        std::size_t bootouts, prints, sleeps;
    };
    for (const auto& r : std::vector<Row>{
             {"not there", false, 0, 0, 1, 0},
             {"plist, not loaded", true, 0, 1, 1, 0},
             {"gone after three checks", false, 3, 1, 4, 2},
         }) {
        Scene s;
        auto& b = s.b();
        // The list on disk is enough reason for a bootout even though launchd does not have the
        // service, as row two shows. With neither list nor service, no bootout is sent.
        if (r.plist) put(b.daemon_plist(), "plist");
        // One print answers the stop step's own probe.
        s.loaded_for(r.loaded_checks);
        // The user list is empty, so commands for tray icons cannot mix with the counts for the
        // daemon.
        b._stop(packaged(s), s.answers({.action = "install"}), {});
        EXPECT_EQ(s.exec.count({"/bin/launchctl", "bootout", "system/com.orvane.supervisor"}), r.bootouts) << r.name;
        EXPECT_EQ(s.exec.count({"/bin/launchctl", "print", "system/com.orvane.supervisor"}), r.prints) << r.name;
        EXPECT_EQ(s.sleeps.size(), r.sleeps) << r.name;
        EXPECT_FALSE(s.logged_part("launchd still has")) << r.name;
    }
}

// _bootout_daemon is called directly, so the stop step's own probe is not among the counts. The
// service outlasts both attempts, each attempt leaves one warning, and then the method throws.
TEST(MacBootout, NeverGoneFailsAfterTwoAttempts) {
    Scene s;
    auto& b = s.b();
    // 1000 is far more than the 74 probes the method makes, so the service never appears to go
    // away.
    s.loaded_for(1000);
    s.exec.on({"/bin/launchctl", "bootout", "system/com.orvane.supervisor"}).returns(5);
    try {
        b._bootout_daemon();
        FAIL();
    } catch (const InstallError& e) {
        EXPECT_EQ(std::string(e.what()),
                  t("installer.macos.service_still_loaded", {{"label", "com.orvane.supervisor"}}));
    }
    EXPECT_EQ(s.exec.count({"/bin/launchctl", "bootout", "system/com.orvane.supervisor"}), 2u);
    EXPECT_EQ(s.exec.count({"/bin/launchctl", "print", "system/com.orvane.supervisor"}), 74u);
    // There are as many sleeps as prints: each probe that still finds the service is followed by a
    // sleep of 1.0, the last one included. The scene records the sleeps, so the test can check
    // them.
    EXPECT_EQ(s.sleeps, std::vector<double>(74, 1.0));
    // The warning carries the exit code of the bootout itself, here the stubbed 5, together with
    // the number of the attempt.
    EXPECT_TRUE(s.logged("warn: launchd still has com.orvane.supervisor after bootout (exit 5, try 1)"));
    EXPECT_TRUE(s.logged("warn: launchd still has com.orvane.supervisor after bootout (exit 5, try 2)"));
    EXPECT_FALSE(s.logged_part("launchctl print"));  // the probes leave no line in the log
}

// Only ann leads to commands. Neither zed nor the unsafe name -x produces one, and neither stops
// the step, so one unusable name cannot block an upgrade.
TEST(MacStop, UpgradeStopsTraysOfKnownUsers) {
    Scene s;
    auto& b = s.b();
    const std::vector<std::string> users = {"zed", "ann", "-x"};
    b._stop(packaged(s), s.answers({.action = "upgrade"}), users);
    auto lines = s.commands();
    // The daemon is probed but not booted out, as it is neither loaded nor on disk. In the pkill
    // pattern, ^ ties the match to the installed program's full path and ( |$) requires "tray" to
    // be a whole word, so a process running "orvane-core supervise" is spared.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "/bin/launchctl print system/com.orvane.supervisor",
                         "/bin/launchctl bootout gui/501/com.orvane.tray",
                         "/usr/bin/pkill -f ^" + (s.install / "app" / "orvane-core").string() + " tray( |$)",
                     }));
}

// The same call as for an upgrade, but with the install action, must leave the user's tray process
// alone. The daemon gets no bootout either, since nothing of it is present.
TEST(MacStop, FreshInstallLeavesTraysRunning) {
    Scene s;
    auto& b = s.b();
    const std::vector<std::string> users = {"ann"};
    b._stop(packaged(s), s.answers({.action = "install"}), users);
    EXPECT_FALSE(s.exec.ran_prefix({"/usr/bin/pkill"}));
    EXPECT_FALSE(s.exec.ran_prefix({"/bin/launchctl", "bootout"}));
}

// The daemon's bootstrap is tried at most four times, with a sleep between attempts and none after
// the last. Three failures and four failures therefore both give four attempts and three sleeps;
// they differ only in how the step ends.
TEST(MacStart, BootstrapRetries) {
    struct Row {
        const char* name;
        int failures;
        std::size_t bootstraps, sleeps;
        bool fails;
    };
    for (const auto& r : std::vector<Row>{
             {"first attempt", 0, 1, 0, false},
             {"three failures then success", 3, 4, 3, false},
             {"four failures", 4, 4, 3, true},
         }) {
        Scene s;
        auto& b = s.b();
        const std::vector<std::string> users = {"ann"};
        // Both counters sit behind shared pointers because the responder captures by value. The
        // pointers let it change the counts from call to call, and a copy of the responder would
        // still share them.
        auto left = std::make_shared<int>(r.failures);
        auto rc = std::make_shared<int>(0);
        // The prefix includes "system", so bootstraps of tray icons under gui/501 do not use up
        // the planned failures.
        s.exec.on_prefix({"/bin/launchctl", "bootstrap", "system"})
            .respond([left, rc](const orvane::testing::Call&, FakeExec&) {
                if (*left > 0) {
                    --*left;
                    // Elements of a braced list are evaluated from left to right, so the counter
                    // is raised before the text reads it. The failures give 101 with "boom 1", 102
                    // with "boom 2" and so on, which makes each attempt recognisable.
                    return CommandResult{++*rc + 100, "boom " + std::to_string(*rc), ""};
                }
                return CommandResult{0, "", ""};
            });
        if (r.fails) {
            try {
                b._start(packaged(s), s.answers({.action = "install"}), users, s.outcome);
                FAIL() << r.name;
            } catch (const InstallError& e) {
                // 104 and "boom 4" belong to the fourth attempt: the error reports the last
                // failure, not the first.
                EXPECT_NE(std::string(e.what()).find("104"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("boom 4"), std::string::npos) << e.what();
            }
            // When the daemon does not start, the step ends before it reaches the tray icons, and
            // service_ready stays unset because readiness was never looked at.
            EXPECT_FALSE(s.exec.ran_prefix({"/bin/launchctl", "bootout", "gui/501"}));
            EXPECT_FALSE(s.outcome.service_ready.has_value());
        } else {
            // An upgrade neither waits for the port nor opens the browser, so this branch is
            // confined to the daemon and the tray icon.
            b._start(packaged(s), s.answers({.action = "upgrade"}), users, s.outcome);
        }
        EXPECT_EQ(s.exec.count({"/bin/launchctl", "bootstrap", "system", b.daemon_plist().string()}), r.bootstraps)
            << r.name;
        EXPECT_EQ(s.sleeps, std::vector<double>(r.sleeps, 1.0)) << r.name;
    }
}

// The order matters. A bootout goes before each bootstrap because launchd will not load a label it
// already has, and the browser comes last, after the wait for the port. User zed yields no command
// and does not hold up ann.
TEST(MacStart, TraysWaitAndBrowserOnAFreshInstall) {
    Scene s;
    auto& b = s.b();
    const std::vector<std::string> users = {"zed", "ann"};
    // The "*" stands for whichever property list is passed. A tray icon that cannot be started
    // costs a warning only: the browser is still opened afterwards.
    s.exec.on({"/bin/launchctl", "bootstrap", "gui/501", "*"}).returns(5);
    b._start(packaged(s), s.answers({.action = "install", .port = 8123}), users, s.outcome);
    auto lines = s.commands();
    // In the last command, launchctl asuser enters the user's session but keeps the root identity,
    // so sudo -u ann is needed to open the page as that user. The port from the answers, 8123,
    // appears both in this address and in the wait below.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "/bin/launchctl bootout system/com.orvane.supervisor",
                         "/bin/launchctl bootstrap system " + b.daemon_plist().string(),
                         "/bin/launchctl bootout gui/501/com.orvane.tray",
                         "/bin/launchctl bootstrap gui/501 " + b.agent_plist().string(),
                         "/bin/launchctl asuser 501 /usr/bin/sudo -u ann /usr/bin/open http://127.0.0.1:8123/",
                     }));
    EXPECT_TRUE(s.logged("warn: could not start the tray icon for ann now; it starts at the next sign-in"));
    EXPECT_EQ(s.waited_ports, std::vector<int>{8123});
    EXPECT_EQ(s.outcome.service_ready, std::optional<bool>(true));
    EXPECT_EQ(s.outcome.opened_browser, std::optional<bool>(true));
}

// Three separate scenes cover a service that does not answer, an upgrade, and a browser command
// that fails.
TEST(MacStart, NoTrayNoAnswerAndUpgrade) {
    {
        Scene s;
        // Without an answer on the port the browser is not even tried. Both outcomes become false,
        // yet no browser warning appears, since that warning is for a command that ran and failed.
        s.port_answers = false;
        auto& b = s.b();
        const std::vector<std::string> users = {"ann"};
        Options o = packaged(s);
        o.tray = false;
        b._start(o, s.answers({.action = "install"}), users, s.outcome);
        EXPECT_FALSE(s.exec.ran_prefix({"/bin/launchctl", "bootstrap", "gui/501"}));
        EXPECT_FALSE(s.exec.ran_prefix({"/bin/launchctl", "asuser"}));
        EXPECT_EQ(s.outcome.service_ready, std::optional<bool>(false));
        EXPECT_EQ(s.outcome.opened_browser, std::optional<bool>(false));
        EXPECT_FALSE(s.logged_part("could not open the browser"));
    }
    {
        Scene s;
        auto& b = s.b();
        const std::vector<std::string> users = {"ann"};
        b._start(packaged(s), s.answers({.action = "upgrade"}), users, s.outcome);
        EXPECT_TRUE(s.exec.ran_prefix({"/bin/launchctl", "bootstrap", "gui/501"}));
        EXPECT_TRUE(s.logged("Started the tray icon for ann."));
        // On an upgrade both outcomes stay unset. An empty optional means the step did not look,
        // which differs from false, meaning it looked and the result was negative.
        EXPECT_TRUE(s.waited_ports.empty());
        EXPECT_FALSE(s.outcome.service_ready.has_value());
        EXPECT_FALSE(s.outcome.opened_browser.has_value());
    }
    {
        Scene s;
        auto& b = s.b();
        // Here the service answers but the command for the browser fails. The warning gives the
        // address to open by hand, with the default port 3600 because the answers name none.
        s.exec.on_prefix({"/bin/launchctl", "asuser"}).returns(1);
        const std::vector<std::string> users = {"ann"};
        b._start(packaged(s), s.answers({.action = "install"}), users, s.outcome);
        EXPECT_EQ(s.outcome.opened_browser, std::optional<bool>(false));
        EXPECT_TRUE(s.logged("warn: could not open the browser; Orvane is at http://127.0.0.1:3600/"));
    }
}

// The text after the last colon, with blanks trimmed, must be exactly "On" for the setting to be
// left alone. "On: Off" yields "Off" and is set, while "On" without a colon counts as a whole. A
// reply not understood, such as "on" or an empty one, leads to setting it.
TEST(MacNetworkTime, Rules) {
    struct Row {
        const char* name;
        std::string reply;
        bool sets;
    };
    for (const auto& r : std::vector<Row>{
             {"on", "Network Time: On", false},
             {"on with blanks", "Network Time:  On  \n", false},
             {"no colon", "On", false},
             {"off", "Network Time: Off", true},
             {"empty", "", true},
             {"lower case", "Network Time: on", true},
             {"on before the last colon", "On: Off", true},
         }) {
        Scene s;
        s.exec.on({"/usr/sbin/systemsetup", "-getusingnetworktime"}).returns(0, r.reply);
        s.b()._network_time();
        EXPECT_EQ(s.exec.ran({"/usr/sbin/systemsetup", "-setusingnetworktime", "on"}), r.sets) << r.name;
        // The message and the command exclude each other: exactly one of them must occur in each
        // row.
        EXPECT_EQ(s.logged("Network time is already on; left as it is."), !r.sets) << r.name;
    }
    // A refused change is not fatal. The step warns with the manual way to do it and returns
    // normally.
    Scene s;
    s.exec.on({"/usr/sbin/systemsetup", "-setusingnetworktime", "on"}).returns(1);
    s.b()._network_time();
    EXPECT_TRUE(
        s.logged("warn: could not turn network time on; turn on 'Set time and date automatically' in System "
                 "Settings"));
}

// The link at the property list's path must give way to a regular file, with the linked file's
// content intact. Root ownership and 0644 matter because launchd refuses lists that others own or
// can write to.
TEST(MacWritePlist, LinkAtThePathIsReplacedNotFollowed) {
    Scene s;
    auto& b = s.b();
    put(s.tmp / "victim", "keep", 0600);
    fs::create_directories(b.daemon_dir);
    fs::create_symlink(s.tmp / "victim", b.daemon_plist());
    // A failed lint does not undo the write or throw: the file is still there with its bytes,
    // owner command and mode.
    s.exec.on_prefix({"/usr/bin/plutil"}).returns(1);
    b._write_plist(b.daemon_plist(), "bytes");
    EXPECT_FALSE(fs::is_symlink(b.daemon_plist()));
    EXPECT_EQ(read_file(b.daemon_plist()), "bytes");
    EXPECT_EQ(file_mode(b.daemon_plist()), 0644u);
    EXPECT_EQ(read_file(s.tmp / "victim"), "keep");
    EXPECT_EQ(s.commands(), (std::vector<std::string>{"/usr/sbin/chown -h root:wheel " + b.daemon_plist().string(),
                                                      "/usr/bin/plutil -lint " + b.daemon_plist().string()}));
}

// The same method installs and removes the agent's list, depending on the tray option, which is on
// by default. Turning it off must work whether or not a list exists, so it is run twice.
TEST(MacTray, WrittenOrRemoved) {
    Scene s;
    auto& b = s.b();
    Options o = packaged(s);
    b._tray(o);
    EXPECT_EQ(read_file(b.agent_plist()), tray_plist(o));
    o.tray = false;
    b._tray(o);
    EXPECT_FALSE(fs::exists(b.agent_plist()));
    b._tray(o);  // nothing there is fine
}

// The bundle is rebuilt from nothing, so a leftover such as Extra.txt must not survive. Comparing
// the full listing shows both missing and surplus entries.
TEST(MacLauncher, RebuildsTheBundleExactly) {
    Scene s;
    auto& b = s.b();
    Options o = packaged(s);
    put(b.launcher() / "Contents" / "Extra.txt", "old");
    put(s.payload / "Orvane.icns", "icns");
    // The two icon files have different texts so that the test can tell which one was used. The
    // payload's goes into the bundle, and the copy in the program folder is removed.
    put(o.app_dir() / "Orvane.icns", "copied icon");
    b._launcher(o, s.payload);
    std::vector<std::string> entries;
    for (auto& e : fs::recursive_directory_iterator(b.launcher()))
        entries.push_back(fs::relative(e.path(), b.launcher()).string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{"Contents", "Contents/Info.plist", "Contents/MacOS", "Contents/MacOS/Orvane",
                                        "Contents/Resources", "Contents/Resources/Orvane.icns"}));
    EXPECT_EQ(read_file(b.launcher() / "Contents" / "Info.plist"), launcher_info_plist());
    EXPECT_EQ(read_file(b.launcher() / "Contents" / "MacOS" / "Orvane"), launcher_script(o));
    EXPECT_EQ(file_mode(b.launcher() / "Contents" / "MacOS" / "Orvane"), 0755u);
    EXPECT_EQ(read_file(b.launcher() / "Contents" / "Resources" / "Orvane.icns"), "icns");
    EXPECT_FALSE(fs::exists(o.app_dir() / "Orvane.icns"));
    EXPECT_EQ(s.commands(), (std::vector<std::string>{"/usr/sbin/chown -R -h root:wheel " + b.launcher().string()}));
}

// Clearing the old bundle must remove the link alone. A recursive removal that went through it
// would delete keep.txt, and building the new bundle through it would fill the other folder.
TEST(MacLauncher, LinkInPlaceOfTheBundleGoesAsALink) {
    Scene s;
    auto& b = s.b();
    put(s.tmp / "elsewhere" / "keep.txt", "keep");
    fs::create_directories(b.applications_dir);
    fs::create_directory_symlink(s.tmp / "elsewhere", b.launcher());
    b._launcher(packaged(s), s.payload);
    EXPECT_FALSE(fs::is_symlink(b.launcher()));
    EXPECT_TRUE(fs::is_directory(b.launcher() / "Contents" / "MacOS"));
    EXPECT_EQ(read_file(s.tmp / "elsewhere" / "keep.txt"), "keep");
    // The scene's payload has no icon unless a test adds one; its absence gives a warning and the
    // bundle is built all the same.
    EXPECT_TRUE(s.logged("warn: this payload carries no icon; the Orvane app will have the generic one"));
}

// The installer is kept in three moves: ditto copies the whole bundle, the program inside is
// written anew from an opened descriptor, and chown gives the tree to root. The wrapper and the
// manifest follow.
TEST(MacUninstaller, KeepsTheInstallerAppAndWritesWrapperAndManifest) {
    Scene s;
    const fs::path bundle = s.tmp / "Volumes" / "Orvane Installer.app";
    put(bundle / "Contents" / "MacOS" / "orvane-installer", "bin", 0755);
    // The option names the program inside the bundle. The step works out the bundle from it, three
    // levels up, and hands that folder to ditto.
    s.options.installer_src = bundle / "Contents" / "MacOS" / "orvane-installer";
    // The file checked to be the running program: what stands at the bundle's name has changed since.
    const fs::path running = s.tmp / "running";
    put(running, "bin that runs", 0755);
    std::vector<fs::path> opened;
    // The stub notes each path asked for but opens another file. As the bundle holds "bin" and the
    // opened file "bin that runs", the text of the kept program shows that its bytes come from the
    // descriptor.
    s.options.open_installer = [&](const fs::path& src) {
        opened.push_back(src);
        return posix::UniqueFd(::open(running.c_str(), O_RDONLY | O_CLOEXEC));
    };
    auto& b = s.b();
    const std::vector<std::string> record_users = {"ann"};
    Options o = packaged(s);
    b._uninstaller(s.answers(), s.install, o, record_users);
    const fs::path kept = s.install / "Orvane Installer.app";
    EXPECT_EQ(s.commands(), (std::vector<std::string>{"/usr/bin/ditto " + bundle.string() + " " + kept.string(),
                                                      "/usr/sbin/chown -R -h root:wheel " + kept.string()}));
    EXPECT_EQ(opened, std::vector<fs::path>{*s.options.installer_src});
    EXPECT_EQ(read_file(kept / "Contents" / "MacOS" / "orvane-installer"), "bin that runs");
    EXPECT_EQ(file_mode(kept / "Contents" / "MacOS" / "orvane-installer"), 0755u);
    // The wrapper points at the kept copy, not at the source bundle, which may sit on a volume
    // that is later ejected.
    EXPECT_EQ(
        read_file(b.bin_dir / "orvane"),
        wrapper_script(o.runtime_exe(), kept / "Contents" / "MacOS" / "orvane-installer", std::nullopt, std::nullopt));
    EXPECT_EQ(file_mode(b.bin_dir / "orvane"), 0755u);
    EXPECT_EQ(manifest_users(read_manifest(s.install)), (std::vector<std::string>{"ann"}));
}

// When the installer cannot be opened as the running program, the step must not copy the bundle at
// all. The error becomes part of a warning, and the wrapper, now without an installer path, and
// the manifest are still written.
TEST(MacUninstaller, NoCopyWhenTheBundlesProgramIsNotTheRunningProgram) {
    Scene s;
    const fs::path bundle = s.tmp / "Volumes" / "Orvane Installer.app";
    put(bundle / "Contents" / "MacOS" / "orvane-installer", "someone else's", 0755);
    s.options.installer_src = bundle / "Contents" / "MacOS" / "orvane-installer";
    s.options.open_installer = [](const fs::path&) -> posix::UniqueFd {
        throw InstallError("the installer is no longer the program that runs");
    };
    auto& b = s.b();
    b._uninstaller(s.answers(), s.install, packaged(s), {});
    EXPECT_TRUE(
        s.logged("warn: no copy of the installer is kept for 'orvane uninstall': the installer is no longer "
                 "the program that runs"));
    EXPECT_TRUE(s.commands().empty());
    EXPECT_FALSE(fs::exists(s.install / "Orvane Installer.app"));
    EXPECT_EQ(read_file(b.bin_dir / "orvane"),
              wrapper_script(packaged(s).runtime_exe(), std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(read_manifest(s.install).has_value());
}

// Unlike a failed open, which only warns, a copied bundle that leads out of the install folder
// ends the step with an error.
TEST(MacUninstaller, ACopiedBundleWhoseFoldersLeadElsewhereIsNeverWrittenThrough) {
    Scene s;
    const fs::path bundle = s.tmp / "Volumes" / "Orvane Installer.app";
    put(bundle / "Contents" / "MacOS" / "orvane-installer", "bin", 0755);
    s.options.installer_src = bundle / "Contents" / "MacOS" / "orvane-installer";
    const fs::path running = s.tmp / "running";
    put(running, "bin that runs", 0755);
    s.options.open_installer = [&](const fs::path&) {
        return posix::UniqueFd(::open(running.c_str(), O_RDONLY | O_CLOEXEC));
    };
    const fs::path kept = s.install / "Orvane Installer.app";
    const fs::path elsewhere = s.tmp / "elsewhere";
    // MacOS exists at the link's target, so writing by path through Contents would succeed. The
    // test can then tell a refusal from a write that merely failed for lack of a folder.
    fs::create_directories(elsewhere / "MacOS");
    // The bundle ditto copied was swapped for one whose Contents is a link.
    s.exec.on_prefix({"/usr/bin/ditto"}).respond([&](const orvane::testing::Call&, FakeExec&) {
        fs::create_directories(kept);
        fs::create_directory_symlink(elsewhere, kept / "Contents");
        return platform::CommandResult{0, "", ""};
    });
    auto& b = s.b();
    EXPECT_THROW(b._uninstaller(s.answers(), s.install, packaged(s), {}), InstallError);
    EXPECT_FALSE(fs::exists(elsewhere / "MacOS" / "orvane-installer"));
    // Emptiness is a stronger check than the absence of the program: a temporary file left there
    // under another name would fail it too.
    EXPECT_TRUE(fs::is_empty(elsewhere / "MacOS"));
}

// Run from the kept copy, the step must not copy the bundle onto itself, so no command runs and
// the wrapper keeps naming that copy. Run from outside a bundle, there is nothing to keep, and the
// wrapper gets no installer path.
TEST(MacUninstaller, FromTheKeptCopyOrOutsideABundle) {
    {
        Scene s;
        const fs::path kept = s.install / "Orvane Installer.app";
        put(kept / "Contents" / "MacOS" / "orvane-installer", "bin", 0755);
        s.options.installer_src = kept / "Contents" / "MacOS" / "orvane-installer";
        auto& b = s.b();
        b._uninstaller(s.answers(), s.install, packaged(s), {});
        EXPECT_TRUE(s.commands().empty());
        EXPECT_NE(read_file(b.bin_dir / "orvane").find(kept.string()), std::string::npos);
    }
    {
        Scene s;
        s.options.installer_src = s.tmp / "dist" / "orvane-installer";
        auto& b = s.b();
        b._uninstaller(s.answers(), s.install, packaged(s), {});
        EXPECT_TRUE(s.logged("warn: this installer is not an app bundle, so no copy is kept for 'orvane uninstall'"));
        EXPECT_EQ(read_file(b.bin_dir / "orvane"),
                  wrapper_script(packaged(s).runtime_exe(), std::nullopt, std::nullopt, std::nullopt));
        EXPECT_TRUE(read_manifest(s.install).has_value());
    }
}

// The steps are run in plan order on one shared context, as later ones build on earlier ones: the
// service start, for example, uses the property lists written before it. The outcome is read back
// through that context.
TEST(MacInstall, WholePlanRunsAgainstTheFake) {
    Scene s;
    // The user is supplied by a stub, so the plan does not depend on who runs the tests.
    s.options.invoking_user = []() -> std::optional<std::string> { return "ann"; };
    auto& b = s.b();
    const RunContext ctx = b.context(s.answers({.action = "install"}));
    auto steps = b.plan(ctx);
    for (auto& step : steps) step.perform();
    EXPECT_TRUE(fs::is_regular_file(s.install / "app" / "orvane-core"));
    // The expected list is built from the options the routine derives from the answers, which
    // checks that the plan passed the same folders on to the step.
    EXPECT_EQ(read_file(b.daemon_plist()), server_plist(b.options(s.answers(), s.install, s.data)));
    EXPECT_TRUE(fs::exists(b.agent_plist()));
    EXPECT_TRUE(b.is_installed(s.answers()));
    EXPECT_EQ(ctx.outcome->opened_browser, std::optional<bool>(true));
}

}  // namespace
}  // namespace orvane::install::routine::macos_os::testing
