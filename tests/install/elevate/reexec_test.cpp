/*
 * Drives reexec_elevated through the none, runas, osascript, pkexec, sudo and gui-sudo plans, with
 * the system calls replaced by callables held in ReexecOptions. with_plan supplies callables that
 * fail the test, apart from ask_sudo, and a test overrides those its route should reach, so an
 * unexpected call shows up by itself. The replacements write the arguments, the order of calls or
 * the retry flags into locals of the test, which are compared after the run. On the sudo routes
 * that order matters: policy question, validation, a second question if the first could not be
 * answered, then the real run. A refusal arrives as an ElevationError or NoElevationRoute, and its
 * text is compared with the t() message.
 */
#include "orvane/install/elevate/reexec.hpp"
#include "orvane/install/gui_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "install/elevate/elevation_fakes.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::elevate {
namespace {

using orvane::testing::elevation_refusal;
using orvane::testing::FakeStat;
using Args = std::vector<std::string>;

// With -S sudo reads the password from standard input. The first -- ends sudo's own options and
// the second ends env's, so the assignment and the program after them cannot be taken for options.
const Args GUI_SUDO_ARGV{
    "/usr/bin/sudo", "-S", "-p", "", "--", "/usr/bin/env", "--", "ORVANE_INSTALLER_ELEVATED=1", "/opt/x", MARKER_ARG};
// With -v sudo only checks the password and runs no command. Adding -k makes it ignore cached
// credentials, so a wrong password cannot pass on the strength of an earlier one. FakeSudo
// compares the whole vector, so a changed or reordered option in the code under test makes the
// validation count as a real run here.
const Args VALIDATE{"/usr/bin/sudo", "-S", "-k", "-v", "-p", ""};

// A password window that answers from a list and records the retry flags it was asked with.
struct FakePrompt {
    // One entry for each prompt in turn; nullopt stands for a window closed without an answer.
    std::vector<std::optional<std::string>> answers;
    std::vector<bool> asked;
    // The callable captures this, so the FakePrompt has to outlive the options that hold it.
    PasswordPrompt fn() {
        return [this](bool retry) -> std::optional<Secret> {
            asked.push_back(retry);
            // The flag is pushed first, so the size less one is the index of this call: the first
            // prompt reads answers[0]. One prompt too many makes at() throw instead of reading
            // past the end.
            auto a = answers.at(asked.size() - 1);
            if (!a) return std::nullopt;
            return Secret(*a);
        };
    }
};

// sudo that accepts one password; records every run with the password it was given.
struct FakeSudo {
    // The one password that a validation accepts.
    std::string good;
    std::string refusal;  // standard error of a rejected validation
    // The exit code of each run that is not a validation.
    int real_code = 0;
    std::vector<std::pair<Args, std::string>> runs;
    // As with FakePrompt, the callable points back at this object, which must stay alive while the
    // options are used.
    SudoRunner fn() {
        return [this](const Args& argv, const Secret& pw) {
            // The password is copied into a string of its own because the view is tied to the
            // Secret, which need not live until the test compares the runs.
            runs.emplace_back(argv, std::string(pw.view()));
            // Only the exact validation command looks at the password. Another command gets
            // real_code whatever password came with it, so a test has to check the password of the
            // real run through runs.
            if (argv == VALIDATE) return pw.view() == good ? SudoResult{0, ""} : SudoResult{1, refusal};
            return SudoResult{real_code, ""};
        };
    }
};

// Builds options in which a test replaces just what its route may use. Whatever it leaves alone
// stays a tripwire, so a route that strays into another one fails even if its result happens to be
// right.
ReexecOptions with_plan(ElevationPlan plan) {
    ReexecOptions o;
    // With a plan set, the route does not depend on the machine that runs the tests.
    o.plan = std::move(plan);
    // Every facility that must not be reached by accident fails the test.
    o.run_foreground = [](const Args&) -> int {
        ADD_FAILURE() << "foreground run";
        // ADD_FAILURE does not leave the function, so a value is still needed; 99 is a status that
        // no test here expects.
        return 99;
    };
    o.shell_execute = [](const std::string&, const std::string&) -> std::uint32_t {
        ADD_FAILURE() << "runas";
        return 99;
    };
    o.run_osascript = [](const Args&) -> OsascriptResult {
        ADD_FAILURE() << "osascript";
        return {};
    };
    o.ask_password = [](bool) -> std::optional<Secret> {
        ADD_FAILURE() << "prompt";
        return std::nullopt;
    };
    o.run_sudo = [](const Args&, const Secret&) -> SudoResult {
        ADD_FAILURE() << "sudo";
        return {};
    };
    o.validate_sudo = [](const std::string&) -> SudoResult {
        ADD_FAILURE() << "sudo -v";
        // A non-zero code counts as a refusal, so the route stops here and does not go on to the
        // foreground run.
        return {1, ""};
    };
    // sudo's policy lets the person run the command.
    o.ask_sudo = [](const Args&) { return SudoResult{0, ""}; };
    return o;
}

// The platform, the empty program and the argument with a line feed would matter only to planning.
// With a plan present they are not looked at, and the route "none" gives 0 without reaching a
// callable.
TEST(Reexec, AGivenPlanIsUsedAsItStands) {
    ReexecOptions o = with_plan(ElevationPlan("none", {"/opt/x"}));
    o.platform = "win32";
    o.plan_options.program = Args{};  // would fail planning
    EXPECT_EQ(reexec_elevated({"a\nb"}, o), 0);
}

TEST(Reexec, PlansWhenNoPlanIsGiven) {
    ReexecOptions o = with_plan(ElevationPlan("none", {}));
    // with_plan is called only for its tripwires; without this reset the "none" plan would be used
    // and nothing would be planned.
    o.plan.reset();
    o.platform = "win32";
    // A blank and letters outside ASCII in the path: the program goes to shell_execute as a
    // separate argument, so it must arrive unquoted and unchanged.
    const std::string exe = "C:\\Users\\Jos\u00e9\\Downloads Jos\u00e9\\orvane-installer.exe";
    o.plan_options.program = Args{exe};
    // The planner asks this instead of the disk, where the made-up path does not exist.
    o.plan_options.exists = [](const std::string&) { return true; };
    o.plan_options.elevated = false;
    o.plan_options.platform = "linux";  // the re-run's own platform wins
    std::pair<std::string, std::string> got;
    o.shell_execute = [&got](const std::string& program, const std::string& params) -> std::uint32_t {
        got = {program, params};
        return 5;
    };
    EXPECT_EQ(reexec_elevated({"--log", "C:\\a b\\l.txt"}, o), 5);
    EXPECT_EQ(got.first, exe);
    // Only the argument with a blank is quoted. Its backslashes stay single because none of them
    // stands before a quote, and the marker is added as the last parameter.
    EXPECT_EQ(got.second, "--log \"C:\\a b\\l.txt\" --elevated-reexec");
}

TEST(Reexec, RunasParameters) {
    struct Row {
        const char* name;
        Args argv;
        std::string params;
    } rows[] = {
        {"program alone", {"C:\\o.exe"}, ""},
        {"blank", {"C:\\o.exe", "a b"}, "\"a b\""},
        {"tab", {"C:\\o.exe", "a\tb"}, "\"a\tb\""},
        {"empty", {"C:\\o.exe", ""}, "\"\""},
        {"quote", {"C:\\o.exe", "a\"b"}, "a\\\"b"},
        {"backslashes before a quote", {"C:\\o.exe", "a\\\\\"b"}, "a\\\\\\\\\\\"b"},
        {"backslashes at the end of a quoted argument", {"C:\\o.exe", "C:\\a b\\"}, "\"C:\\a b\\\\\""},
        {"backslashes elsewhere stay", {"C:\\o.exe", "C:\\a\\b\\"}, "C:\\a\\b\\"},
        {"several", {"C:\\o.exe", "--log", "x", "--elevated-reexec"}, "--log x --elevated-reexec"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The words come from the plan, so the arguments passed to reexec_elevated are empty and
        // no marker is added to the expected parameters.
        ReexecOptions o = with_plan(ElevationPlan("runas", r.argv));
        std::string got;
        o.shell_execute = [&got](const std::string& exe, const std::string& params) -> std::uint32_t {
            EXPECT_EQ(exe, "C:\\o.exe");
            got = params;
            return 0xFFFFFFFFu;
        };
        // The cast compares the status as 32 unsigned bits: a code too large for a signed int must
        // come back with its bits intact.
        EXPECT_EQ(static_cast<std::uint32_t>(reexec_elevated({}, o)), 0xFFFFFFFFu) << r.name;
        EXPECT_EQ(got, r.params) << r.name;
    }
}

// In both halves the first field of the result is 0, so the status can only come from the text
// that osascript printed. "4\n" gives 4, with the line feed tolerated.
TEST(Reexec, OsascriptAnswerBecomesTheStatus) {
    ReexecOptions o = with_plan(ElevationPlan("osascript", {"/usr/bin/osascript", "-e", "x"}));
    Args seen;
    o.run_osascript = [&seen](const Args& a) {
        seen = a;
        return OsascriptResult{0, "4\n", ""};
    };
    EXPECT_EQ(reexec_elevated({}, o), 4);
    EXPECT_EQ(seen, (Args{"/usr/bin/osascript", "-e", "x"}));
    // -128 is AppleScript's number for a cancelled request. It arrives as printed text, and it has
    // to become a message, not a status.
    o.run_osascript = [](const Args&) { return OsascriptResult{0, "-128", ""}; };
    EXPECT_EQ(elevation_refusal([&] { reexec_elevated({}, o); }), t("installer.elevate.prompt_cancelled"));
}

// pkexec passes on the code of the program it ran, but uses 126 for a dismissed dialog and 127 for
// a missing authorisation. Those two become messages, while 0, 1 and 3 come back as they are.
TEST(Reexec, PkexecIsWaitedForAndItsRefusalsBecomeMessages) {
    struct Row {
        int code;
        std::string want;
    } rows[] = {
        {0, "0"},
        {1, "1"},
        {3, "3"},
        {126, t("installer.elevate.pkexec_dismissed")},
        {127, t("installer.elevate.pkexec_not_authorised")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        ReexecOptions o = with_plan(ElevationPlan("pkexec", {"/usr/bin/pkexec", "/usr/bin/env", "--", "/opt/x"}));
        Args seen;
        o.run_foreground = [&](const Args& a) {
            seen = a;
            return r.code;
        };
        // Holds either the status in decimal or the message of the error, so one comparison covers
        // both outcomes.
        std::string got;
        try {
            got = std::to_string(reexec_elevated({}, o));
        } catch (const ElevationError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, r.want) << r.code;
        EXPECT_EQ(seen.front(), "/usr/bin/pkexec");
    }
}

// The elevated run is waited for, not exec'd: the program it starts is a descriptor of this process.
TEST(Reexec, SudoInATerminalIsValidatedThenWaitedFor) {
    // The last word names descriptor 3 of process 7. Such a path resolves only while that process
    // lives and keeps the descriptor open, which is why the caller has to stay and wait.
    ReexecOptions o = with_plan(ElevationPlan("sudo", {"/usr/bin/sudo", "--", "/usr/bin/env", "--", "/proc/7/fd/3"}));
    std::vector<std::string> order;
    // The validation is given only the first word of the plan, the path of sudo, not the whole
    // command.
    o.validate_sudo = [&order](const std::string& sudo) {
        order.push_back("validate " + sudo);
        return SudoResult{0, ""};
    };
    Args got;
    o.run_foreground = [&](const Args& a) {
        order.push_back("run");
        got = a;
        return 5;
    };
    EXPECT_EQ(reexec_elevated({}, o), 5);  // the elevated run's code, unchanged
    // Validating first keeps the two kinds of failure apart: sudo's own refusal has been dealt
    // with before the elevated run gives its code.
    EXPECT_EQ(order, (std::vector<std::string>{"validate /usr/bin/sudo", "run"}));
    EXPECT_EQ(got, (Args{"/usr/bin/sudo", "--", "/usr/bin/env", "--", "/proc/7/fd/3"}));
}

// sudo's code is looked at first and its text second. With a non-zero code, a known phrase picks
// the message and other text falls back to one that carries the code, such as rc 2. With code 0
// even a known phrase is ignored and the run goes ahead.
TEST(Reexec, SudoRefusalsInATerminalBecomeMessagesAndNoRun) {
    struct Row {
        const char* name;
        SudoResult answer;
        std::string want;
    } rows[] = {
        {"not in the sudoers", {1, "bob is not in the sudoers file.\n"}, t("installer.elevate.not_allowed")},
        {"may not run sudo", {1, "Sorry, user bob may not run sudo on host.\n"}, t("installer.elevate.not_allowed")},
        {"three wrong passwords",
         {1, "Sorry, try again.\nsudo: 3 incorrect password attempts\n"},
         t("installer.elevate.password_rejected")},
        {"anything else keeps sudo's code",
         {2, "sudo: unable to open /etc/sudoers\n"},
         t("installer.elevate.sudo_refused", {{"rc", 2}})},
        {"a recognised text with success is success", {0, "not in the sudoers"}, "run"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The default ask_sudo allows the command, so each row gets as far as the validation.
        ReexecOptions o = with_plan(ElevationPlan("sudo", {"/usr/bin/sudo", "--", "/opt/x"}));
        o.validate_sudo = [&r](const std::string&) { return r.answer; };
        // Becomes "run" only if the foreground run was reached; a refusal that still ran the
        // command would not throw, and would differ from the expected message.
        std::string got;
        o.run_foreground = [&got](const Args&) {
            got = "run";
            return 0;
        };
        try {
            reexec_elevated({}, o);
        } catch (const ElevationError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, r.want) << r.name;
    }
}

// Code 0 allows. Code 1 alone, or with an unrelated warning, is a real no. If the text says that a
// password is needed or that the account may not use sudo, the command itself was not judged, so
// the answer is cannot_tell and the caller goes on to the validation.
TEST(SudoPolicy, TheAnswerOfAListedCommand) {
    struct Row {
        const char* name;
        SudoResult listed;
        SudoPolicy want;
    } rows[] = {
        {"listed", {0, ""}, SudoPolicy::allows},
        {"not listed", {1, ""}, SudoPolicy::refuses},
        {"not listed, with a word of sudo's", {1, "sudo: unable to resolve host e2e\n"}, SudoPolicy::refuses},
        {"a password is needed to ask", {1, "sudo: a password is required\n"}, SudoPolicy::cannot_tell},
        {"no sudo for the account", {1, "Sorry, user bob may not run sudo on h.\n"}, SudoPolicy::cannot_tell},
        {"not in the sudoers", {1, "bob is not in the sudoers file.\n"}, SudoPolicy::cannot_tell},
    };
    for (const auto& r : rows) EXPECT_EQ(detail::sudo_policy(r.listed), r.want) << r.name;
}

// A sudoers rule that names the installer's file does not let the person run the command of the re-run
// (env with the vetted variables and this process's descriptor of the file): sudo's refusal would end the
// run with sudo's 1, like a failed elevated run. Asked first, it ends with the command to type instead.
TEST(Reexec, ACommandSudoRefusesEndsWithTheCommandToType) {
    const Args argv{"/usr/bin/sudo", "--", "/usr/bin/env", "-i", "--", "A=1", "/proc/7/fd/3", "--headless", MARKER_ARG};
    // The plan's command with -n and -l put in after sudo: -l with a command asks whether it is
    // permitted without running it, and -n forbids a prompt. The rest must stay word for word,
    // since a sudoers rule can depend on the arguments.
    const Args question{"/usr/bin/sudo", "-n",           "-l",         "--",      "/usr/bin/env", "-i", "--",
                        "A=1",           "/proc/7/fd/3", "--headless", MARKER_ARG};
    // What the person can type: the real path of the installer instead of the descriptor, the
    // marker dropped, and l.txt made absolute against the cwd set below.
    const std::string by_hand = "sudo /opt/inst/orvane-installer --headless --log /home/dave/l.txt";
    // no_password is the answer that leaves the policy open; it leads to the validation and then
    // to a second question.
    const SudoResult allows{0, ""}, refuses{1, ""}, no_password{1, "sudo: a password is required\n"};
    struct Row {
        const char* name;
        std::vector<SudoResult> answers;  // of the questions, in order
        std::string want;
        std::vector<std::string> order;
    } rows[] = {
        {"allowed", {allows}, "run", {"ask", "validate", "run"}},
        {"refused before any prompt", {refuses}, "refused", {"ask"}},
        {"refused once a password was typed", {no_password, refuses}, "refused", {"ask", "validate", "ask"}},
        {"allowed once a password was typed", {no_password, allows}, "run", {"ask", "validate", "ask", "run"}},
        {"credentials never kept: sudo has the last word",
         {no_password, no_password},
         "run",
         {"ask", "validate", "ask", "run"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ReexecOptions o = with_plan(ElevationPlan("sudo", argv));
        o.plan_options.program = Args{"/opt/inst/orvane-installer"};
        o.plan_options.cwd = "/home/dave";
        std::vector<std::string> order;
        o.ask_sudo = [&](const Args& a) {
            EXPECT_EQ(a, question);
            order.push_back("ask");
            // The call was recorded just before, so the count less one is the index: the second
            // "ask" counts 2 and reads answers[1]. A question that the row does not foresee
            // throws.
            return r.answers.at(std::count(order.begin(), order.end(), "ask") - 1);
        };
        o.validate_sudo = [&order](const std::string&) {
            order.push_back("validate");
            return SudoResult{0, ""};
        };
        o.run_foreground = [&order](const Args&) {
            order.push_back("run");
            // Returns 1, the same code as sudo's refusal, to show that after the policy check a 1
            // is passed on as the elevated run's own status.
            return 1;
        };
        std::string got;
        try {
            EXPECT_EQ(reexec_elevated({"--headless", "--log", "l.txt", MARKER_ARG}, o), 1);
            got = "run";
        } catch (const NoElevationRoute& e) {
            got = "refused";
            EXPECT_EQ(e.command(), by_hand);
            EXPECT_EQ(std::string(e.what()), t("installer.elevate.sudo_refuses_command", {{"command", by_hand}}));
            EXPECT_EQ(e.friendly(), t("installer.elevate.friendly", {{"command", by_hand}}));
        }
        EXPECT_EQ(got, r.want);
        // The order also proves what did not happen: a refusal has no "run", and one given at the
        // first question has no "validate" either.
        EXPECT_EQ(order, r.order);
    }
}

// The password window: a refusal sudo tells without a password comes before any prompt; otherwise sudo is
// asked again with the accepted password, since the validation keeps no credentials.
TEST(GuiSudo, ACommandSudoRefusesEndsWithTheCommandToType) {
    // The command of GUI_SUDO_ARGV, asked with -n and -l in place of the options that feed a
    // password.
    const Args question{"/usr/bin/sudo", "-n",      "-l", "--", "/usr/bin/env", "--", "ORVANE_INSTALLER_ELEVATED=1",
                        "/opt/x",        MARKER_ARG};
    // The second question keeps the password options and adds -l, so sudo can judge the command
    // after reading the accepted password.
    const Args with_password{
        "/usr/bin/sudo", "-S",      "-p", "", "-l", "--", "/usr/bin/env", "--", "ORVANE_INSTALLER_ELEVATED=1",
        "/opt/x",        MARKER_ARG};
    struct Row {
        const char* name;
        // The answer to the question put without a password, before a window opens.
        SudoResult before;
        int listed;  // the code of the question with the password
        std::string want;
        std::vector<bool> asked;
        std::vector<Args> runs;
    } rows[] = {
        {"refused before any prompt", {1, ""}, 0, "refused", {}, {}},
        {"refused with the password",
         {1, "sudo: a password is required\n"},
         1,
         "refused",
         {false},
         {VALIDATE, with_password}},
        {"allowed with the password",
         {1, "sudo: a password is required\n"},
         0,
         "0",
         {false},
         {VALIDATE, with_password, GUI_SUDO_ARGV}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Holds a single answer, so a second prompt would throw.
        FakePrompt prompt{{"pw"}, {}};
        ReexecOptions o = with_plan(ElevationPlan("gui-sudo", GUI_SUDO_ARGV));
        o.plan_options.program = Args{"/opt/inst/orvane-installer"};
        o.ask_password = prompt.fn();
        std::vector<Args> runs;
        o.run_sudo = [&](const Args& argv, const Secret& pw) {
            EXPECT_EQ(std::string(pw.view()), "pw");
            runs.push_back(argv);
            // The row decides only the question with the password. The validation and the real run
            // succeed, so a refusal can come from nowhere else.
            return SudoResult{argv == with_password ? r.listed : 0, ""};
        };
        o.ask_sudo = [&](const Args& a) {
            EXPECT_EQ(a, question);
            return r.before;
        };
        std::string got;
        try {
            got = std::to_string(reexec_elevated({"--action", "repair"}, o));
        } catch (const NoElevationRoute& e) {
            got = "refused";
            // Built from the arguments given to reexec_elevated, not from the words of the plan.
            EXPECT_EQ(e.command(), "sudo /opt/inst/orvane-installer --action repair");
        }
        EXPECT_EQ(got, r.want);
        EXPECT_EQ(prompt.asked, r.asked);
        EXPECT_EQ(runs, r.runs);
    }
}

// The same password has to be sent twice, first to the validation and then to the real run,
// because -k left no credentials behind. ask_sudo allows the command at once, so no question
// appears between the two runs.
TEST(GuiSudo, AcceptedAtTheFirstPrompt) {
    FakePrompt prompt{{"pw"}, {}};
    FakeSudo sudo{"pw", "", 7, {}};
    ReexecOptions o = with_plan(ElevationPlan("gui-sudo", GUI_SUDO_ARGV));
    o.ask_password = prompt.fn();
    o.run_sudo = sudo.fn();
    EXPECT_EQ(reexec_elevated({}, o), 7);  // the real run's code, unchanged
    EXPECT_EQ(prompt.asked, (std::vector<bool>{false}));
    ASSERT_EQ(sudo.runs.size(), 2u);
    EXPECT_EQ(sudo.runs[0], (std::pair<Args, std::string>{VALIDATE, "pw"}));
    EXPECT_EQ(sudo.runs[1], (std::pair<Args, std::string>{GUI_SUDO_ARGV, "pw"}));
}

// At most three prompts are shown, and the retry flag is false only for the first. Each non-empty
// answer costs one validation, and an accepted one adds the real run: "a", "b", "pw" make 3 + 1 =
// 4. An empty answer counts as a closed window and starts no sudo. A refusal of the account ends
// after one prompt, since another password would not change it.
TEST(GuiSudo, Outcomes) {
    struct Row {
        const char* name;
        std::vector<std::optional<std::string>> answers;
        std::string refusal;
        std::string want;
        std::vector<bool> asked;
        std::size_t sudo_runs;
    } rows[] = {
        {"accepted at the third prompt", {"a", "b", "pw"}, "", "0", {false, true, true}, 4},
        {"three wrong passwords",
         {"a", "b", "c"},
         "",
         t("installer.elevate.password_rejected"),
         {false, true, true},
         3},
        {"first window closed", {std::nullopt}, "", t("installer.elevate.password_window_closed"), {false}, 0},
        {"empty answer runs no sudo", {""}, "", t("installer.elevate.password_window_closed"), {false}, 0},
        {"second window closed",
         {"a", std::nullopt},
         "",
         t("installer.elevate.password_window_closed"),
         {false, true},
         1},
        {"not in the sudoers", {"a"}, "u is not in the sudoers file.", t("installer.elevate.not_allowed"), {false}, 1},
        {"may not run sudo",
         {"a"},
         "Sorry, user u may not run sudo on h.",
         t("installer.elevate.not_allowed"),
         {false},
         1},
        {"the match is case-sensitive",
         {"a", "b", "c"},
         "NOT IN THE SUDOERS",
         t("installer.elevate.password_rejected"),
         {false, true, true},
         3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakePrompt prompt{r.answers, {}};
        FakeSudo sudo{"pw", r.refusal, 0, {}};
        ReexecOptions o = with_plan(ElevationPlan("gui-sudo", GUI_SUDO_ARGV));
        o.ask_password = prompt.fn();
        o.run_sudo = sudo.fn();
        std::string got;
        try {
            got = std::to_string(reexec_elevated({}, o));
        } catch (const ElevationError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, r.want) << r.name;
        EXPECT_EQ(prompt.asked, r.asked) << r.name;
        EXPECT_EQ(sudo.runs.size(), r.sudo_runs) << r.name;
        // Whatever was typed before, the real run may only carry the accepted password.
        for (const auto& run : sudo.runs) {
            if (run.first == GUI_SUDO_ARGV) {
                EXPECT_EQ(run.second, "pw") << r.name;
            }
        }
    }
}

TEST(GuiSudo, WithoutARegisteredWindowTheWindowCountsAsClosed) {
    // The registry is shared by the whole process, so it is emptied first in case something was
    // registered earlier.
    gui_registry::register_windows({});
    ReexecOptions o = with_plan(ElevationPlan("gui-sudo", GUI_SUDO_ARGV));
    // An empty callable makes the route fall back to the registered window.
    o.ask_password = {};
    EXPECT_EQ(elevation_refusal([&] { reexec_elevated({}, o); }), t("installer.elevate.password_window_closed"));
    int asked = 0;
    gui_registry::Windows windows;
    windows.password_prompt = [&asked](bool) -> std::optional<Secret> {
        ++asked;
        return std::nullopt;
    };
    gui_registry::register_windows(windows);
    EXPECT_EQ(elevation_refusal([&] { reexec_elevated({}, o); }), t("installer.elevate.password_window_closed"));
    // Both halves end with the same message; the count is what shows that the registered window
    // was really asked.
    EXPECT_EQ(asked, 1);
    // The registered callable refers to the local counter, so it must be taken out before the test
    // returns.
    gui_registry::register_windows({});
}

TEST(Secret, IsWipedAndMovedNotCopied) {
    Secret s("hunter2");
    EXPECT_EQ(s.view(), "hunter2");
    Secret moved = std::move(s);
    // This asks for more than a standard move does, which may leave an unspecified value: the
    // source must be empty so that the password exists only once.
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(moved.view(), "hunter2");
    moved.clear();
    EXPECT_TRUE(moved.empty());
    // Copying is ruled out by the type, so a second copy cannot come about by accident.
    EXPECT_FALSE(std::is_copy_constructible_v<Secret>);
}

}  // namespace
}  // namespace orvane::install::elevate
