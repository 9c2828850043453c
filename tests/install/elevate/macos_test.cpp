/*
 * Checks how elevation_plan chooses and builds the macOS re-run, and how its helpers write the
 * prompt command and read the answer. The plan tests pass a mac_tools table into mac_options,
 * which fixes platform, user, folder, terminal and program, so the result does not hang on the
 * machine running them. The exact word --headless at a terminal leads to sudo, and the other
 * combinations tried here lead to osascript. That route puts the whole run into one shell string,
 * while sudo gets separate arguments, so the two differ in quoting and in the characters they
 * accept.
 */
#include "orvane/install/elevate/macos.hpp"

#include <gtest/gtest.h>

#include "install/elevate/elevation_fakes.hpp"
#include "orvane/install/elevate/plan.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::elevate {
namespace {

using orvane::testing::elevation_refusal;
using orvane::testing::FakeStat;
using orvane::testing::root_file;
using Args = std::vector<std::string>;

// The space in the path makes a missing quote visible: the shell string has to quote it, while the
// argument list holds it as it is.
const std::string PROG = "/Applications/Orvane Setup.app/Contents/MacOS/orvane-installer";

// A tool switched off is left out of the table, so looking it up fails with ENOENT as for a file
// that does not exist.
FakeStat mac_tools(bool sudo = true, bool osascript = true, bool env = true) {
    FakeStat s;
    if (sudo) s.file("/usr/bin/sudo", root_file(04755));
    if (osascript) s.file("/usr/bin/osascript", root_file());
    if (env) s.file("/usr/bin/env", root_file());
    return s;
}

PlanOptions mac_options(const FakeStat& stat, EnvMap env = {}, bool tty = false) {
    PlanOptions o;
    o.program = Args{PROG};
    o.env = std::move(env);
    o.platform = "darwin";
    o.elevated = false;
    o.isatty = [tty] { return tty; };
    o.exists = [](const std::string& p) { return p == PROG; };
    o.cwd = "/Users/u";
    o.uid = 501;
    // The function carries its own copy of the table, so callers may pass a temporary FakeStat.
    o.stat_fn = stat.fn();
    return o;
}

TEST(MacosPlan, HeadlessAtATerminalUsesSudo) {
    const EnvMap env{{"LANG", "en_GB.UTF-8"}, {"TERM", "xterm"}, {"DISPLAY", ":0"}, {"ORVANE_INSTALLER_THEME", "dark"}};
    ElevationPlan p = elevation_plan({"--headless", "--log", "l"}, mac_options(mac_tools(), env, true));
    EXPECT_EQ(p.method(), "sudo");
    // The first "--" ends sudo's own options, and "env -i" starts from an empty environment, so
    // the child gets just the variables listed, in name order. DISPLAY and the theme are left out
    // on this platform. The relative log path "l" is joined to the folder /Users/u and becomes
    // /Users/u/l.
    EXPECT_EQ(p.argv(),
              (Args{"/usr/bin/sudo", "--", "/usr/bin/env", "-i", "--", "LANG=en_GB.UTF-8",
                    "ORVANE_INSTALLER_ELEVATED=1", "ORVANE_INSTALLER_UID=501", "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                    "TERM=xterm", PROG, "--headless", "--log", "/Users/u/l", MARKER_ARG}));
}

TEST(MacosPlan, EveryOtherRunUsesTheAdministratorPrompt) {
    struct Row {
        const char* name;
        Args args;
        bool tty;
    } rows[] = {
        {"headless without terminal", {"--headless"}, false},
        {"terminal without headless", {}, true},
        {"headless with a value", {"--headless=1"}, true},
    };
    // "--headless=1" is not the exact word, so even at a terminal it takes the prompt route.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(elevation_plan(r.args, mac_options(mac_tools(), {}, r.tty)).method(), "osascript") << r.name;
    }
}

TEST(MacosPlan, ThePromptRouteCommand) {
    const EnvMap env{
        {"LANG", "en_GB.UTF-8"}, {"TERM", "xterm"}, {"XAUTHORITY", "/x"}, {"ORVANE_INSTALLER_THEME", "dark"}};
    ElevationPlan p = elevation_plan({"--answers", "it's.toml"}, mac_options(mac_tools(), env));
    ASSERT_EQ(p.method(), "osascript");
    // Here the words pass through a shell, so each is quoted as needed: it's.toml becomes
    // /Users/u/it's.toml and is then split around its apostrophe. The redirections stand outside
    // the quotes, because the shell itself has to act on them.
    const std::string command =
        "/usr/bin/env -i LANG=en_GB.UTF-8 ORVANE_INSTALLER_ELEVATED=1 ORVANE_INSTALLER_UID=501 "
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin TERM=xterm '" +
        PROG + "' --answers '/Users/u/it'\"'\"'s.toml' --elevated-reexec </dev/null >/dev/null 2>&1";
    EXPECT_EQ(p.argv(), osascript_argv("/usr/bin/osascript", command));
    // The plan's environment lists the same variables as the command string; XAUTHORITY and the
    // theme are in neither.
    EXPECT_EQ(p.env(), (EnvMap{{"LANG", "en_GB.UTF-8"},
                               {"ORVANE_INSTALLER_ELEVATED", "1"},
                               {"ORVANE_INSTALLER_UID", "501"},
                               {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                               {"TERM", "xterm"}}));
}

TEST(MacosPlan, Refusals) {
    FakeStat bad_sudo = mac_tools(false);
    bad_sudo.file("/usr/bin/sudo", root_file(0775));
    // These rows run without --headless and without a terminal, so they take the prompt route. The
    // first shows that a refused sudo stops that route too. In the second, sudo has mode 0777 and
    // would raise its own error if it were looked at first, so the message about env proves the
    // order.
    struct Row {
        const char* name;
        FakeStat stat;
        EnvMap env;
        std::string want;
    } rows[] = {
        {"untrusted sudo in the prompt route",
         bad_sudo,
         {},
         t("installer.elevate.tool_not_trusted", {{"path", "/usr/bin/sudo"}})},
        {"no env, before any other tool",
         FakeStat().file("/usr/bin/sudo", root_file(0777)),
         {},
         t("installer.elevate.env_missing")},
        {"no osascript", mac_tools(true, false), {}, t("installer.elevate.osascript_missing")},
        {"carriage return in a kept value",
         mac_tools(),
         {{"LANG", "en\rx"}},
         t("installer.elevate.argument_bad_character")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(elevation_refusal([&] { elevation_plan({}, mac_options(r.stat, r.env)); }), r.want) << r.name;
    }
    // The sudo route hands the carriage return on.
    auto p = elevation_plan({"--headless"}, mac_options(mac_tools(), {{"LANG", "en\rx"}}, true));
    // Index 5 is the first variable, after sudo, "--", env, "-i" and "--". It travels as one
    // argument and not as part of a shell line.
    EXPECT_EQ(p.argv()[5], "LANG=en\rx");
}

TEST(AdminShellCommand, QuotesEveryWordAndSilencesTheRun) {
    EXPECT_EQ(admin_shell_command({"/usr/bin/env", "", "a b", "it's"}),
              "/usr/bin/env '' 'a b' 'it'\"'\"'s' </dev/null >/dev/null 2>&1");
    // The last string needs its length, or it would end at the NUL and be a harmless "a".
    for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(elevation_refusal([&] {
                      admin_shell_command({"/bin/x", bad});
                  }),
                  t("installer.elevate.argument_bad_character"));
    }
}

TEST(OsascriptArgv, TheScriptThenCommandAndPrompt) {
    Args a = osascript_argv("/usr/bin/osascript", "cmd", "prompt");
    // One word for the tool, eight pairs of "-e" and a script line, then the command and the
    // prompt: 1 + 16 + 2 = 19. The script's last line is therefore at index 16.
    ASSERT_EQ(a.size(), 19u);
    EXPECT_EQ(a[0], "/usr/bin/osascript");
    EXPECT_EQ(a[1], "-e");
    EXPECT_EQ(a[2], "on run argv");
    EXPECT_EQ(a[7], "-e");
    EXPECT_EQ(a[8], "return \"0\"");
    EXPECT_EQ(a[16], "end run");
    EXPECT_EQ(a[17], "cmd");
    EXPECT_EQ(a[18], "prompt");
    // With no prompt given, the last word is the default text.
    EXPECT_EQ(osascript_argv("/o", "c").back(), t("installer.elevate.mac_prompt"));
}

// Blanks around the number are ignored, so " 3 " gives 3. A negative number becomes an error, with
// -128 reported as a cancelled prompt. When osascript itself fails, its output is not read: exit
// code 1 with output "0" is still an error.
TEST(OsascriptStatus, Table) {
    struct Row {
        const char* name;
        int rc;
        std::string out, err;
        std::string want;  // the number, or the error text
    } rows[] = {
        {"zero", 0, "0\n", "", "0"},
        {"elevated run's code", 0, " 3 ", "", "3"},
        {"cancelled", 0, "-128", "", t("installer.elevate.prompt_cancelled")},
        {"other negative", 0, "-1", "", t("installer.elevate.mac_error", {{"status", -1}})},
        {"empty", 0, "", "", t("installer.elevate.osascript_said", {{"output", "''"}})},
        {"letters", 0, "abc\n", "", t("installer.elevate.osascript_said", {{"output", "'abc'"}})},
        {"osascript failed, output ignored", 1, "0", " broken \n",
         t("installer.elevate.osascript_failed", {{"rc", 1}, {"error", "broken"}})},
        {"explicit plus sign", 0, "+2", "", "2"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string got;
        try {
            got = std::to_string(osascript_status(r.rc, r.out, r.err));
        } catch (const ElevationError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, r.want) << r.name;
    }
    EXPECT_EQ(osascript_status(0, "7"), 7);
}

TEST(OsascriptStatus, ErrorTextIsTheLast300Characters) {
    // Trimming comes before cutting. The 403 characters shrink to 400, whose last 300 are all "b";
    // cutting first would spend one place on the newline and leave 299.
    std::string err = "  " + std::string(100, 'a') + std::string(300, 'b') + "\n";
    EXPECT_EQ(elevation_refusal([&] { osascript_status(2, "", err); }),
              t("installer.elevate.osascript_failed", {{"rc", 2}, {"error", std::string(300, 'b')}}));
    // Unreadable output has a shorter limit: of 250 characters the last 200 remain, and the quotes
    // are added after the cut.
    std::string out = std::string(50, 'x') + std::string(200, 'y');
    EXPECT_EQ(elevation_refusal([&] { osascript_status(0, out); }),
              t("installer.elevate.osascript_said", {{"output", "'" + std::string(200, 'y') + "'"}}));
}

}  // namespace
}  // namespace orvane::install::elevate
