#include "orvane/install/elevate/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::elevate {
namespace {

using orvane::testing::put;
using orvane::testing::read_file;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDirTest;
using Args = std::vector<std::string>;

// These tests start harmless scripts of their own, so the guard against real commands is lifted.
class ChildTest : public TempDirTest {
protected:
    std::string script(const std::string& name, const std::string& body) {
        auto p = root / name;
        put(p, "#!/bin/sh\n" + body, 0755);
        return p.string();
    }

private:
    const orvane::testing::ScopedEnv allowed_ = orvane::testing::exec_allowed();
};

TEST_F(ChildTest, ValidationFeedsThePasswordAndReadsSudoInTheCLocale) {
    const std::string in = (root / "stdin").string();
    const std::string sudo =
        script("sudo", "cat > '" + in +
                           "'\n"
                           "echo 'to stdout'\n"
                           "echo \"LC_ALL=$LC_ALL LANG=$LANG LANGUAGE=${LANGUAGE-unset} args=$*\" >&2\n"
                           "exit 1\n");
    const ScopedEnv language("LANGUAGE", "de"), messages("LC_MESSAGES", "de_DE.UTF-8");
    SudoResult r = detail::run_sudo({sudo, "-S", "-k", "-v", "-p", ""}, Secret("pass word"));
    language.restore();
    messages.restore();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(read_file(in), "pass word\n");
    EXPECT_EQ(r.err, "LC_ALL=C LANG=C LANGUAGE=unset args=-S -k -v -p \n");
}

TEST_F(ChildTest, ValidationErrorOutputIsDecodedLeniently) {
    const std::string sudo = script("sudo", "printf 'bad \\377 byte' >&2\nexit 1\n");
    SudoResult r = detail::run_sudo({sudo, "-v"}, Secret("x"));
    EXPECT_EQ(r.err, "bad \xef\xbf\xbd byte");
}

TEST_F(ChildTest, TheElevatedChildCannotReadAPasswordSudoLeftUnread) {
    // A sudo with cached credentials does not read its input: the password stays in the pipe that
    // becomes the elevated installer's standard input.
    const std::string sudo = script("sudo", "while [ \"$1\" != -- ]; do shift; done; shift\nexec \"$@\"\n");
    const std::string out = (root / "probe").string();
    const ScopedEnv lang("LANG", "fr_FR.UTF-8");
    SudoResult r = detail::run_sudo(
        {sudo, "-S", "-p", "", "--", "/usr/bin/env", "--", "A=1", ORVANE_STDIN_PROBE, out, MARKER_ARG}, Secret("pw"));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    // The real run keeps the person's locale.
    EXPECT_EQ(read_file(out), "stdin=|LANG=fr_FR.UTF-8");
    // Without the marker the same child would have read it: the guard is what keeps it out.
    const std::string unmarked = (root / "unmarked").string();
    detail::run_sudo({sudo, "-S", "-p", "", "--", ORVANE_STDIN_PROBE, unmarked, "x"}, Secret("pw"));
    EXPECT_EQ(read_file(unmarked), "stdin=pw\n|LANG=fr_FR.UTF-8");
}

TEST_F(ChildTest, ASudoThatDoesNotReadDoesNotHurtTheInstaller) {
    const std::string sudo = script("sudo", "exec 0<&-\nexit 4\n");
    std::string big(200000, 'p');  // more than a pipe holds
    EXPECT_EQ(detail::run_sudo({sudo, "-v"}, Secret(big)).code, 4);
}

TEST_F(ChildTest, ForegroundRunGivesTheExitCode) {
    EXPECT_EQ(detail::run_foreground({script("five", "exit 5\n")}), 5);
    EXPECT_EQ(detail::run_foreground({script("killed", "kill -9 $$\n")}), 128 + 9);
    EXPECT_THROW(detail::run_foreground({(root / "missing").string()}), std::system_error);
}

TEST_F(ChildTest, OsascriptRunsWithoutInputAndBothOutputsCaptured) {
    const std::string osa = script("osascript", "cat\necho 0\necho warn >&2\nexit 0\n");
    OsascriptResult r = detail::run_osascript({osa, "-e", "x"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(r.err, "warn\n");
}

TEST_F(ChildTest, NothingStartsWhileCommandExecutionIsDisabled) {
    const ScopedEnv no_exec("ORVANE_TEST_NO_EXEC", "1");
    const std::string five = script("five", "exit 5\n");
    EXPECT_THROW(detail::run_foreground({five}), std::logic_error);
    EXPECT_THROW(detail::run_sudo({five}, Secret("x")), std::logic_error);
    EXPECT_THROW(detail::run_osascript({five}), std::logic_error);
    EXPECT_THROW(detail::exec_replace(five, {five}), std::logic_error);
}

// Standard input replaced by a pipe holding `data` for the test's duration.
class StdinFromPipe {
public:
    explicit StdinFromPipe(const std::string& data) {
        saved_ = ::dup(STDIN_FILENO);
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(fds[1]);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    ~StdinFromPipe() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    static std::string read_some() {
        char buf[64];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int saved_ = -1;
};

TEST(GuardElevatedStdin, OnlyAMarkedRunLosesItsPipedInput) {
    {
        StdinFromPipe in("secret\n");
        guard_elevated_stdin({"--headless", MARKER_ARG});
        EXPECT_EQ(StdinFromPipe::read_some(), "");
    }
    {
        StdinFromPipe in("kept\n");
        guard_elevated_stdin({"--headless"});
        EXPECT_EQ(StdinFromPipe::read_some(), "kept\n");
    }
}

TEST_F(ChildTest, TerminalValidationAnswersAtTheTerminalAndShowsWhatSudoSays) {
    // sudo reads the person's answer where the installer reads; its messages are shown and captured.
    const std::string sudo = script("sudo",
                                    "read answer\n"
                                    "echo \"args=$* answer=$answer LC_ALL=$LC_ALL LANG=$LANG\" >&2\n"
                                    "echo 'to stdout'\n"
                                    "exit 1\n");
    const ScopedEnv lang("LANG", "de_DE.UTF-8");
    StdinFromPipe in("typed\n");
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    SudoResult r = detail::validate_sudo_in_terminal(sudo);
    const std::string shown = ::testing::internal::GetCapturedStdout();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "args=-v answer=typed LC_ALL=C LANG=C\n");
    EXPECT_EQ(said, r.err);
    EXPECT_EQ(shown, "to stdout\n");
    const ScopedEnv no_exec("ORVANE_TEST_NO_EXEC", "1");
    EXPECT_THROW(detail::validate_sudo_in_terminal(sudo), std::logic_error);
}

}  // namespace
}  // namespace orvane::install::elevate
