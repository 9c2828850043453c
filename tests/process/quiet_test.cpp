/*
 * Runs small shell scripts through run_quiet and compares the exit code, captured output or
 * exception with what the script must produce. The helper sh wraps a script as an argument list,
 * and StartOptions changes one aspect of the start at a time. Some tests alter state of the test
 * process itself, such as descriptor 0 or the close_range_call hook, and put it back afterwards
 * because later tests share that process.
 */
#include "orvane/process/quiet.hpp"

#include <chrono>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "support/temp_dir.hpp"

namespace pr = orvane::process;
namespace fs = std::filesystem;

namespace {

// Only harmless programs are started here: /bin/sh scripts that print, sleep or exit.
pr::FinishedProcess sh(const std::string& script, pr::StartOptions opts = {}) {
    return pr::run_quiet({"/bin/sh", "-c", script}, opts);
}

using orvane::testing::TempDir;

TEST(QuietKwargs, NullInputOnlyAndFreshEachCall) {
    pr::StartOptions a = pr::quiet_kwargs();
    ASSERT_TRUE(a.stdin_from.has_value());
    EXPECT_EQ(*a.stdin_from, pr::Stdin::null_device);
    EXPECT_FALSE(a.capture_output || a.creationflags || a.env || a.text || a.errors || a.cwd || a.timeout);
    // Changes only this copy. The next call must still give the null device, which a shared
    // default object would not.
    a.stdin_from = pr::Stdin::inherit;
    EXPECT_EQ(*pr::quiet_kwargs().stdin_from, pr::Stdin::null_device);
    // The platform name is an argument, so the Windows form can be checked on another system.
    auto win = pr::quiet_kwargs("win32");
    EXPECT_EQ(*win.stdin_from, pr::Stdin::null_device);
    EXPECT_TRUE(win.creationflags.has_value());
    EXPECT_FALSE(pr::quiet_kwargs("darwin").creationflags.has_value());
}

TEST(RunQuiet, ArgumentsBecomeTheirTextForms) {
    // The word after the script becomes $0, so "sh" fills that place and "$@" begins with the
    // path. printf repeats its format for each argument, and the bars show that the path with a
    // space stays one argument.
    auto r = pr::run_quiet({"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", fs::path("/tmp/a b"), 42, -7L, 2.5});
    EXPECT_EQ(r.returncode, 0);
    EXPECT_EQ(r.out, "/tmp/a b|42|-7|2.5|");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.args,
              (std::vector<std::string>{"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "/tmp/a b", "42", "-7", "2.5"}));
}

TEST(RunQuiet, StandardInputIsTheNullDevice) {
    // At end of file read fails at once, which prints eof. The second command prints where
    // descriptor 0 points, so an empty but different input would not pass.
    auto r = sh("if read x; then echo got; else echo eof; fi; ls -l /proc/self/fd/0 | sed 's/.*-> //'");
    EXPECT_EQ(r.out, "eof\n/dev/null\n");
}

TEST(RunQuiet, ExitCodesAndSignalsAreResultsNotErrors) {
    EXPECT_EQ(sh("exit 3").returncode, 3);
    EXPECT_EQ(sh("exit 0").returncode, 0);
    // $$ is the shell's own process id, so the child dies from the signal instead of exiting. The
    // result is the negated signal number: TERM is 15, giving -15.
    EXPECT_EQ(sh("kill -TERM $$").returncode, -15);
    EXPECT_EQ(sh("kill -KILL $$").returncode, -9);
}

// A reader that drained stdout to its end before touching stderr would deadlock: the child would
// be stuck writing stderr while the reader waited for stdout.
TEST(RunQuiet, LargeOutputOnBothPipesDoesNotHang) {
    // Each stream far exceeds a pipe buffer; the writer alternates and fills stderr first.
    auto r =
        sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; "
           "head -c 1000000 /dev/zero | tr '\\0' e >&2");
    EXPECT_EQ(r.returncode, 0);
    ASSERT_TRUE(r.out && r.err);
    // Stdout gets 2000000 bytes in one go; stderr gets 3000000 before and 1000000 after, 4000000
    // in total.
    EXPECT_EQ(r.out->size(), 2000000u);
    EXPECT_EQ(r.err->size(), 4000000u);
    // A single foreign letter would mean that the two streams were mixed.
    EXPECT_EQ(r.out->find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(r.err->find_first_not_of('e'), std::string::npos);
}

TEST(RunQuiet, ProgramThatCannotStartRaisesTheOsError) {
    TempDir tmp;
    struct Case {
        std::string program;
        std::errc err;
    } cases[] = {
        {"orvane-no-such-program-here", std::errc::no_such_file_or_directory},
        {(tmp.path() / "missing").string(), std::errc::no_such_file_or_directory},
        {(tmp.path() / "plain").string(), std::errc::permission_denied},
    };
    // The file exists but has no execute bit once its mode is 0644, so starting it is refused even
    // for root.
    std::ofstream(tmp.path() / "plain") << "#!/bin/sh\necho hi\n";
    ::chmod((tmp.path() / "plain").c_str(), 0644);
    for (const auto& c : cases) {
        try {
            pr::run_quiet({c.program});
            ADD_FAILURE() << "no error for " << c.program;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), c.err) << c.program;
        }
    }
    // With no arguments there is no program to start, which is reported as a bad value and not as
    // a system error.
    EXPECT_THROW(pr::run_quiet({}), orvane::ValueError);
}

TEST(RunQuiet, ProgramIsSearchedOnTheChildsPath) {
    TempDir tmp;
    fs::path tool = tmp.path() / "orvane-test-tool";
    std::ofstream(tool) << "#!/bin/sh\necho \"tool $FOO ${HOME:-nohome}\"\n";
    ::chmod(tool.c_str(), 0755);
    pr::StartOptions o;
    // The given map replaces the whole environment: HOME is not in it, so the script prints
    // nohome. The tool lies in the second PATH folder, so the search must go on past one that does
    // not exist.
    o.env = std::map<std::string, std::string>{{"PATH", "/nonexistent:" + tmp.path().string() + ":/usr/bin:/bin"},
                                               {"FOO", "bar"}};
    auto r = pr::run_quiet({"orvane-test-tool"}, o);
    EXPECT_EQ(r.out, "tool bar nohome\n");
    // Without that PATH the tool is not found.
    EXPECT_THROW(pr::run_quiet({"orvane-test-tool"}), std::system_error);
}

TEST(RunQuiet, TextModeDecodesAndFoldsNewlines) {
    // The shell's printf turns \377 into the byte 0xFF, which never occurs in valid UTF-8. In text
    // mode with "replace" it becomes U+FFFD, and both \r\n and a lone \r become \n.
    const std::string script = "printf 'a\\r\\nb\\rc\\377\\n'; printf 'e\\r\\n' >&2";
    auto bytes = sh(script);
    EXPECT_EQ(bytes.out, "a\r\nb\rc\xff\n");
    pr::StartOptions o;
    o.text = true;
    o.errors = "replace";
    auto text = sh(script, o);
    EXPECT_EQ(text.out, "a\nb\nc\uFFFD\n");
    EXPECT_EQ(text.err, "e\n");
    // Without an error mode the same byte makes decoding throw.
    o.errors.reset();
    EXPECT_THROW(sh(script, o), orvane::DecodeError);
}

TEST(RunQuiet, CallerOptionsWin) {
    pr::StartOptions o;
    o.capture_output = false;
    auto r = sh("exit 4", o);
    EXPECT_EQ(r.returncode, 4);
    // No value means that nothing was captured, unlike the empty string of a captured stream that
    // stayed silent.
    EXPECT_FALSE(r.out.has_value());
    EXPECT_FALSE(r.err.has_value());

    TempDir tmp;
    pr::StartOptions in_dir;
    in_dir.cwd = tmp.path();
    EXPECT_EQ(sh("pwd", in_dir).out, tmp.path().string() + "\n");
    in_dir.cwd = tmp.path() / "gone";
    // filesystem_error derives from system_error, so a handler for the latter also catches a
    // missing working folder.
    EXPECT_THROW(sh("pwd", in_dir), std::filesystem::filesystem_error);

    pr::StartOptions flags;
    // Creation flags are a Windows notion; here zero is accepted and the nonzero value below is
    // refused.
    flags.creationflags = 0;
    EXPECT_EQ(sh("exit 0", flags).returncode, 0);
    flags.creationflags = 0x08000000UL;
    EXPECT_THROW(sh("exit 0", flags), orvane::ValueError);
}

TEST(RunQuiet, CallerMayHandOnItsOwnStandardInput) {
    TempDir tmp;
    fs::path input = tmp.path() / "input";
    std::ofstream(input) << "from the caller\n";
    // The test replaces its own descriptor 0, so a duplicate is kept to restore it from.
    int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    int fd = ::open(input.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 0);
    ::close(fd);
    pr::StartOptions o;
    o.stdin_from = pr::Stdin::inherit;
    auto inherited = sh("cat", o);
    auto quiet = sh("cat");
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(inherited.out, "from the caller\n");
    EXPECT_EQ(quiet.out, "");
}

TEST(RunQuiet, OnlyStandardStreamsReachTheChild) {
    int leaked = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(leaked, 0);
    // $$ names the started shell, so the listing is of the child's descriptors: input, output and
    // error.
    auto r = sh("ls /proc/$$/fd");
    ::close(leaked);
    EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(RunQuiet, WithoutCloseRangeTheLoopKeepsInheritedDescriptorsAway) {
    // The destructor restores the hook even when an ASSERT leaves the test early.
    struct Restore {
        pr::detail::CloseRangeCall saved = pr::detail::close_range_call;
        ~Restore() { pr::detail::close_range_call = saved; }
    } restore;
    struct Row {
        const char* name;
        pr::detail::CloseRangeCall call;
        bool reach_child;
    };
    // The comma expression sets errno and then yields -1, just as a failing system call would.
    const Row rows[] = {
        // A kernel without the call: the child marks each descriptor itself.
        {"missing", [](unsigned, unsigned, unsigned) { return errno = ENOSYS, -1; }, false},
        {"refused", [](unsigned, unsigned, unsigned) { return errno = EINVAL, -1; }, false},
        // A call that claims success but does nothing shows that the fake really stands in for it.
        {"does_nothing", [](unsigned, unsigned, unsigned) { return 0; }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        pr::detail::close_range_call = row.call;
        std::vector<int> leaked;
        for (int i = 0; i < 3; ++i) leaked.push_back(::open("/dev/null", O_RDONLY));  // inheritable on purpose
        // F_DUPFD picks the lowest free number from 200 up, leaving a gap below it. A loop that
        // stopped at the first closed number would miss this one.
        leaked.push_back(::fcntl(leaked[0], F_DUPFD, 200));                           // a high, sparse one
        for (int fd : leaked) ASSERT_GE(fd, 0);
        auto r = sh("ls /proc/$$/fd");
        for (int fd : leaked) ::close(fd);
        if (row.reach_child) {
            // The newlines on both sides make only the whole name 200 match.
            EXPECT_NE(r.out->find("\n200\n"), std::string::npos) << *r.out;
        } else {
            EXPECT_EQ(r.out, "0\n1\n2\n");
        }
    }
}

TEST(RunQuiet, TimeoutKillsTheChild) {
    pr::StartOptions o;
    o.timeout = std::chrono::milliseconds(200);
    auto start = std::chrono::steady_clock::now();
    try {
        // exec turns the shell into sleep, so killing the child leaves no grandchild holding the
        // output pipe open.
        sh("echo started; exec sleep 30", o);
        ADD_FAILURE() << "no timeout";
    } catch (const pr::TimeoutExpired& e) {
        // Output that arrived before the time limit travels with the exception.
        EXPECT_EQ(e.out(), "started\n");
        EXPECT_EQ(e.timeout(), std::chrono::milliseconds(200));
    }
    // Far below the 30 seconds of the sleep, so the child was not waited for, yet generous for a
    // slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(sh("echo quick", o).out, "quick\n");
}

}  // namespace
