/*
 * Checks the decisions taken before an elevated run is started, and the text helpers behind them.
 * reexec_elevated first refuses bad arguments and a repeated attempt, then returns 0 if the
 * process is already elevated, and otherwise looks for a route. unelevated() supplies the process
 * state through ReexecDeps and names no route, so a run that passes the checks ends in
 * NoElevationRoute with a command to type. strip_marker and shell_quote shape such a command.
 */
#include "orvane/install/elevate.hpp"

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::elevate {
namespace {

// The environment is faked: only the marker variable can have a value and others read as unset, so
// the environment of the test run has no say.
ReexecDeps unelevated(std::optional<std::string> marker_env = std::nullopt) {
    ReexecDeps d;
    d.elevated = false;
    d.getenv = [marker_env](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == MARKER_ENV) return marker_env;
        return std::nullopt;
    };
    d.cwd = "/home/u";
    return d;
}

// The message of the ElevationError that reexec_elevated raises, or "" when it raised none of that kind.
std::string refusal(const std::vector<std::string>& args, const ReexecDeps& deps) {
    try {
        reexec_elevated(args, deps);
    } catch (const NoElevationRoute&) {
        return "no route";
    } catch (const ElevationError& e) {
        return e.what();
    }
    return "";
}

// A marker, as an argument or as a non-empty variable, means that a re-run was already made; still
// lacking the rights then is an error, not a reason to try again. An empty variable counts as
// unset. The line feed, carriage return and NUL rows show that the character check comes before
// the question of elevation, as two of them are refused with elevated set to true. The NUL row
// needs an explicit length because a plain literal would end at the NUL.
TEST(ReexecElevated, RefusalsComeBeforeAnyRoute) {
    struct Case {
        std::vector<std::string> args;
        std::optional<bool> elevated;
        std::optional<std::string> marker_env;
        std::string want;
    } cases[] = {
        {{"--headless", MARKER_ARG}, false, std::nullopt, t("installer.elevate.still_not_admin")},
        {{"--headless"}, false, "1", t("installer.elevate.still_not_admin")},
        {{"--headless"}, false, "", "no route"},
        {{"--headless"}, false, std::nullopt, "no route"},
        {{"--elevated-reexec=1"}, false, std::nullopt, "no route"},  // only the exact marker counts
        {{"--log", "a\nb"}, false, std::nullopt, t("installer.elevate.argument_bad_character")},
        {{"--log", "a\rb"}, true, std::nullopt, t("installer.elevate.argument_bad_character")},
        {{std::string("a\0b", 3)}, true, std::nullopt, t("installer.elevate.argument_bad_character")},
    };
    for (const auto& c : cases) {
        ReexecDeps deps = unelevated(c.marker_env);
        deps.elevated = c.elevated;
        EXPECT_EQ(refusal(c.args, deps), c.want) << c.args.front();
    }
}

// This is the normal state of the second run: the marker is present and the rights were granted,
// so 0 tells it to carry on.
TEST(ReexecElevated, AnElevatedRunNeedsNoReRun) {
    ReexecDeps deps = unelevated();
    deps.elevated = true;
    EXPECT_EQ(reexec_elevated({"--headless", MARKER_ARG}, deps), 0);
}

// The values of --log and --answers are made absolute against cwd, in both the separate and the =
// form, so the command does not depend on the folder it is typed in. An empty value stays empty,
// an option without a value is left alone, and the word after --log is its value even if it looks
// like an option.
TEST(ReexecElevated, NoRouteGivesTheCommandToRunByHand) {
    const std::string prog = shell_quote(default_program().front());
    struct Case {
        std::vector<std::string> args;
        std::string tail;
    } cases[] = {
        {{"--headless", "--answers", "my answers.toml"}, " --headless --answers '/home/u/my answers.toml'"},
        {{"--log=x.log"}, " --log=/home/u/x.log"},
        {{"--log=", "--answers", ""}, " --log= --answers ''"},
        {{"--answers", "/abs/a.toml"}, " --answers /abs/a.toml"},
        {{"--log", "--headless"}, " --log /home/u/--headless"},
        {{"--answers"}, " --answers"},
    };
    for (const auto& c : cases) {
        try {
            reexec_elevated(c.args, unelevated());
            ADD_FAILURE() << "no NoElevationRoute";
        } catch (const NoElevationRoute& e) {
            EXPECT_EQ(e.command(), "sudo " + prog + c.tail);
            EXPECT_EQ(e.friendly(), t("installer.elevate.friendly", {{"command", e.command()}}));
            EXPECT_EQ(std::string(e.what()), t("installer.elevate.no_route", {{"command", e.command()}}));
        }
    }
}

// Only words equal to the marker go, however many there are; one with =x added is kept as an
// ordinary argument.
TEST(StripMarker, RemovesEveryExactMarker) {
    EXPECT_EQ(strip_marker({"--headless", MARKER_ARG, "--dry-run", MARKER_ARG}),
              (std::vector<std::string>{"--headless", "--dry-run"}));
    EXPECT_TRUE(strip_marker({}).empty());
    EXPECT_EQ(strip_marker({"--elevated-reexec=x"}), (std::vector<std::string>{"--elevated-reexec=x"}));
}

// Single quotes cannot hold a single quote, so the quoting is closed, the quote is put in double
// quotes, and the quoting is opened again.
TEST(ShellQuote, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("/usr/bin/a_b@%+=:,.-"), "/usr/bin/a_b@%+=:,.-");
    EXPECT_EQ(shell_quote("a b"), "'a b'");
    EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
}

// On win32 a user id of 0 proves nothing, so the callable's answer is not taken as elevation.
TEST(IsElevated, EffectiveUserZeroOnly) {
    EXPECT_TRUE(is_elevated("linux", [] { return 0u; }));
    EXPECT_FALSE(is_elevated("linux", [] { return 1000u; }));
    EXPECT_TRUE(is_elevated("darwin", [] { return 0u; }));
    EXPECT_FALSE(is_elevated("win32", [] { return 0u; }));
}

}  // namespace
}  // namespace orvane::install::elevate
