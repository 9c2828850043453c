/*
 * Checks how the installer plans its own restart with administrator rights: which program and
 * arguments may be passed on, which tool does the elevating, and what environment the elevated run
 * gets. The first groups of tests call the vetting helpers in detail:: directly; the later ones go
 * through elevation_plan(), which vets its input, looks for a mark of an earlier attempt, picks a
 * route and builds the command line. Linux cases start from linux_options(), which replaces the
 * system's answers with fixed ones, and then change the one or two settings under test. Most tests
 * are tables whose rows carry a name for the failure trace. Wanted messages come from t(), so they
 * follow the text catalogue instead of repeating its wording.
 */
#include "orvane/install/elevate/plan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "install/elevate/elevation_fakes.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::elevate {
namespace {

using orvane::testing::elevation_refusal;
using orvane::testing::FakeStat;
using orvane::testing::root_file;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// The default exists function of linux_options() accepts this path and no other, so a test that
// sets another program must replace exists as well.
const std::string PROG = "/opt/orvane/orvane-installer";

// Describes an ordinary user, uid 1000 in /home/u, who is not elevated. With the default arguments
// there is neither a display nor a terminal, which is the hardest case for finding a route.
// Callers pass temporary FakeStat objects, so the functions taken from stat have to work after
// that object is gone.
PlanOptions linux_options(const FakeStat& stat, EnvMap env = {}, bool tty = false) {
    PlanOptions o;
    o.program = Args{PROG};
    o.env = std::move(env);
    o.platform = "linux";
    o.elevated = false;
    // Captured by value, because tty is a parameter and the function is called after this one has
    // returned.
    o.isatty = [tty] { return tty; };
    o.exists = [](const std::string& p) { return p == PROG; };
    o.cwd = "/home/u";
    o.uid = 1000;
    o.stat_fn = stat.fn();
    o.lstat_fn = stat.lfn();
    return o;
}

// Turns the three outcomes into one string, so a table can list a method name, "no route" or a
// message in the same column. Handlers are tried in order, so NoElevationRoute gives the fixed
// text even if it is also an ElevationError; tests that need its command catch it themselves.
std::string method_or_error(const Args& args, const PlanOptions& o) {
    try {
        return elevation_plan(args, o).method();
    } catch (const NoElevationRoute&) {
        return "no route";
    } catch (const ElevationError& e) {
        return e.what();
    }
}

TEST(VetProgram, AbsoluteExistingFilesOnly) {
    // Two paths exist, so the row with a relative second element can fail on that element alone:
    // its first one, the interpreter, passes.
    auto exists = [](const std::string& p) { return p == "/opt/x" || p == "/usr/bin/python3"; };
    struct Row {
        const char* name;
        // A program is a list because it may be an interpreter followed by a script. The length 8
        // in the NUL row matters: without it the string would end at the NUL and become /opt/x,
        // which exists and would pass. The wanted messages also show that a path that is not
        // absolute is quoted and escaped, while a missing one is shown as it is.
        Args program;
        std::string want;
    } rows[] = {
        {"empty", {}, t("installer.elevate.no_program")},
        {"relative", {"orvane-installer"}, t("installer.elevate.path_not_absolute", {{"path", "'orvane-installer'"}})},
        {"NUL inside",
         {std::string("/opt/x\0y", 8)},
         t("installer.elevate.path_not_absolute", {{"path", "'/opt/x\\x00y'"}})},
        {"missing", {"/opt/missing"}, t("installer.elevate.path_missing", {{"path", "/opt/missing"}})},
        {"second element relative",
         {"/usr/bin/python3", "main.py"},
         t("installer.elevate.path_not_absolute", {{"path", "'main.py'"}})},
        {"good", {"/usr/bin/python3", "/opt/x"}, "(no error)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // elevation_refusal() runs the call and gives the message of the refusal, or "(no error)"
        // when nothing was thrown, so accepted and refused programs share one comparison.
        EXPECT_EQ(elevation_refusal([&] { detail::vet_program(r.program, "linux", exists); }), r.want) << r.name;
    }
    // The default test wants a regular file: a folder is missing.
    EXPECT_EQ(elevation_refusal([] { detail::vet_program({"/tmp"}, "linux"); }),
              t("installer.elevate.path_missing", {{"path", "/tmp"}}));
}

TEST(VetProgram, WindowsRulesForAWindowsRun) {
    // Every path exists here, so a refusal can come from the form of the path and from nothing
    // else.
    auto any = [](const std::string&) { return true; };
    // Builds the wanted message with printable(), which adds the quotes and escapes that the Linux
    // table above writes out by hand.
    const auto not_full = [](const char* p) {
        return t("installer.elevate.path_not_absolute", {{"path", printable(std::string(p))}});
    };
    // A full Windows path needs a drive with a slash after it, in either direction, or a server
    // together with a share. C:orvane-installer.exe is relative to the current folder of drive C,
    // \orvane-installer.exe lacks the drive, and \\server lacks the share, so what they name
    // depends on where the process stands or is no file at all.
    struct Row {
        const char* program;
        std::string want;
    } rows[] = {
        {"C:\\Users\\Jos\u00e9\\Downloads\\orvane-installer.exe", "(no error)"},
        {"c:/Program Files/Orvane/orvane-installer.exe", "(no error)"},
        {"\\\\server\\share\\Jos\u00e9\\orvane-installer.exe", "(no error)"},
        {"\\\\?\\C:\\Users\\\u0416\\orvane-installer.exe", "(no error)"},
        {"D:\\\u041f\u0440\u0438\u043b\u043e\u0436\u0435\u043d\u0438\u044f\\orvane-installer.exe", "(no error)"},
        {"orvane-installer.exe", not_full("orvane-installer.exe")},
        {"\\orvane-installer.exe", not_full("\\orvane-installer.exe")},
        {"C:orvane-installer.exe", not_full("C:orvane-installer.exe")},
        {"\\\\server", not_full("\\\\server")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.program);
        EXPECT_EQ(elevation_refusal([&] { detail::vet_program({r.program}, "win32", any); }), r.want);
    }
    // A POSIX path is no full Windows path, nor a Windows path a POSIX one.
    EXPECT_EQ(elevation_refusal([&] { detail::vet_program({"/opt/orvane/orvane-installer"}, "win32", any); }),
              not_full("/opt/orvane/orvane-installer"));
    EXPECT_EQ(elevation_refusal([&] { detail::vet_program({"C:\\x.exe"}, "linux", any); }), not_full("C:\\x.exe"));
}

TEST(VetProgram, TheDefaultTestFindsAFileInAFolderOutsideAscii) {
    // The process id keeps test runs that go on at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("orvane-vet-Jos\u00e9-\u0416-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string exe = (dir / "orvane-installer").string();
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the program is vetted.
    std::ofstream(exe) << "x";
    EXPECT_EQ(elevation_refusal([&] { detail::vet_program({exe}, "linux"); }), "(no error)");
    // Reached after a failed check too, since EXPECT_EQ lets the test go on; an ASSERT above would
    // leave the folder behind.
    fs::remove_all(dir);
}

// The elevated run may start in another folder, so relative values of path options are joined to
// the working folder first: a.toml in /home/u becomes /home/u/a.toml. The word after a path option
// is its value even if it looks like an option, hence /home/u/--headless. Empty values stay empty
// instead of turning into the folder itself. The marker is taken out before options and values are
// paired, so it cannot be mistaken for the value of --answers.
TEST(VetArgs, PosixPathValuesBecomeAbsolute) {
    struct Row {
        const char* name;
        Args in, want;
    } rows[] = {
        {"separate value", {"--answers", "a.toml"}, {"--answers", "/home/u/a.toml"}},
        {"value after =", {"--log=x.log"}, {"--log=/home/u/x.log"}},
        {"empty after =", {"--log="}, {"--log="}},
        {"empty separate value", {"--answers", ""}, {"--answers", ""}},
        {"absolute value", {"--answers", "/etc/a.toml"}, {"--answers", "/etc/a.toml"}},
        {"trailing path option", {"--headless", "--answers"}, {"--headless", "--answers"}},
        {"value that looks like an option", {"--log", "--headless"}, {"--log", "/home/u/--headless"}},
        {"marker between option and value", {"--answers", MARKER_ARG, "b.toml"}, {"--answers", "/home/u/b.toml"}},
        {"marker anywhere", {MARKER_ARG, "--headless", MARKER_ARG}, {"--headless"}},
        {"payload", {"--payload", "p"}, {"--payload", "/home/u/p"}},
        {"install folder", {"--install-dir=opt/o"}, {"--install-dir=/home/u/opt/o"}},
        {"data folder", {"--data-dir", "d"}, {"--data-dir", "/home/u/d"}},
        {"other options untouched", {"--user", "u", "--port", "80"}, {"--user", "u", "--port", "80"}},
        {"marker with a value stays", {"--elevated-reexec=1"}, {"--elevated-reexec=1"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(detail::vet_args(r.in, "/home/u", "linux"), r.want) << r.name;
    }
}

// Here a value is joined to the working folder when it has neither a drive nor a leading slash.
// \a.toml and /a.toml pass unchanged although they name no drive; vet_program() is stricter and
// refuses a program path of that form.
TEST(VetArgs, WindowsRules) {
    struct Row {
        const char* name;
        Args in, want;
    } rows[] = {
        {"separate value", {"--log", "x.log"}, {"--log", "C:\\Users\\u\\x.log"}},
        {"drive root value", {"--log=C:\\x.log"}, {"--log=C:\\x.log"}},
        {"forward slash root", {"--answers", "D:/a.toml"}, {"--answers", "D:/a.toml"}},
        {"rooted without drive", {"--answers", "\\a.toml"}, {"--answers", "\\a.toml"}},
        {"POSIX-looking absolute", {"--answers", "/a.toml"}, {"--answers", "/a.toml"}},
        {"relative with folders", {"--answers", "sub\\a.toml"}, {"--answers", "C:\\Users\\u\\sub\\a.toml"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(detail::vet_args(r.in, "C:\\Users\\u", "win32"), r.want) << r.name;
    }
}

TEST(VetArgs, RefusesLineBreaksAndNulWithoutShowingThem) {
    // The message takes no parameters, so it has no place where the refused value could appear.
    const std::string want = t("installer.elevate.argument_bad_character");
    // The length 3 keeps the NUL and the b after it; built from the bare literal, the last string
    // would be a plain "a" and pass. The values go to --user, which is no path option, so the
    // check is shown to cover ordinary values as well.
    for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(elevation_refusal([&] { detail::vet_args({"--user", bad}, "/home/u", "linux"); }), want);
    }
}

TEST(VetArgs, TheParsersSyntaxFindsAbbreviatedPathOptions) {
    ArgSyntax syntax;
    syntax.abbreviations = true;
    // The first flag says that the option takes a value, the second that this value is a path.
    // --lan is listed to make --l ambiguous: it fits both --log and --lan, while --lo fits --log
    // alone.
    syntax.options = {{"--answers", true, true}, {"--log", true, true},        {"--lan", false, false},
                      {"--user", true, false},   {"--headless", false, false}, {"--help", false, false}};
    // Knowing which options take values keeps the pairing right: in --user --answers x, the word
    // --answers is the user's name, so x is not the value of a path option and stays as it is. An
    // abbreviation is matched but not written out, so --ans stays --ans with its value made
    // absolute.
    struct Row {
        const char* name;
        Args in, want;
    } rows[] = {
        {"abbreviated, separate value", {"--ans", "f"}, {"--ans", "/home/u/f"}},
        {"abbreviated with =", {"--lo=f"}, {"--lo=/home/u/f"}},
        {"value of a text option is no option", {"--user", "--answers", "x"}, {"--user", "--answers", "x"}},
        {"ambiguous prefix left alone", {"--l", "f"}, {"--l", "f"}},
        {"a switch takes no value", {"--headless", "f"}, {"--headless", "f"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(detail::vet_args(r.in, "/home/u", "linux", syntax), r.want) << r.name;
    }
}

TEST(ElevationPlan, AnElevatedRunNeedsNoReRun) {
    PlanOptions o = linux_options(FakeStat());
    o.elevated = true;
    ElevationPlan p = elevation_plan({"--headless", MARKER_ARG, "--log", "l"}, o);
    // The plan still holds the vetted command line, with the marker gone and the log path
    // absolute, so a caller can use argv() whether or not a new run is needed.
    EXPECT_EQ(p, ElevationPlan("none", {PROG, "--headless", "--log", "/home/u/l"}));
    // Bad input fails before the elevation test.
    EXPECT_EQ(elevation_refusal([&] { elevation_plan({"a\nb"}, o); }), t("installer.elevate.argument_bad_character"));
    // With the value unset the plan looks at the process itself. The wanted method follows
    // geteuid(), so the check also holds for someone who does run the tests as root.
    o.elevated.reset();
    o.platform = "linux";
    // Asked of the system when not given: the tests do not run as root.
    EXPECT_EQ(elevation_plan({}, o).method(), ::geteuid() == 0 ? "none" : "pkexec");
}

// A run that was started elevated and still lacks the rights must stop with a message, or it would
// ask for a password and start itself again without end. Either the argument or the environment
// variable is enough to mark it.
TEST(ElevationPlan, AMarkedRunThatIsStillNotElevatedNeverAsksAgain) {
    int stats = 0;
    for (const char* plat : {"linux", "darwin", "win32"}) {
        SCOPED_TRACE(plat);
        // Windows has no root account to name.
        const std::string want = t(std::string_view(plat) == "win32" ? "installer.elevate.still_not_admin_windows"
                                                                     : "installer.elevate.still_not_admin");
        // Checks the catalogue text itself: the Windows message must not contain the word root,
        // and the other one must.
        EXPECT_EQ(want.find("root") == std::string::npos, std::string_view(plat) == "win32") << want;
        PlanOptions o = linux_options(FakeStat::standard_tools());
        o.platform = plat;
        if (o.platform == "win32") {
            o.program = Args{"C:\\Orvane\\orvane-installer.exe"};
            o.exists = [](const std::string&) { return true; };
        }
        // Answers that the tool is there and belongs to root, so a lookup would succeed and go
        // unnoticed in the result; the counter is what reveals it. It is shared by the three
        // platforms and compared once, after the loop.
        o.stat_fn = [&stats](const std::string&) -> FileStatus {
            ++stats;
            return root_file();
        };
        EXPECT_EQ(method_or_error({"--headless", MARKER_ARG}, o), want) << plat;
        // Marks the run through the environment this time, which is why the next call leaves out
        // the marker argument.
        o.env = EnvMap{{"ORVANE_INSTALLER_ELEVATED", "1"}};
        EXPECT_EQ(method_or_error({"--headless"}, o), want) << plat;
    }
    EXPECT_EQ(stats, 0) << "no tool is looked up for a marked run";
    // With this value the variable does not mark the run, so planning goes on: there is no display
    // but a terminal, which gives sudo.
    PlanOptions o = linux_options(FakeStat::standard_tools(), {{"ORVANE_INSTALLER_ELEVATED", ""}}, true);
    EXPECT_EQ(method_or_error({}, o), "sudo");
}

TEST(ElevationPlan, WindowsUsesTheElevationPromptForTheProgramThatRuns) {
    for (const std::string prog :
         {"C:\\Users\\Jos\u00e9\\Downloads Jos\u00e9\\orvane-installer.exe", "\\\\files\\setup\\orvane-installer.exe",
          "E:\\\u041e\u0440\u0432\u0435\u0439\u043d\\orvane-installer.exe"}) {
        SCOPED_TRACE(prog);
        PlanOptions o = linux_options(FakeStat());
        o.platform = "win32";
        o.program = Args{prog};
        // Matches the exact string, so a path that was re-encoded, shortened or joined to the
        // working folder on its way would count as missing.
        o.exists = [&prog](const std::string& p) { return p == prog; };
        o.cwd = "C:\\Users\\Jos\u00e9";
        // A display variable must not lead a Windows run onto one of the Linux routes.
        o.env = EnvMap{{"DISPLAY", ":0"}};
        ElevationPlan p = elevation_plan({"--log", "x.log", "--answers=D:a.toml"}, o);
        // D:a.toml is relative to the current folder of drive D, which the working folder on C
        // says nothing about, so it is passed on as given. No USERNAME is set, so no account is
        // handed down before the marker.
        EXPECT_EQ(p, ElevationPlan("runas",
                                   {prog, "--log", "C:\\Users\\Jos\u00e9\\x.log", "--answers=D:a.toml", MARKER_ARG}));
    }
}

// The elevated run's USERNAME is the administrator whose credentials the prompt got: the person who
// started the installer is handed down right before the marker, and only there.
TEST(ElevationPlan, WindowsHandsDownTheAccountThatStartedIt) {
    const std::string prog = "C:\\Users\\J\u00f6rg\\orvane-installer.exe";
    // The variable is found whatever the case of its name. A value such as --user is left out, as
    // the elevated run could read it as an option. An account given on the command line is removed
    // together with its value, so the pair before the marker comes from the environment: bob in
    // the last row, while --user carol stays.
    struct Row {
        const char* name;
        EnvMap env;
        Args args;
        Args want;
    } rows[] = {
        {"the starting account",
         {{"USERNAME", "J\u00f6rg O\u2019Brien"}},
         {"--headless"},
         {prog, "--headless", INVOKER_ARG, "J\u00f6rg O\u2019Brien", MARKER_ARG}},
        {"the variable in other case", {{"UserName", "alice"}}, {}, {prog, INVOKER_ARG, "alice", MARKER_ARG}},
        {"none set", {}, {"--headless"}, {prog, "--headless", MARKER_ARG}},
        {"a name that is no account", {{"USERNAME", "--user"}}, {}, {prog, MARKER_ARG}},
        {"one given by the person is dropped",
         {{"USERNAME", "bob"}},
         {INVOKER_ARG, "mallory", "--user", "carol"},
         {prog, "--user", "carol", INVOKER_ARG, "bob", MARKER_ARG}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        PlanOptions o = linux_options(FakeStat());
        o.platform = "win32";
        o.program = Args{prog};
        o.exists = [](const std::string&) { return true; };
        o.cwd = "C:\\Users\\J\u00f6rg";
        o.env = r.env;
        const ElevationPlan p = elevation_plan(r.args, o);
        EXPECT_EQ(p.argv(), r.want);
        // What the elevated run reads back of it.
        const Args rerun(p.argv().begin() + 1, p.argv().end());
        // Reads the account back from the arguments without the program, as the elevated run
        // would, so the writing and the reading side are tested against each other.
        const auto handed = handed_down_user(rerun);
        const auto it = std::find(r.want.begin(), r.want.end(), std::string(INVOKER_ARG));
        // The wanted account is the word after INVOKER_ARG in the row's own command line, or none
        // when the row has no such argument.
        EXPECT_EQ(handed, it == r.want.end() ? std::nullopt : std::optional<std::string>(*(it + 1)));
        // strip_marker() has to remove the account argument too, or the option parser of the
        // elevated run would meet an argument meant for the restart alone.
        const Args parsed = strip_marker(rerun);
        EXPECT_EQ(std::count(parsed.begin(), parsed.end(), std::string(INVOKER_ARG)), 0);
    }
}

// With a display pkexec comes first, except that a headless run in a terminal takes sudo if it is
// there. Without a display a terminal leads to sudo, and no terminal to pkexec. If sudo is the one
// tool left and there is no terminal, a display still allows gui-sudo; with neither, nobody could
// be asked for the password, so there is no route.
TEST(ElevationPlan, LinuxRules) {
    struct Row {
        const char* name;
        // The rows fill these by position, so a change of order here silently changes the meaning
        // of the whole table.
        bool display, tty, headless, pkexec, sudo;
        std::string want;
    } rows[] = {
        {"display, both tools, no terminal", true, false, false, true, true, "pkexec"},
        {"display, both tools, terminal", true, true, false, true, true, "pkexec"},
        {"display, both, terminal, headless", true, true, true, true, true, "sudo"},
        {"display, pkexec only, terminal, headless", true, true, true, true, false, "pkexec"},
        {"no display, terminal, sudo alone", false, true, false, false, true, "sudo"},
        {"no display, terminal, both", false, true, false, true, true, "sudo"},
        {"no display, no terminal, pkexec", false, false, false, true, false, "pkexec"},
        {"no display, no terminal, both", false, false, true, true, true, "pkexec"},
        {"display, no terminal, sudo alone", true, false, false, false, true, "gui-sudo"},
        {"no display, no terminal, sudo alone", false, false, false, false, true, "no route"},
        {"no tool at all", true, true, false, false, false, "no route"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EnvMap env;
        if (r.display) env["DISPLAY"] = ":0";
        PlanOptions o = linux_options(FakeStat::standard_tools(r.pkexec, r.sudo), env, r.tty);
        Args args;
        if (r.headless) args.push_back("--headless");
        EXPECT_EQ(method_or_error(args, o), r.want) << r.name;
    }
    // A Wayland display counts as a display; "--headless=x" is no headless run.
    PlanOptions o = linux_options(FakeStat::standard_tools(false, true), {{"WAYLAND_DISPLAY", "wayland-0"}});
    // Without the Wayland variable this setup is the table's "no display, no terminal, sudo alone"
    // row and has no route, so gui-sudo shows that the variable counted.
    EXPECT_EQ(method_or_error({}, o), "gui-sudo");
    o = linux_options(FakeStat::standard_tools(), {{"DISPLAY", ":0"}}, true);
    // A plain --headless would give sudo here, as in the third row of the table; pkexec shows that
    // the form with a value was not taken for it.
    EXPECT_EQ(method_or_error({"--headless=1"}, o), "pkexec");
}

// Fixes which error wins when several apply: bad arguments first, then a sudo that is refused,
// then the lack of a route, then a missing env. A change in the order of the checks inside
// elevation_plan() shows up here.
TEST(ElevationPlan, ErrorPrecedence) {
    // No route is reported before a missing env tool.
    PlanOptions o = linux_options(FakeStat::standard_tools(false, false, false));
    EXPECT_EQ(method_or_error({}, o), "no route");
    // A route without env fails on env.
    o = linux_options(FakeStat::standard_tools(true, true, false), {{"DISPLAY", ":0"}});
    EXPECT_EQ(method_or_error({}, o), t("installer.elevate.env_missing"));
    // An untrusted sudo fails even where pkexec would have served.
    FakeStat bad_sudo = FakeStat::standard_tools(true, false);
    // Adds sudo to a set made without it. Mode 0775 lets the group write to the file, and that is
    // enough for the refusal although root owns it.
    bad_sudo.file("/usr/bin/sudo", root_file(0775));
    o = linux_options(bad_sudo, {{"DISPLAY", ":0"}});
    EXPECT_EQ(method_or_error({}, o), t("installer.elevate.tool_not_trusted", {{"path", "/usr/bin/sudo"}}));
    // Argument errors come before everything else.
    EXPECT_EQ(method_or_error({"a\rb", MARKER_ARG}, o), t("installer.elevate.argument_bad_character"));
}

TEST(ElevationPlan, ExactCommandLinesOfEveryLinuxRoute) {
    // Holds values that must not get through as they are: the session bus address is dropped, the
    // uid 0 is replaced by the real 1000, and HOME becomes root's.
    const EnvMap env{{"DISPLAY", ":0"},
                     {"LANG", "de_DE.UTF-8"},
                     {"XAUTHORITY", "/run/user/1000/xauth"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                     {"ORVANE_INSTALLER_UID", "0"},
                     {"HOME", "/home/u"}};
    // In order of name, and compared in that order. env -i starts from an empty environment, so
    // these words are what the elevated installer gets from this side; PATH is a fixed list even
    // though the caller's environment has none.
    const Args assignments{"DISPLAY=:0",
                           "HOME=/root",
                           "LANG=de_DE.UTF-8",
                           "NO_AT_BRIDGE=1",
                           "ORVANE_INSTALLER_ELEVATED=1",
                           "ORVANE_INSTALLER_UID=1000",
                           "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                           "QT_ACCESSIBILITY=0",
                           "XAUTHORITY=/run/user/1000/xauth"};
    // Adds the part that the three routes share. The assignments must stand before the program,
    // because env takes the first word without an equals sign as the command to run.
    auto expect = [&](Args head) {
        head.insert(head.end(), assignments.begin(), assignments.end());
        head.insert(head.end(), {PROG, "--answers", "/home/u/a.toml", MARKER_ARG});
        return head;
    };
    // The same values as a map. The plan carries them in both forms, so a new variable has to be
    // added here and in assignments.
    const EnvMap want_env{{"DISPLAY", ":0"},
                          {"HOME", "/root"},
                          {"LANG", "de_DE.UTF-8"},
                          {"NO_AT_BRIDGE", "1"},
                          {"ORVANE_INSTALLER_ELEVATED", "1"},
                          {"ORVANE_INSTALLER_UID", "1000"},
                          {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                          {"QT_ACCESSIBILITY", "0"},
                          {"XAUTHORITY", "/run/user/1000/xauth"}};
    const Args args{"--answers", "a.toml"};

    // Owned by uid 1000, the invoking user of linux_options(). Without this entry the authority
    // file would count as missing and XAUTHORITY would drop out of the wanted lists.
    const FileStatus own_file{static_cast<mode_t>(S_IFREG | 0600), 1000};
    auto tools = [&own_file](bool pkexec = true) {
        return FakeStat::standard_tools(pkexec).file("/run/user/1000/xauth", own_file);
    };
    ElevationPlan p = elevation_plan(args, linux_options(tools(), env));
    EXPECT_EQ(p, ElevationPlan("pkexec", expect({"/usr/bin/pkexec", "/usr/bin/env", "-i", "--"}), want_env));

    // pkexec is absent and there is a terminal, so sudo can ask there by itself. The first -- ends
    // sudo's own options and the second ends those of env.
    p = elevation_plan(args, linux_options(tools(false), env, true));
    EXPECT_EQ(p, ElevationPlan("sudo", expect({"/usr/bin/sudo", "--", "/usr/bin/env", "-i", "--"}), want_env));

    // Without a terminal sudo gets -S, which makes it read the password from standard input, where
    // a window of the installer can supply it; -p sets the prompt.
    p = elevation_plan(args, linux_options(tools(false), env));
    EXPECT_EQ(p, ElevationPlan("gui-sudo", expect({"/usr/bin/sudo", "-S", "-p", "", "--", "/usr/bin/env", "-i", "--"}),
                               want_env));
}

// The file in the home folder is a fallback that needs both a display and HOME, and it is used
// when XAUTHORITY is unset or refused. A value that passes is kept even without a display. A
// wanted nullopt means that the variable is absent, not that it is empty.
TEST(ElevationPlan, XauthorityFromTheHomeFolder) {
    const std::string xauth = "/home/u/.Xauthority";
    struct Row {
        const char* name;
        EnvMap env;
        bool file_exists;
        std::optional<std::string> want;
    } rows[] = {
        {"display, file present", {{"DISPLAY", ":0"}, {"HOME", "/home/u"}}, true, xauth},
        {"display, file missing", {{"DISPLAY", ":0"}, {"HOME", "/home/u"}}, false, std::nullopt},
        {"no display", {{"HOME", "/home/u"}}, true, std::nullopt},
        {"no home", {{"DISPLAY", ":0"}}, true, std::nullopt},
        {"clean value kept", {{"DISPLAY", ":0"}, {"HOME", "/home/u"}, {"XAUTHORITY", "/tmp/xa"}}, true, "/tmp/xa"},
        {"clean value kept without a display", {{"HOME", "/home/u"}, {"XAUTHORITY", "/tmp/xa"}}, false, "/tmp/xa"},
        {"refused value replaced", {{"DISPLAY", ":0"}, {"HOME", "/home/u"}, {"XAUTHORITY", "/a\nb"}}, true, xauth},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeStat stat = FakeStat::standard_tools();
        const FileStatus own_file{static_cast<mode_t>(S_IFREG | 0600), 1000};
        if (r.file_exists) stat.file(xauth, own_file);
        // Present in every row, so the rows that keep /tmp/xa do not depend on file_exists, which
        // is about the home folder alone.
        stat.file("/tmp/xa", own_file);
        ElevationPlan p = elevation_plan({}, linux_options(stat, r.env));
        auto it = p.env().find("XAUTHORITY");
        EXPECT_EQ(it == p.env().end() ? std::nullopt : std::optional<std::string>(it->second), r.want) << r.name;
    }
}

// What names a file for the elevated run's toolkit must not lead it to someone else's: ".." in the X
// authority or Wayland socket path, a runtime folder the invoking user does not own, or one that is no
// runtime folder (open to others, or the home folder).
TEST(ElevationPlan, SessionPathsThatLeadElsewhereAreRefused) {
    // own_dir and home_dir have the same mode and owner and differ in the last number alone, so
    // that number is what tells the home folder from a proper runtime folder.
    const FileStatus own_dir{static_cast<mode_t>(S_IFDIR | 0700), 1000, 1, 10};
    const FileStatus own_open_dir{static_cast<mode_t>(S_IFDIR | 0755), 1000, 1, 11};
    const FileStatus home_dir{static_cast<mode_t>(S_IFDIR | 0700), 1000, 1, 12};
    const FileStatus other_dir{static_cast<mode_t>(S_IFDIR | 0700), 1001};
    const FileStatus own_file{static_cast<mode_t>(S_IFREG | 0600), 1000};
    const FileStatus root_dir{static_cast<mode_t>(S_IFDIR | 0755), 0};
    struct Row {
        const char* name;
        EnvMap env;
        EnvMap want;  // of the three variables
    } rows[] = {
        {"clean values pass",
         {{"XAUTHORITY", "/run/user/1000/xauth"},
          {"WAYLAND_DISPLAY", "wayland-0"},
          {"XDG_RUNTIME_DIR", "/run/user/1000"}},
         {{"XAUTHORITY", "/run/user/1000/xauth"},
          {"WAYLAND_DISPLAY", "wayland-0"},
          {"XDG_RUNTIME_DIR", "/run/user/1000"}}},
        {"dot-dot in the authority file", {{"XAUTHORITY", "/home/u/../eve/.Xauthority"}}, {}},
        {"dot-dot in the socket", {{"WAYLAND_DISPLAY", "../1001/wayland-0"}}, {}},
        {"runtime folder of another user", {{"XDG_RUNTIME_DIR", "/run/user/1001"}}, {}},
        {"runtime folder that is a file", {{"XDG_RUNTIME_DIR", "/run/user/file"}}, {}},
        {"runtime folder missing", {{"XDG_RUNTIME_DIR", "/run/user/gone"}}, {}},
        {"a folder of the user open to others", {{"XDG_RUNTIME_DIR", "/home/u/shared"}}, {}},
        {"the home folder",
         {{"XDG_RUNTIME_DIR", "/home/u"}, {"HOME", "/home/u"}},
         {{"XAUTHORITY", "/home/u/.Xauthority"}}},
        {"the home folder by another name",
         {{"XDG_RUNTIME_DIR", "/home/u/./"}, {"HOME", "/home/u"}},
         {{"XAUTHORITY", "/home/u/.Xauthority"}}},
        {"the home folder through a link",
         {{"XDG_RUNTIME_DIR", "/tmp/to-home"}, {"HOME", "/home/u"}},
         {{"XAUTHORITY", "/home/u/.Xauthority"}}},
        {"the runtime folder with a trailing slash",
         {{"XDG_RUNTIME_DIR", "/run/user/1000/"}},
         {{"XDG_RUNTIME_DIR", "/run/user/1000/"}}},
        // A link of the user's own: they could point it elsewhere once it is checked.
        {"a link to the user's runtime folder", {{"XDG_RUNTIME_DIR", "/tmp/to-run"}}, {}},
        {"a link with a trailing slash", {{"XDG_RUNTIME_DIR", "/tmp/to-run/"}}, {}},
        {"a link with a dot", {{"XDG_RUNTIME_DIR", "/tmp/to-run/."}}, {}},
        {"dot-dot past a link", {{"XDG_RUNTIME_DIR", "/run/user/1000/to-eve/.."}}, {}},
        {"a relative runtime folder", {{"XDG_RUNTIME_DIR", "run/user/1000"}}, {}},
        {"home with dot-dot gives no fallback", {{"HOME", "/home/u/../eve"}}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeStat stat = FakeStat::standard_tools();
        stat.file("/run/user/1000", own_dir).file("/run/user/1001", other_dir).file("/run/user/file", own_file);
        // /home/u and /home/u/./ get the same status, as does the target of /tmp/to-home below, so
        // the home folder has to be recognised by what it is and not by how its path is spelled.
        stat.file("/home/u/shared", own_open_dir).file("/home/u", home_dir).file("/home/u/./", home_dir);
        // A link has the status of what it leads to and an owner of its own. The target of
        // /tmp/to-run would pass if it were named directly, so that row fails because of the link.
        stat.link("/tmp/to-home", home_dir, 1000).link("/tmp/to-run", own_dir, 1000);
        // Shortened as text, /run/user/1000/to-eve/.. would be the user's own runtime folder, but
        // the system follows the link first and ends up in the parent of its target.
        stat.link("/run/user/1000/to-eve", other_dir, 1000).file("/run/user", root_dir);
        stat.file("/run/user/1000/xauth", own_file).file("/home/u/.Xauthority", own_file);
        EnvMap env = r.env;
        // Set for every row, which switches on the fallback for the authority file. That is why
        // the rows with a plain HOME want XAUTHORITY although they do not set it.
        env["DISPLAY"] = ":0";
        PlanOptions o = linux_options(stat, env);
        ElevationPlan p = elevation_plan({}, o);
        EnvMap got;
        // Picks out the three variables under test, so the fixed ones such as PATH and HOME need
        // not be repeated in each row.
        for (const char* name : {"XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
            if (auto it = p.env().find(name); it != p.env().end()) got.insert(*it);
        EXPECT_EQ(got, r.want);
        // The environment also travels as words of the command line, so a refused path must be
        // missing there as well as in env().
        for (const auto& a : p.argv()) EXPECT_EQ(a.find(".."), std::string::npos) << a;
    }
}

// A refused authority path is replaced by the file in the home folder, as an unset one is.
TEST(ElevationPlan, ARefusedAuthorityPathFallsBackToTheHomeFolder) {
    PlanOptions o = linux_options(FakeStat::standard_tools().file("/home/u/.Xauthority", {S_IFREG | 0600, 1000}),
                                  {{"DISPLAY", ":0"}, {"HOME", "/home/u"}, {"XAUTHORITY", "/home/u/../eve/xa"}});
    EXPECT_EQ(elevation_plan({}, o).env().at("XAUTHORITY"), "/home/u/.Xauthority");
}

// Root's toolkit reads the X authority file: it is handed on only when it is a regular file the invoking
// user owns (the file a link leads to counts), else the one in their home folder on the same terms.
TEST(ElevationPlan, XauthorityOnlyWhenTheInvokingUserOwnsIt) {
    // Three owners: the invoking user 1000, another user 1001 and root. Root's file must be
    // refused as well, or the elevated run could be pointed at a file that the user has no right
    // to read.
    const FileStatus own_file{S_IFREG | 0600, 1000}, eves_file{S_IFREG | 0600, 1001}, roots_file{S_IFREG | 0640, 0};
    const FileStatus own_dir{S_IFDIR | 0700, 1000};
    // /home/none has no authority file, so in those rows the fallback finds nothing and the result
    // depends on the given path alone. A link is fine here if the file behind it belongs to the
    // user, unlike a link given as the runtime folder. With /home/eve the fallback finds a file
    // but refuses it for its owner, 1001.
    struct Row {
        const char* name;
        std::string xauthority;
        std::string home;
        std::optional<std::string> want;
    } rows[] = {
        {"the user's own file", "/tmp/xauth-u", "/home/none", "/tmp/xauth-u"},
        {"another user's file", "/home/eve/.Xauthority", "/home/none", std::nullopt},
        {"root's file", "/etc/shadow", "/home/none", std::nullopt},
        {"the user's link to root's file", "/tmp/to-shadow", "/home/none", std::nullopt},
        {"the user's link to their own file", "/tmp/to-own", "/home/none", "/tmp/to-own"},
        {"a folder of the user's", "/tmp/own-dir", "/home/none", std::nullopt},
        {"a missing file", "/tmp/gone", "/home/none", std::nullopt},
        {"refused, the home folder's file instead", "/etc/shadow", "/home/u", "/home/u/.Xauthority"},
        {"another user's home folder", "/etc/shadow", "/home/eve", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeStat stat = FakeStat::standard_tools();
        stat.file("/tmp/xauth-u", own_file).file("/home/eve/.Xauthority", eves_file).file("/etc/shadow", roots_file);
        stat.link("/tmp/to-shadow", roots_file, 1000).link("/tmp/to-own", own_file, 1000).file("/tmp/own-dir", own_dir);
        stat.file("/home/u/.Xauthority", own_file);
        ElevationPlan p = elevation_plan(
            {}, linux_options(stat, {{"DISPLAY", ":0"}, {"HOME", r.home}, {"XAUTHORITY", r.xauthority}}));
        auto it = p.env().find("XAUTHORITY");
        EXPECT_EQ(it == p.env().end() ? std::nullopt : std::optional<std::string>(it->second), r.want);
    }
}

TEST(ElevationPlan, TheInvokingUserIsTheRealUserByDefault) {
    PlanOptions o = linux_options(FakeStat::standard_tools(), {{"DISPLAY", ":0"}});
    // Unset, the uid is taken from getuid(), the real user, and not from the effective one.
    o.uid.reset();
    EXPECT_EQ(elevation_plan({}, o).env().at("ORVANE_INSTALLER_UID"), std::to_string(::getuid()));
}

TEST(ElevationPlan, NoRouteGivesTheCommandToRunByHand) {
    // The tail is what follows the program in the command. Paths are already absolute, so the
    // command works from any folder, and quotes appear just where the shell needs them, as around
    // the space in my answers.toml. The marker is left out: a person types this command, and it is
    // not a restart.
    struct Row {
        Args args;
        std::string tail;
    } rows[] = {
        {{"--headless", "--answers", "my answers.toml"}, " --headless --answers '/home/u/my answers.toml'"},
        {{"--log=x.log"}, " --log=/home/u/x.log"},
        {{"--log=", "--answers", ""}, " --log= --answers ''"},
        {{"--answers", "/abs/a.toml"}, " --answers /abs/a.toml"},
        {{"--log", "--headless"}, " --log /home/u/--headless"},
        {{"--answers"}, " --answers"},
    };
    // sudo without a display or a terminal, the combination that LinuxRules lists as having no
    // route.
    PlanOptions o = linux_options(FakeStat::standard_tools(false, true));
    o.program = Args{"/home/u/orvane-installer"};
    o.exists = [](const std::string&) { return true; };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tail);
        try {
            elevation_plan(r.args, o);
            // Reached when the plan was made without an exception; without this line such a row
            // would pass unnoticed.
            ADD_FAILURE() << "no NoElevationRoute";
        } catch (const NoElevationRoute& e) {
            EXPECT_EQ(e.command(), "sudo /home/u/orvane-installer" + r.tail);
            EXPECT_EQ(e.friendly(), t("installer.elevate.friendly", {{"command", e.command()}}));
        }
    }
}

#if defined(__linux__)
// Without a program given, root starts this process's descriptor of the installer file, never its path;
// the command to type by hand still names the file.
TEST(ElevationPlan, TheDefaultProgramIsTheHeldFileAndTheCommandToTypeItsPath) {
    PlanOptions o = linux_options(FakeStat::standard_tools(true, true));
    o.program.reset();
    // An empty function selects the built-in test for a regular file, so the default program is
    // looked up on the real disk.
    o.exists = nullptr;
    const ElevationPlan plan = elevation_plan({"--headless"}, o);
    ASSERT_EQ(plan.method(), "pkexec");
    const Args& argv = plan.argv();
    // The index below is size() - 3 on an unsigned type, which would wrap to a huge number for a
    // shorter list. ASSERT stops the test before that.
    ASSERT_GE(argv.size(), 3u);
    // The command line ends with the program, --headless and the marker, so the program is third
    // from the end.
    EXPECT_EQ(argv[argv.size() - 3], reexec_program("linux").front());
    // rfind() with position 0 can match at the start alone, so this asks whether the path begins
    // with /proc/.
    EXPECT_EQ(argv[argv.size() - 3].rfind("/proc/", 0), 0u);

    PlanOptions none = linux_options(FakeStat::standard_tools(false, true));
    none.program.reset();
    none.exists = nullptr;
    try {
        elevation_plan({"--headless"}, none);
        ADD_FAILURE() << "no NoElevationRoute";
    } catch (const NoElevationRoute& e) {
        // default_program() gives the path of the file, where the plan above uses
        // reexec_program(). A /proc entry of this process would be useless in a command typed
        // after it has ended. shell_join() keeps the comparison right if the test binary's path
        // needs quotes.
        EXPECT_EQ(e.command(), shell_join({"sudo", default_program().front(), "--headless"}));
    }
}
#endif

}  // namespace
}  // namespace orvane::install::elevate
