// Desktop sessions and starting programs as a desktop user, against prepared process folders.
#include "orvane/install/routine/linux/session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "install/routine/linux/scene.hpp"

namespace orvane::install::routine::testing {
namespace {

using namespace session_linux;

// One usable variable is enough, and a variable that is set but empty counts as missing. That is
// why an empty DISPLAY beside a filled WAYLAND_DISPLAY still passes, while two empty ones do not.
TEST(Session, HasDisplay) {
    EXPECT_TRUE(has_display({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}}));
    EXPECT_TRUE(has_display({{"DISPLAY", ":0"}}));
    EXPECT_FALSE(has_display({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}));
    EXPECT_FALSE(has_display({}));
}

// The try blocks are there so that the message can be checked as well as the type. FAIL() leaves
// the test when nothing is thrown, so each refusal has to come as a SessionError with its own
// text.
TEST(Session, UserIds) {
    try {
        user_ids("root");
        FAIL();
    } catch (const SessionError& e) {
        EXPECT_STREQ(e.what(), "refusing to start a desktop program as root");
    }
    try {
        user_ids("no-such-user-here");
        FAIL();
    } catch (const SessionError& e) {
        EXPECT_STREQ(e.what(), "no such user: no-such-user-here");
    }
}

// The environment is rebuilt rather than passed on. DISPLAY is kept, the empty XAUTHORITY is
// dropped, and the incoming PATH and HOME give way to a fixed search path and the account's own
// home folder. The result is compared as a list, so its order is part of the check.
TEST(Session, EnvironmentOfAUserProgram) {
    Environ env = {{"DISPLAY", ":0"},
                   {"XAUTHORITY", ""},
                   {"PATH", "/evil"},
                   {"HOME", "/root"},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}};
    // Stands for the check whether a path exists. The unix: bus address in `env` is kept even
    // though this says no to everything, so a given address does not depend on the lookup.
    auto none = [](const std::string&) { return false; };
    auto e = session_env("ann", 1000, "/home/ann", env, none);
    std::vector<std::pair<std::string, std::string>> want = {{"DISPLAY", ":0"},
                                                             {"HOME", "/home/ann"},
                                                             {"USER", "ann"},
                                                             {"LOGNAME", "ann"},
                                                             {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                             {"XDG_RUNTIME_DIR", "/run/user/1000"},
                                                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}};
    EXPECT_EQ(e, want);
    // A bus address that is not a unix: one is not handed on. The bus below the user's runtime
    // folder takes its place, but only if the path check finds it. Otherwise the variable is left
    // out, and XDG_RUNTIME_DIR becomes the last entry.
    env["DBUS_SESSION_BUS_ADDRESS"] = "tcp:host=x";
    auto bus =
        session_env("ann", 1000, "/home/ann", env, [](const std::string& p) { return p == "/run/user/1000/bus"; });
    EXPECT_EQ(bus.back(),
              (std::pair<std::string, std::string>{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}));
    EXPECT_EQ(session_env("ann", 1000, "/home/ann", env, none).back().first, "XDG_RUNTIME_DIR");
}

TEST(Session, CommandLines) {
    // PATH is given before HOME but comes out after it, so the order of the input does not decide
    // the order on the command line. `env -i` starts from nothing, which leaves the program with
    // just the variables listed here.
    auto argv =
        user_argv("ann", {{"PATH", "/p"}, {"HOME", "/h"}}, {"/opt/x", "tray"}, std::string("/usr/sbin/runuser"));
    EXPECT_EQ(argv, (std::vector<std::string>{"/usr/sbin/runuser", "-u", "ann", "--", "/usr/bin/env", "-i", "HOME=/h",
                                              "PATH=/p", "/opt/x", "tray"}));
    // Both lookups are offered the same two folders and prefer different ones: runuser is taken
    // from /usr/sbin first, systemd-run from /usr/bin. When neither path exists the answer is
    // nullopt, not a bare name to be searched for in PATH.
    EXPECT_EQ(runuser_path([](const std::string& p) { return p == "/usr/sbin/runuser" || p == "/usr/bin/runuser"; }),
              "/usr/sbin/runuser");
    EXPECT_EQ(systemd_run_path(
                  [](const std::string& p) { return p == "/usr/sbin/systemd-run" || p == "/usr/bin/systemd-run"; }),
              "/usr/bin/systemd-run");
    EXPECT_EQ(runuser_path([](const std::string&) { return false; }), std::nullopt);
    DesktopSession s{
        "ann",
        1000,
        {{"HOME", "/h"}, {"WAYLAND_DISPLAY", "w"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:x"}, {"PATH", "/p"}}};
    // Only the session's own variables become --setenv options. HOME and PATH are in the session's
    // environment too but are left out of the command, so they are not forced on a program that
    // the user's manager starts.
    EXPECT_EQ(user_manager_argv(s, {"/opt/x", "tray"}, "/usr/bin/systemd-run"),
              (std::vector<std::string>{"/usr/bin/systemd-run", "--user", "--machine=ann@.host", "--collect", "--quiet",
                                        "--setenv=DBUS_SESSION_BUS_ADDRESS=unix:x", "--setenv=WAYLAND_DISPLAY=w", "--",
                                        "/opt/x", "tray"}));
    DesktopSession bare{"bo", 1001, {}};
    auto b = user_manager_argv(bare, {"x"}, "sr");
    // With no variables the five words before this one are the program, --user, --machine,
    // --collect and --quiet, so index 5 is the separator and no --setenv was added.
    EXPECT_EQ(b[5], "--");
    EXPECT_EQ(bare.text(), "DesktopSession('bo', 1001, {})");
    // The first 43 characters end just after the HOME entry. This pins the form of the text and
    // that HOME, given first, is printed first, and leaves the rest open.
    EXPECT_EQ(s.text().substr(0, 43), "DesktopSession('ann', 1000, {'HOME': '/h', ");
}

// The account does not exist, yet the answer is about the display and no SessionError is thrown.
// The display check therefore comes before the account lookup.
TEST(Session, DetachedStartWithoutADisplayLooksNothingUp) {
    auto r = start_detached("no-such-user-here", {"x"}, {{"DISPLAY", ""}});
    EXPECT_EQ(r, (StartResult{false, "no desktop session (no DISPLAY or WAYLAND_DISPLAY)"}));
}

// The outcomes of a detached start, with the account and runuser given by the test.
TEST(Session, DetachedStartOutcomes) {
    struct Row {
        const char* name;
        // Stands for starting the process: it returns the new pid or throws, as a failed fork
        // would.
        std::function<pid_t(const std::vector<std::string>&)> spawn;
        std::optional<int> exit_code;  // none: still running after the settle time
        StartResult want;
    };
    auto spawned = [](const std::vector<std::string>&) { return pid_t(4242); };
    // A program that is still running after the settle time and one that has already ended with 0
    // both count as started. Another exit code is a failure, and a negative one such as -9 is
    // reported the same way, with its sign.
    const Row rows[] = {
        {"still_running", spawned, std::nullopt, {true, "started"}},
        {"ended_well", spawned, 0, {true, "exited with 0"}},
        {"ended_badly", spawned, 3, {false, "exited with 3"}},
        {"killed", spawned, -9, {false, "exited with -9"}},
        {"cannot_start",
         [](const std::vector<std::string>&) -> pid_t {
             // A start that fails with a system_error becomes a failed result carrying the error's
             // text. It does not reach the caller as an exception, unlike the refusal checked at
             // the end of this test.
             throw std::system_error(EAGAIN, std::generic_category(), "fork");
         },
         std::nullopt,
         {false, std::system_error(EAGAIN, std::generic_category(), "fork").what()}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> started;
        std::vector<std::pair<pid_t, double>> waited;
        auto result = start_detached(
            "ann", {"/opt/orvane/app/orvane-core", "tray"},
            {{"DISPLAY", ":0"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}},
            [&](const std::vector<std::string>& argv) {
                // Recorded before the row's own spawn runs, so the command line can be checked
                // even in the row where that spawn throws.
                started = argv;
                return row.spawn(argv);
            },
            1.5,
            [&](pid_t pid, double seconds) {
                // Keeps the pid and the time it was asked to wait, to show that the pid from spawn
                // and the 1.5 seconds arrive here unchanged.
                waited.emplace_back(pid, seconds);
                return row.exit_code;
            },
            [](const std::string& name) {
                EXPECT_EQ(name, "ann");
                return std::pair<unsigned, std::string>{1000, "/home/ann"};
            },
            std::string("/usr/sbin/runuser"));
        EXPECT_EQ(result, row.want);
        ASSERT_FALSE(started.empty());
        EXPECT_EQ((std::vector<std::string>(started.begin(), started.begin() + 6)),
                  (std::vector<std::string>{"/usr/sbin/runuser", "-u", "ann", "--", "/usr/bin/env", "-i"}));
        EXPECT_EQ(started.back(), "tray");
        // Without a pid there is nothing to wait for, so a failed start must skip the wait. The
        // other rows wait exactly once.
        if (std::string(row.name) == "cannot_start")
            EXPECT_TRUE(waited.empty());
        else
            EXPECT_EQ(waited, (std::vector<std::pair<pid_t, double>>{{4242, 1.5}}));
    }
    // The account lookup's refusal passes to the caller, and nothing starts.
    bool spawned_any = false;
    // DISPLAY is set here so that the call gets past the display check and reaches the account
    // lookup.
    EXPECT_THROW(start_detached(
                     "root", {"x"}, {{"DISPLAY", ":0"}},
                     [&](const std::vector<std::string>&) {
                         spawned_any = true;
                         return pid_t(1);
                     },
                     1.5, {},
                     [](const std::string&) -> std::pair<unsigned, std::string> {
                         throw SessionError("refusing to start a desktop program as root");
                     }),
                 SessionError);
    EXPECT_FALSE(spawned_any);
}

// Which signed-in sessions count as desktops: graphical, of a user (not a greeter), not closing.
TEST(Session, DesktopSessionFilters) {
    struct Row {
        const char* name;
        std::string props;
        bool kept;
    };
    // A missing Class or State does not rule a session out, but a missing Type does. The last row
    // passes on type, class and state and is dropped only because no display can be found for it.
    const Row rows[] = {
        {"x11_user_active", "Type=x11\nClass=user\nState=active\nDisplay=:0\n", true},
        {"wayland_without_class", "Type=wayland\nState=online\nDisplay=:0\n", true},
        {"without_state", "Type=x11\nClass=user\nDisplay=:0\n", true},
        {"greeter", "Type=x11\nClass=greeter\nState=online\nDisplay=:0\n", false},
        {"closing", "Type=x11\nClass=user\nState=closing\nDisplay=:0\n", false},
        {"tty", "Type=tty\nClass=user\nState=active\n", false},
        {"without_type", "Class=user\nState=active\nDisplay=:0\n", false},
        {"no_display_found", "Type=x11\nClass=user\nState=active\n", false},
    };
    TempDir tmp;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Answers the two kinds of query: the listing always names one session of user 1000, and
        // the query for its properties returns the row's text.
        auto output = [&](const std::vector<std::string>& argv) -> std::string {
            if (argv[1] == "list-sessions") return "7 1000 ann seat0\n";
            return row.props;
        };
        // The process folder does not exist, so a display can come only from the Display property
        // and not from the processes running on the test machine.
        EXPECT_EQ(desktop_sessions(output, tmp / "no-proc").size(), row.kept ? 1u : 0u);
    }
}

// A process folder with processes of this test's own user.
struct Proc {
    TempDir tmp;
    // Built from `tmp`, so it has to stay declared after it: members are initialised in the order
    // of declaration.
    fs::path root = tmp / "proc";
    void add(int pid, const std::string& environ, const std::string& cmdline = "") {
        put(root / std::to_string(pid) / "environ", environ);
        put(root / std::to_string(pid) / "cmdline", cmdline);
    }
};

std::string env0(std::initializer_list<const char*> entries) {
    std::string s;
    // Each entry ends with a NUL byte, as in a real environ file. It is added as a character
    // because the string literal "\0" would append nothing.
    for (auto e : entries) s += std::string(e) + '\0';
    return s;
}

// Processes 10 and 11 both have a display, but only 11 belongs to session 5, so its values win.
// Just the variables a desktop program needs come back: XDG_SESSION_ID and LANG do not.
TEST(Session, ProcessEnvironmentPrefersTheSession) {
    Proc p;
    unsigned me = ::getuid();
    p.add(10, env0({"DISPLAY=:1", "XDG_SESSION_ID=9", "LANG=C"}));
    // The bus address contains a second '=', so an entry must be split at the first one. "junk"
    // has none and is passed over.
    p.add(11, env0({"WAYLAND_DISPLAY=w", "XDG_SESSION_ID=5", "DBUS_SESSION_BUS_ADDRESS=unix:a=b", "junk"}));
    p.add(12, env0({"PATH=/x"}));
    put(p.root / "self" / "environ", "DISPLAY=:9");
    auto got = session_linux::detail::_process_env(me, "5", p.root);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<std::pair<std::string, std::string>>{{"WAYLAND_DISPLAY", "w"},
                                                                      {"DBUS_SESSION_BUS_ADDRESS", "unix:a=b"}}));
    // No process belongs to session 77, so another process of the same user supplies the display.
    // Whether that is 10 or 11 depends on the order in which the folder is read, so either
    // variable is accepted.
    auto fallback = session_linux::detail::_process_env(me, "77", p.root);
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(fallback->front().first == "DISPLAY" || fallback->front().first == "WAYLAND_DISPLAY");
    // Another user's id finds nothing even though the session number matches, and a process folder
    // that does not exist gives an empty answer instead of an error.
    EXPECT_FALSE(session_linux::detail::_process_env(me + 1, "5", p.root));
    EXPECT_FALSE(session_linux::detail::_process_env(me, "5", p.tmp / "nowhere"));
}

TEST(Session, DesktopSessionsFromTheListing) {
    Proc p;
    const std::string uid = "1000";  // a person's id, whoever runs the test
    std::vector<std::vector<std::string>> asked;
    auto output = [&](const std::vector<std::string>& argv) -> std::string {
        asked.push_back(argv);
        // Of the listed lines, c1 is a terminal session and 2 is accepted despite its leading
        // spaces and missing seat. The malformed line, root and the id that is no number are
        // skipped, and session 5 is not asked about because ann already has a desktop.
        if (argv[1] == "list-sessions")
            return "c1 " + uid + " ann seat0\n  2 " + uid + " ann\nbad line\n3 0 root\n4 x bob\n5 " + uid + " ann\n";
        if (argv[2] == "c1") return "Type=tty\nClass=user\nState=active\n";
        if (argv[2] == "2") return "Type=x11\nState=online\nDisplay=:0\n";
        throw std::runtime_error("not reached");
    };
    auto sessions = desktop_sessions(output, p.tmp / "nowhere");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].user, "ann");
    // There is no process folder to read, so this value was taken from the Display property of
    // session 2.
    EXPECT_EQ(sessions[0].environ, (std::vector<std::pair<std::string, std::string>>{{"DISPLAY", ":0"}}));
    EXPECT_EQ(asked.size(), 3u);  // the listing and two property queries; the rest is skipped

    // The listing command itself cannot be run. That gives no sessions rather than an exception.
    auto failing = [](const std::vector<std::string>&) -> std::string {
        throw std::system_error(ENOENT, std::generic_category());
    };
    EXPECT_TRUE(desktop_sessions(failing).empty());
}

// A process matches when its program path is exactly `exe` and "tray" is its first or second
// argument. So 20 and 21 match, 22 has it third, and 23 is a program of the same name in another
// folder.
TEST(Session, StopUserProgramsMatchesTheTrayOfThatProgram) {
    Proc p;
    unsigned me = ::getuid();
    const std::string exe = "/opt/orvane/app/orvane-core";
    // The length is given because the text holds NUL bytes, at which a plain literal would stop.
    // It must change with the text: 1 + 4 + 1 + 9 + 1 = 16.
    p.add(20, "", exe + std::string("\0tray\0--open-ui\0", 16));
    p.add(21, "", exe + std::string("\0--x\0tray\0", 10));
    p.add(22, "", exe + std::string("\0a\0b\0tray\0", 10));
    p.add(23, "", "/other/orvane-core" + std::string("\0tray\0", 6));
    p.add(24, "", exe + std::string("\0tray\0", 6));
    std::vector<pid_t> killed;
    auto kill = [&](pid_t pid) {
        // Process 24 matches but is gone by the time it is to be stopped. The error must not end
        // the loop or reach the caller, and the pid is left out of the result.
        if (pid == 24) throw std::system_error(ESRCH, std::generic_category());
        killed.push_back(pid);
    };
    auto got = stop_user_programs(exe, me, p.root, kill);
    // Folder order is not fixed, so the pids are sorted before they are compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<pid_t>{20, 21}));
    EXPECT_TRUE(stop_user_programs(exe, me + 1, p.root, kill).empty());
}

// The user's manager is tried first. If that fails, a detached start follows, which this session
// without variables cannot pass, so the message joins both reasons with "; ".
TEST(Session, StartInSessionRoutes) {
    DesktopSession s{"no-such-user-here", 1000, {}};
    auto ok = start_in_session(
        s, {"x"},
        [](const std::vector<std::string>&, double) {
            return RunResult{0, "", ""};
        },
        {}, std::string("/usr/bin/systemd-run"));
    EXPECT_EQ(ok, (StartResult{true, "started"}));
    // Runs of spaces and line breaks in the command's error output are folded into single spaces,
    // which keeps the message on one line.
    auto bad = start_in_session(
        s, {"x"},
        [](const std::vector<std::string>&, double) {
            return RunResult{1, "", "Failed  to\n connect"};
        },
        {}, std::string("/usr/bin/systemd-run"));
    EXPECT_EQ(bad, (StartResult{false, "Failed to connect; no desktop session (no DISPLAY or WAYLAND_DISPLAY)"}));
    // With no error output to quote, the exit code is the reason given.
    auto quiet = start_in_session(
        s, {"x"},
        [](const std::vector<std::string>&, double) {
            return RunResult{1, "", ""};
        },
        {}, std::string("/usr/bin/systemd-run"));
    EXPECT_EQ(quiet.second, "exit 1; no desktop session (no DISPLAY or WAYLAND_DISPLAY)");
    auto missing = start_in_session(s, {"x"}, {}, {}, std::string(""));
    EXPECT_EQ(missing.second, "systemd-run was not found; no desktop session (no DISPLAY or WAYLAND_DISPLAY)");
}

// The event list fixes the order: the old tray is stopped before the new one is started. A user
// whose id is in the list of those already served gets neither a restart nor an entry in the
// result.
TEST(Session, RestartTraysSkipsServedUsers) {
    const unsigned me = 1000;
    const std::string uid = "1000";
    auto output = [&](const std::vector<std::string>& argv) -> std::string {
        if (argv[1] == "list-sessions") return "1 " + uid + " ann\n";
        return "Type=wayland\nDisplay=:0\n";
    };
    std::vector<std::string> events;
    Start start = [&](const DesktopSession& s, const std::vector<std::string>& argv) {
        events.push_back("start " + s.user + " " + argv[1]);
        return StartResult{true, "started"};
    };
    Stop stop = [&](const fs::path&, unsigned, const fs::path&) { events.push_back("stop"); };
    auto r = restart_trays("/opt/x", output, {}, "/nonexistent-proc", start, stop);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].user, "ann");
    EXPECT_EQ(events, (std::vector<std::string>{"stop", "start ann tray"}));
    EXPECT_TRUE(restart_trays("/opt/x", output, {me}, "/nonexistent-proc", start, stop).empty());
}

// The last argument gives the user id the caller runs as, so the outcome does not depend on who
// runs the tests. As root, a web address, a display and an ordinary existing user are all needed,
// and `spawned` shows that no refusal started a program.
TEST(Session, OpenUrlRefusals) {
    auto root = [] { return 0u; };
    int spawned = 0;
    Spawn spawn = [&](const std::vector<std::string>&) {
        ++spawned;
        return pid_t(1);
    };
    EXPECT_FALSE(open_url("file:///etc/passwd", {{"DISPLAY", ":0"}}, std::string("ann"), spawn, {}, {}, root));
    EXPECT_FALSE(open_url("HTTP://x", {{"DISPLAY", ":0"}}, std::string("ann"), spawn, {}, {}, root));
    EXPECT_FALSE(open_url("http://127.0.0.1:3600/", {{"DISPLAY", ":0"}}, std::nullopt, spawn, {}, {}, root));
    EXPECT_FALSE(open_url("http://127.0.0.1:3600/", {}, std::string("ann"), spawn, {}, {}, root));
    EXPECT_FALSE(
        open_url("http://127.0.0.1:3600/", {{"DISPLAY", ":0"}}, std::string("no-such-user-here"), spawn, {}, {}, root));
    EXPECT_FALSE(open_url("http://127.0.0.1:3600/", {{"DISPLAY", ":0"}}, std::string("root"), spawn, {}, {}, root));
    EXPECT_EQ(spawned, 0);
    // A caller who is not root opens the page directly, so neither a user name nor a display is
    // asked for.
    EXPECT_TRUE(open_url("https://x/", {}, std::nullopt, spawn, {}, {}, [] { return 1000u; }));
    EXPECT_EQ(spawned, 1);
}

}  // namespace
}  // namespace orvane::install::routine::testing

namespace {

TEST(SessionThroughExecute, StartsInASessionReachTheCommandSeam) {
    orvane::testing::FakeExec fake;
    // Makes the first route fail, so that the detached start is tried as well. The session has a
    // display, so that second attempt gets as far as the account, which does not exist.
    fake.on_prefix({"/usr/bin/systemd-run"}).returns(1, "", "Failed to connect to bus\n");
    orvane::install::routine::session_linux::DesktopSession s{"orvane-nobody-here", 4242, {{"DISPLAY", ":0"}}};
    auto [ok, message] = orvane::install::routine::session_linux::start_in_session(
        s, {"/opt/orvane/app/orvane-core", "tray"},
        orvane::install::routine::session_linux::run_through(fake.execute()),
        orvane::install::routine::session_linux::spawn_through(fake.execute()), std::string("/usr/bin/systemd-run"),
        orvane::install::routine::session_linux::wait_through(fake.execute()));
    EXPECT_FALSE(ok);
    // Only the first reason is compared, up to the separator. The single recorded call below shows
    // that the second route ended before running a command.
    EXPECT_EQ(message.rfind("Failed to connect to bus; ", 0), 0u) << message;
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].timeout, std::chrono::seconds(30));
    EXPECT_EQ(fake.lines()[0],
              "/usr/bin/systemd-run --user --machine=orvane-nobody-here@.host --collect --quiet --setenv=DISPLAY=:0 -- "
              "/opt/orvane/app/orvane-core tray");
}

// The two functions come from separate execute() calls but share the state of one fake, so the
// wait knows the pids the spawn returned. Only /bin/true was given an exit code, so the other
// program still counts as running and its wait yields nullopt.
TEST(SessionThroughExecute, DetachedStartAndItsWaitGoThroughTheSeam) {
    orvane::testing::FakeExec fake;
    fake.on_prefix({"/bin/true"}).exits(0);
    auto spawn = orvane::install::routine::session_linux::spawn_through(fake.execute());
    auto wait = orvane::install::routine::session_linux::wait_through(fake.execute());
    pid_t running = spawn({"/usr/bin/xdg-open", "http://127.0.0.1:3600/"});
    pid_t done = spawn({"/bin/true"});
    EXPECT_EQ(wait(running, 0.1), std::nullopt);
    EXPECT_EQ(wait(done, 0.1), 0);
    // Starts are recorded with a trailing "&", in the order they were made, and the waits leave no
    // line of their own.
    EXPECT_EQ(fake.transcript(), "/usr/bin/xdg-open http://127.0.0.1:3600/ &\n/bin/true &\n");
}

}  // namespace
