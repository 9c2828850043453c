/*
 * Checks how commands are run and how their outcome is told, first with real child processes, then
 * with a plain function behind the same interface, then with the recording fake. A finished run
 * gives back exit code, output and error text, while a refused start or a timeout is thrown. A
 * detached start gives a process id instead, which is later handed to wait_detached on the same
 * object. Tests that start real programs hold the result of exec_allowed() until they end.
 */
#include "orvane/platform/execute.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "support/fake_exec.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace orvane::platform;
using orvane::testing::FakeExec;

TEST(SystemExecute, RefusesEveryStartUnderTheTestSwitch) {
    // The variable has to be a named local so that it is set during both calls below. The refusal
    // is a logic_error and not a CommandResult, so callers cannot take it for a command that ran
    // and failed.
    const orvane::testing::ScopedEnv no_exec("ORVANE_TEST_NO_EXEC", "1");
    EXPECT_THROW(system_execute()->run({"true"}), std::logic_error);
    EXPECT_THROW(system_execute()->start_detached({"/bin/true"}), std::logic_error);
}

TEST(SystemExecute, RunsHarmlessPrograms) {
    const auto allowed = orvane::testing::exec_allowed();
    auto exec = system_execute();
    // The child writes to standard error first, yet output() below puts "out" before "err": the
    // two streams are captured apart and joined in a fixed order, not by time.
    CommandResult both = exec->run({"/bin/sh", "-c", "echo err >&2; echo out; exit 3"});
    EXPECT_EQ(both, (CommandResult{3, "out\n", "err\n"}));
    EXPECT_EQ(both.output(), "out\nerr\n");

    // For run, a program that cannot be found is an ordinary result with code 127 and the reason
    // in err. A detached start of a missing program throws instead, as DetachedStartAndWait shows.
    CommandResult missing = exec->run({"orvane-no-such-program"});
    EXPECT_EQ(missing.code, 127);
    EXPECT_EQ(missing.err, "[Errno 2] No such file or directory: 'orvane-no-such-program'");

    // Line ends folded, bytes that are not UTF-8 replaced.
    EXPECT_EQ(exec->run({"/usr/bin/printf", "a\\r\\nb\\rc\\377"}).out, "a\nb\nc\xEF\xBF\xBD");
    // Standard input is the null device: cat ends at once.
    EXPECT_EQ(exec->run({"/bin/cat"}), (CommandResult{0, "", ""}));
    // A child ended by a signal reports the negated signal number: SIGTERM is 15, so the code is
    // -15 and cannot be confused with an exit status, which is never negative.
    EXPECT_EQ(exec->run({"/bin/sh", "-c", "kill -TERM $$"}).code, -15);
    // Whole output is kept; tails are the callers' business.
    EXPECT_EQ(exec->run({"/bin/sh", "-c", "head -c 5000 /dev/zero | tr '\\0' a"}).out.size(), 5000u);
}

TEST(SystemExecute, OptionsReachTheChild) {
    const auto allowed = orvane::testing::exec_allowed();
    RunOptions o;
    // A name that also reaches the child of an elevated run, as these tests may be.
    o.env = Env{{"PATH", "/usr/bin:/bin"}, {"DEBIAN_FRONTEND", "this"}};
    o.cwd = "/";
    CommandResult r = system_execute()->run({"/bin/sh", "-c", "printf %s:%s \"$DEBIAN_FRONTEND\" \"$(pwd)\""}, o);
    EXPECT_EQ(r.out, "this:/");
    RunOptions quick;
    // Far below the five seconds of sleep, so the run has to be cut short; there is no result
    // then, only the exception.
    quick.timeout = std::chrono::milliseconds(200);
    EXPECT_THROW(system_execute()->run({"/bin/sleep", "5"}, quick), TimeoutExpired);
}

TEST(SystemExecute, InheritedStreamsAreTheInstallersOwn) {
    const auto allowed = orvane::testing::exec_allowed();
    orvane::testing::TempDir tmp;
    const std::string in_path = (tmp.path() / "in").string(), out_path = (tmp.path() / "out").string();
    orvane::testing::write_file(in_path, "typed\n");
    // The child sees the installer's standard input and writes to its standard output.
    const int saved_in = ::dup(0), saved_out = ::dup(1);
    // O_CLOEXEC keeps these extra descriptors out of the child. The copies that dup2 makes on 0
    // and 1 do not carry the flag, so the child still gets the two files as its standard streams.
    const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Must come before the first dup2: a failed ASSERT returns at once, and after the switch that
    // would leave the test program itself on the two files.
    ASSERT_TRUE(saved_in >= 0 && saved_out >= 0 && in >= 0 && out >= 0);
    ::dup2(in, 0);
    ::dup2(out, 1);
    RunOptions o;
    o.inherit_streams = true;
    const CommandResult r = system_execute()->run({"/bin/sh", "-c", "read line; echo \"got $line\""}, o);
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    for (int fd : {saved_in, saved_out, in, out}) ::close(fd);
    // With inherited streams nothing is captured, so out and err stay empty although the child
    // wrote a line; the text is found in the file instead.
    EXPECT_EQ(r, (CommandResult{0, "", ""}));
    EXPECT_EQ(orvane::testing::read_file(out_path), "got typed\n");
}

TEST(SystemExecute, DetachedStartAndWait) {
    const auto allowed = orvane::testing::exec_allowed();
    auto exec = system_execute();
    ProcessId quick = exec->start_detached({"/bin/sh", "-c", "exit 4"});
    EXPECT_EQ(exec->wait_detached(quick, std::chrono::seconds(5)), 4);
    // Two seconds outlast the first wait of 100 ms, which gives nullopt. Running out of time
    // neither ends the process nor uses up its id, so the second wait still gets exit code 0.
    ProcessId slow = exec->start_detached({"/bin/sleep", "2"});
    EXPECT_EQ(exec->wait_detached(slow, std::chrono::milliseconds(100)), std::nullopt);
    EXPECT_EQ(exec->wait_detached(slow, std::chrono::seconds(10)), 0);
    EXPECT_THROW(exec->start_detached({"/nonexistent/orvane-no-such-program"}), std::system_error);
}

TEST(SystemExecute, ElevatedChildrenGetTheFixedPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "only an elevated run fixes the PATH";
    const auto allowed = orvane::testing::exec_allowed();
    EXPECT_EQ(system_execute()->run({"/bin/sh", "-c", "printf %s \"$PATH\""}).out, ELEVATED_PATH);
    RunOptions o;
    // This map names no PATH, so the fixed one stands in. OPENSSL_CONF is not let through, which
    // is why the expected text ends right after the last colon.
    o.env = Env{{"DEBIAN_FRONTEND", "yes"}, {"OPENSSL_CONF", "/tmp/x"}};
    EXPECT_EQ(system_execute()
                  ->run({"/bin/sh", "-c", "printf %s:%s:%s \"$PATH\" \"$DEBIAN_FRONTEND\" \"$OPENSSL_CONF\""}, o)
                  .out,
              std::string(ELEVATED_PATH) + ":yes:");
    // A PATH of the caller's own stays, without its relative and world-writable folders.
    o.env = Env{{"PATH", "bin:/usr/bin:/tmp:/bin"}, {"DEBIAN_FRONTEND", "yes"}};
    EXPECT_EQ(system_execute()->run({"/bin/sh", "-c", "printf %s:%s \"$PATH\" \"$DEBIAN_FRONTEND\""}, o).out,
              "/usr/bin:/bin:yes");
}

TEST(ExecuteFrom, RunsTheFunctionAndRefusesDetachedStarts) {
    // The code depends on the argument count, which shows that the function gets the argv: {"a",
    // "b"} gives 0, any other length 1.
    auto exec = execute_from([](const Argv& argv, const RunOptions&) {
        return CommandResult{argv.size() == 2 ? 0 : 1, "x", ""};
    });
    EXPECT_EQ(exec->run({"a", "b"}).code, 0);
    EXPECT_THROW(exec->start_detached({"a"}), std::logic_error);
    // This holds only because separate calls of system_execute() give pointers that compare equal.
    EXPECT_EQ(or_system(nullptr), system_execute());
    EXPECT_EQ(or_system(exec), exec);
}

TEST(FakeExecute, RecordsRunsAndDetachedStartsInOneTranscript) {
    FakeExec fake;
    // The star stands for any one argument here, so the run with "orvane" matches. The prefix rule
    // below needs only the first word to agree and so also covers "-u ann".
    fake.on({"systemctl", "is-active", "*"}).returns(3, "inactive\n", "warn\n");
    fake.on_prefix({"/usr/sbin/runuser"}).exits(1);
    ExecutePtr exec = fake.execute();
    EXPECT_EQ(exec->run({"systemctl", "is-active", "orvane"}), (CommandResult{3, "inactive\n", "warn\n"}));
    ProcessId tray = exec->start_detached({"/opt/orvane/orvane-core", "tray"});
    ProcessId failing = exec->start_detached({"/usr/sbin/runuser", "-u", "ann"});
    // No rule was set for the tray command, so the fake treats it as still running and the wait
    // gives nullopt; the runuser rule makes the other one end with 1.
    EXPECT_EQ(exec->wait_detached(tray, std::chrono::seconds(1)), std::nullopt);
    EXPECT_EQ(exec->wait_detached(failing, std::chrono::seconds(1)), 1);
    RunOptions o;
    o.timeout = std::chrono::seconds(10);
    exec->run({"chronyc", "tracking"}, o);
    // One line for each start, in call order, with " &" after the detached ones. The waits leave
    // no line.
    EXPECT_EQ(fake.transcript(),
              "systemctl is-active orvane\n/opt/orvane/orvane-core tray &\n/usr/sbin/runuser -u ann &\n"
              "chronyc tracking\n");
    EXPECT_EQ(fake.calls().back().timeout, std::chrono::seconds(10));
    EXPECT_TRUE(fake.calls()[1].detached);
}
