/*
 * Checks how installer commands are echoed, executed and judged by their exit code. Most tests
 * script a FakeExec with answers, run a command through Commands or Runner and compare the
 * recorded calls, the echoed lines and the error text. Both classes share run, output and
 * powershell, but Commands::output joins the two streams where Runner::output gives standard
 * output alone. Real programs start only in the test that first takes exec_allowed.
 */
#include "orvane/install/routine/commands.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"
#include "support/fake_exec.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_root.hpp"

namespace fs = std::filesystem;
using namespace orvane::install::routine;
using orvane::testing::FakeExec;

namespace {

// The function from fn holds a pointer to this object, so the object must stay in place and
// outlive the runner it is given to.
struct Echoes {
    std::vector<std::string> lines;
    Out fn() {
        return [this](const std::string& s) { lines.push_back(s); };
    }
};

// The message a refused exit code must give, whatever the catalogue's wording.
std::string failure(const std::string& program, int rc, const std::string& output) {
    // Going through the catalogue keeps the tests valid when the wording changes; only the three
    // values are fixed.
    return orvane::t("installer.routine.command_failed", {{"program", program}, {"rc", rc}, {"output", output}});
}

}  // namespace

TEST(CommandEcho, QuotesAsTheWindowsCommandLine) {
    EXPECT_EQ(command_echo({"systemctl", "daemon-reload"}), "  > systemctl daemon-reload");
    EXPECT_EQ(command_echo({"sc", "start", "a b"}), "  > sc start \"a b\"");
}

TEST(Commands, RunEchoesExecutesAndAcceptsListedCodes) {
    FakeExec fake;
    fake.on({"systemctl", "daemon-reload"}).returns(0);
    // A code other than 0 passes only if the caller lists it, and run then returns the code
    // itself, here 1062.
    fake.on({"sc", "stop", "Orvane"}).returns(1062, "not started");
    Echoes echo;
    Commands cmd(fake.execute(), echo.fn());
    EXPECT_EQ(cmd.run({"systemctl", "daemon-reload"}), 0);
    EXPECT_EQ(cmd.run({"sc", "stop", "Orvane"}, {0, 1062}), 1062);
    EXPECT_EQ(echo.lines, (std::vector<std::string>{"  > systemctl daemon-reload", "  > sc stop Orvane"}));
    ASSERT_EQ(fake.calls().size(), 2u);
    // No environment given is recorded as none, which differs from an empty one.
    EXPECT_FALSE(fake.calls()[0].env.has_value());
    EXPECT_FALSE(cmd.dry_run);
}

TEST(Commands, RefusedCodeRaisesWithTheOutputTail) {
    FakeExec fake;
    // What Commands::output hands over at most: 4000 characters, here framed by white space.
    std::string body(3990, 'x');
    // Puts END at position 3190, so the last 800 characters begin with it. With the white space
    // the whole is 3 + 3990 + 4 = 3997 characters, within the limit of 4000.
    body.replace(body.size() - 800, 3, "END");
    fake.on({"/usr/bin/tool"}).returns(3, "\n  " + body + "  \n\t");
    Echoes echo;
    Commands cmd(fake.execute(), echo.fn());
    try {
        cmd.run({"/usr/bin/tool"});
        FAIL() << "no error";
    } catch (const orvane::InstallError& e) {
        // White space is trimmed before the cut. Cutting first would spend 4 of the 800 characters
        // on the blanks at the end and lose END.
        std::string tail = body.substr(body.size() - 800);
        EXPECT_EQ(e.what(), failure("/usr/bin/tool", 3, tail));
        EXPECT_EQ(failure_tail("\n  " + body + "  \n\t"), tail);
    }
    EXPECT_EQ(echo.lines, std::vector<std::string>{"  > /usr/bin/tool"});
}

TEST(Commands, TailCountsCharactersNotBytes) {
    FakeExec fake;
    std::string out;
    // Each of these characters takes two bytes in UTF-8: 900 characters are 1800 bytes. The tail
    // keeps 800 characters, 1600 bytes; a count in bytes would keep only 400 of them.
    for (int i = 0; i < 900; ++i) out += "\xC3\xA9";  // é
    fake.on({"tool"}).returns(2, out);
    Commands cmd(fake.execute());
    try {
        cmd.run({"tool"});
        FAIL();
    } catch (const orvane::InstallError& e) {
        std::string expected_tail;
        for (int i = 0; i < 800; ++i) expected_tail += "\xC3\xA9";
        EXPECT_EQ(e.what(), failure("tool", 2, expected_tail));
        EXPECT_EQ(failure_tail(out), expected_tail);
    }
}

TEST(Commands, TryRunOutputAndPowershell) {
    FakeExec fake;
    fake.on({"false"}).returns(1, "nope");
    fake.on({"cat", "x"}).returns(5, "the text");
    Echoes echo;
    Commands cmd(fake.execute(), echo.fn());
    // try_run gives back a code that run would refuse, and still echoes.
    EXPECT_EQ(cmd.try_run({"false"}), 1);
    // output ignores the exit code, here 5, and adds no line to the echo.
    EXPECT_EQ(cmd.output({"cat", "x"}), "the text");
    // The script travels as a single argument after -Command; the quotes around it exist only in
    // the echo, as the recorded arguments show.
    EXPECT_EQ(cmd.powershell("Get-Process | Stop-Process", {0}), 0);
    EXPECT_EQ(echo.lines,
              (std::vector<std::string>{
                  "  > false",
                  "  > powershell -NoProfile -ExecutionPolicy Bypass -Command \"Get-Process | Stop-Process\"",
              }));
    EXPECT_EQ(fake.calls().back().argv, (std::vector<std::string>{"powershell", "-NoProfile", "-ExecutionPolicy",
                                                                  "Bypass", "-Command", "Get-Process | Stop-Process"}));
}

TEST(Commands, PathsAndEnvironmentReachTheProgram) {
    FakeExec fake;
    Commands cmd(fake.execute());
    Env env{{"PATH", "/bin"}, {"LANG", "C"}};
    // Arguments may be texts, paths or numbers, mixed in one list; each reaches the program as
    // text, 7 as "7".
    cmd.run({"install", fs::path("/opt/orvane/app") / "x", 7}, {0}, env);
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].argv, (std::vector<std::string>{"install", "/opt/orvane/app/x", "7"}));
    EXPECT_EQ(fake.calls()[0].env, env);
    std::vector<std::string> argv{"id", "-u"};
    cmd.run(argv);
    EXPECT_EQ(fake.calls()[1].argv, argv);
}

TEST(Commands, EchoFollowsOutAndReachesTheLog) {
    orvane::testing::TempRoot root;
    FakeExec fake;
    Commands cmd(fake.execute());
    cmd.run({"first"});  // no out yet: nothing is shown
    Log log(root / "i.log", Log::Echo{});
    // The function can be replaced at any time and applies from the next command on. It refers to
    // log, so no command may run once log is gone.
    cmd.out = [&log](const std::string& s) { log.info(s); };
    cmd.run({"second", "a b"});
    // Read while the log is still open, so the line must have reached the file already.
    std::string text = orvane::testing::read_file(root / "i.log");
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_NE(text.find(" INFO    > second \"a b\"\n"), std::string::npos) << text;
}

TEST(Runner, DryRunOnlyEchoes) {
    Echoes echo;
    // No executor is passed, as a dry run needs none.
    Runner runner(true, echo.fn());
    EXPECT_EQ(runner.run({"sc", "delete", "Orvane"}), 0);
    EXPECT_EQ(runner.output({"reg", "query", "x"}), "");
    EXPECT_EQ(runner.powershell("Remove-Item 'a b'"), 0);
    EXPECT_EQ(echo.lines, (std::vector<std::string>{
                              "  > sc delete Orvane",
                              "  > powershell -NoProfile -ExecutionPolicy Bypass -Command \"Remove-Item 'a b'\"",
                          }));
}

TEST(Runner, CommandsIsARunnerThatAlwaysExecutes) {
    FakeExec fake;
    Commands cmd(fake.execute());
    // A reference, not a copy: copying into a Runner would cut off the Commands part.
    Runner& as_runner = cmd;
    as_runner.powershell("x");
    as_runner.run({"y"});
    EXPECT_EQ(fake.lines(),
              (std::vector<std::string>{"powershell -NoProfile -ExecutionPolicy Bypass -Command x", "y"}));
}

TEST(Commands, DefaultExecuteIsTheRealOneAndRefusesUnderTheTestSwitch) {
    // With the switch set, the default executor throws a std::logic_error, so a test that forgot
    // its fake fails loudly and starts nothing.
    const orvane::testing::ScopedEnv no_exec("ORVANE_TEST_NO_EXEC", "1");
    Commands cmd;
    EXPECT_THROW(cmd.run({"true"}), std::logic_error);
}

TEST(Commands, RealRunsGiveTailAndFailureText) {
    const auto allowed = orvane::testing::exec_allowed();
    Commands cmd;
    // The shell writes 5000 times a and then Z, 5001 characters. The cut to OUTPUT_TAIL must drop
    // the beginning, so Z is still last.
    std::string big = cmd.output({"/bin/sh", "-c", "head -c 5000 /dev/zero | tr '\\0' a; printf Z"});
    EXPECT_EQ(big.size(), OUTPUT_TAIL);
    EXPECT_EQ(big.back(), 'Z');
    // Standard output comes first although the error line was written earlier: the streams are
    // joined one after the other, not in order of time.
    EXPECT_EQ(cmd.output({"/bin/sh", "-c", "echo err >&2; echo out"}), "out\nerr\n");
    try {
        cmd.run({"orvane-no-such-program"});
        FAIL();
    } catch (const orvane::InstallError& e) {
        // A program that cannot be found does not get an error type of its own. It counts as exit
        // code 127 with the system's message as output, and run refuses it like any other code.
        EXPECT_EQ(e.what(), failure("orvane-no-such-program", 127,
                                    "[Errno 2] No such file or directory: 'orvane-no-such-program'"));
    }
}

TEST(Runner, OutputIsStandardOutputAloneAndRunFailsWithBothStreams) {
    FakeExec fake;
    fake.on({"reg", "query", "x"}).returns(1, "value\n", "warning\n");
    fake.on({"sc", "stop", "Orvane"}).returns(1062, "", "");
    fake.on({"tool"}).returns(5, "out ", "err  ");
    Echoes echo;
    Runner runner(false, echo.fn(), fake.execute());
    EXPECT_EQ(runner.output({"reg", "query", "x"}), "value\n");
    EXPECT_EQ(runner.run({"sc", "stop", "Orvane"}, {0, 1062}), 1062);
    try {
        runner.run({"tool"});
        FAIL();
    } catch (const orvane::InstallError& e) {
        // The streams are joined without a separator: the blank in the middle is the one standard
        // output ended with, and the blanks at the end are trimmed.
        EXPECT_EQ(e.what(), failure("tool", 5, "out err"));
    }
    EXPECT_EQ(echo.lines, (std::vector<std::string>{"  > sc stop Orvane", "  > tool"}));
}

TEST(CommandEcho, QuotingTableEqualsTheCommandLineBuilder) {
    struct Row {
        const char* name;
        std::vector<std::string> argv;
        const char* line;
    } rows[] = {
        {"blank",
         {"sc", "config", "Orvane", "obj=", "NT AUTHORITY\\LocalService"},
         "sc config Orvane obj= \"NT AUTHORITY\\LocalService\""},
        {"tab", {"tool", "a\tb"}, "tool \"a\tb\""},
        {"empty item", {"tool", "", "x"}, "tool \"\" x"},
        {"trailing backslash, quoted",
         {"icacls", "C:\\Program Files\\Orvane\\"},
         "icacls \"C:\\Program Files\\Orvane\\\\\""},
        {"trailing backslash, bare", {"icacls", "C:\\Orvane\\"}, "icacls C:\\Orvane\\"},
        {"quote after a backslash run", {"tool", "a\\\\\"b"}, "tool a\\\\\\\\\\\"b"},
        {"quote in a quoted item", {"tool", "say \"hi\""}, "tool \"say \\\"hi\\\"\""},
        {"backslashes before no quote", {"tool", "\\\\server\\share"}, "tool \\\\server\\share"},
    };
    for (const auto& r : rows) {
        // Compared with the builder and with a fixed line, so a change in the shared quoting shows
        // up as well as a difference between the two.
        EXPECT_EQ(command_echo(r.argv), "  > " + orvane::platform::windows_command_line(r.argv)) << r.name;
        EXPECT_EQ(command_echo(r.argv), std::string("  > ") + r.line) << r.name;
    }
}

TEST(Runner, DryRunReturnsZeroWhateverOkHolds) {
    Echoes echo;
    FakeExec fake;
    Runner runner(true, echo.fn(), fake.execute());
    // The accepted codes hold only 1062, yet a dry run gives 0. Callers must not expect a dry
    // run's result to be one of their codes.
    EXPECT_EQ(runner.run({"sc", "stop", "Orvane"}, {1062}), 0);
    EXPECT_EQ(runner.output({"sc", "query", "Orvane"}), "");
    EXPECT_EQ(echo.lines, std::vector<std::string>{"  > sc stop Orvane"});
    EXPECT_TRUE(fake.calls().empty());
}

TEST(Runner, FailureNamesTheFirstItemAndKeepsShortOrEmptyOutputWhole) {
    struct Row {
        // In the last row only the outer white space goes: the line break and the blanks before
        // err lie inside the joined text and stay.
        const char* name;
        std::string out, err, tail;
    } rows[] = {
        {"nothing written", "", "", ""},
        {"short output", "  some output\n", "", "some output"},
        {"both streams, error last", "out\n", "  err\n", "out\n  err"},
    };
    for (const auto& r : rows) {
        FakeExec fake;
        fake.on_prefix({"C:\\Program Files\\Orvane\\tool.exe"}).returns(4, r.out, r.err);
        Echoes echo;
        Runner runner(false, echo.fn(), fake.execute());
        try {
            runner.run({fs::path("C:\\Program Files\\Orvane\\tool.exe"), "x"});
            ADD_FAILURE() << r.name;
        } catch (const orvane::InstallError& e) {
            // The message names the program as given, without quotes, while the echo below quotes
            // it for its blank.
            EXPECT_EQ(e.what(), failure("C:\\Program Files\\Orvane\\tool.exe", 4, r.tail)) << r.name;
        }
        EXPECT_EQ(echo.lines, std::vector<std::string>{"  > \"C:\\Program Files\\Orvane\\tool.exe\" x"}) << r.name;
    }
}
