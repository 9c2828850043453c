#include "orvane/install/elevate/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "elevation_fakes.hpp"
#include "orvane/install/elevate/plan.hpp"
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
namespace fs = std::filesystem;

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

// sudo asked whether its policy allows a command answers without a terminal: nothing reaches it on its
// input, its list goes nowhere, and its messages are read in the C locale. With the password, the question
// is quiet too.
TEST_F(ChildTest, AQuestionToSudosPolicyIsQuiet) {
    const std::string sudo = script("sudo",
                                    "read -r line && echo \"read $line\" >&2\n"
                                    "echo /usr/bin/env\n"
                                    "echo \"LC_ALL=$LC_ALL args=$*\" >&2\n"
                                    "exit 1\n");
    const ScopedEnv messages("LC_MESSAGES", "de_DE.UTF-8");
    SudoResult r = detail::ask_sudo({sudo, "-n", "-l", "--", "/usr/bin/env", "-v"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "LC_ALL=C args=-n -l -- /usr/bin/env -v\n");
    r = detail::run_sudo({sudo, "-S", "-p", "", "-l", "--", "/usr/bin/env"}, Secret("pw"));
    EXPECT_EQ(r.err, "read pw\nLC_ALL=C args=-S -p  -l -- /usr/bin/env\n");
    // "-l" or "-v" after "--" belongs to the command: a real run, whose output is the installer's own.
    r = detail::run_sudo({sudo, "-S", "-p", "", "--", "/usr/bin/env", "-l"}, Secret("pw"));
    EXPECT_EQ(r.err, "");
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
    EXPECT_THROW(detail::ask_sudo({five}), std::logic_error);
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

// The whole route as the elevated child sees it: the plan's command line run through a stand-in sudo
// that, like sudo's keep list, passes the caller's locale, terminal, X authority and runtime folder on.
TEST_F(ChildTest, TheElevatedChildGetsOnlyTheVettedEnvironment) {
    const std::string sudo = script("sudo", "while [ \"$1\" != -- ]; do shift; done; shift\nexec \"$@\"\n");
    const std::string probe = script("probe", "env > \"$1\"\n");
    const fs::path home = root / "home", runtime = root / "run";
    fs::create_directory(home);
    fs::create_directory(runtime);
    fs::permissions(home, fs::perms::owner_all);
    fs::permissions(runtime, fs::perms::owner_all);
    auto child_env = [&](const std::string& runtime_dir, const std::string& out) {
        const ScopedEnv lang("LANG", "/home/u/loc"), messages("LC_MESSAGES", "../../x"), term("TERM", "/home/u/t"),
            xauth("XAUTHORITY", "/home/u/../x"), xdg("XDG_RUNTIME_DIR", runtime_dir), colors("COLORS", "/home/u/c"),
            display("DISPLAY", ":0"), home_var("HOME", home.string()), lc_all("LC_ALL", std::nullopt);
        PlanOptions o;
        o.program = std::vector<std::string>{probe};
        o.platform = "linux";
        o.elevated = false;
        o.isatty = [] { return false; };
        o.stat_fn = [](const std::string& p) {
            if (p == "/usr/bin/sudo") return orvane::testing::root_file(04755);
            if (p == "/usr/bin/pkexec" || p == "/bin/pkexec")
                throw std::system_error(ENOENT, std::generic_category(), p);
            return detail::system_stat(p);
        };
        ElevationPlan plan = elevation_plan({out}, o);
        EXPECT_EQ(plan.method(), "gui-sudo");
        std::vector<std::string> argv = plan.argv();
        argv.front() = sudo;
        EXPECT_EQ(detail::run_sudo(argv, Secret("pw")).code, 0);
        std::map<std::string, std::string> got;
        std::istringstream lines(read_file(out));
        for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
        // Nothing but what the plan hands over, and what the probe's own shell sets.
        for (const auto& [name, value] : got) {
            if (name != "PWD" && name != "SHLVL" && name != "_" && name != "OLDPWD") {
                EXPECT_EQ(plan.env().count(name), 1u) << name << "=" << value;
            }
        }
        return got;
    };
    const auto got = child_env(home.string(), (root / "env-home").string());
    for (const char* name : {"LANG", "LC_MESSAGES", "TERM", "XAUTHORITY", "XDG_RUNTIME_DIR", "COLORS"})
        EXPECT_EQ(got.count(name), 0u) << name << "=" << got.at(name);
    EXPECT_EQ(got.at("PATH"), "/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_EQ(got.at("ORVANE_INSTALLER_ELEVATED"), "1");
    // The invoking user's own runtime folder does reach it, but not through a link at its name.
    EXPECT_EQ(child_env(runtime.string(), (root / "env-run").string()).at("XDG_RUNTIME_DIR"), runtime.string());
    fs::create_directory_symlink(runtime, root / "run-link");
    for (const std::string link : {(root / "run-link").string(), (root / "run-link").string() + "/"})
        EXPECT_EQ(child_env(link, (root / "env-link").string()).count("XDG_RUNTIME_DIR"), 0u) << link;
}

}  // namespace
}  // namespace orvane::install::elevate
