/*
 * Exercises the helpers behind an elevated re-run: detecting elevation, finding the program and
 * the tools to start, filtering the environment, quoting text and describing a missing route.
 * System answers come in as callables or as a FakeStat table where a case needs a fixed answer.
 * The working-directory and standard-input tests change the real process instead and put it back
 * before they end. Errors are compared with the text that t() builds from the same key and values,
 * so the wording can change without touching the tables.
 */
#include "orvane/install/elevate/base.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "install/elevate/elevation_fakes.hpp"
#include "support/temp_dir.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::elevate {
namespace {

using orvane::testing::elevation_refusal;
using orvane::testing::FakeStat;
using orvane::testing::root_file;

TEST(IsElevated, EffectiveUserZeroOnly) {
    EXPECT_TRUE(is_elevated("linux", [] { return 0u; }));
    EXPECT_FALSE(is_elevated("linux", [] { return 1000u; }));
    EXPECT_TRUE(is_elevated("darwin", [] { return 0u; }));
    EXPECT_FALSE(is_elevated("darwin", [] { return 501u; }));
    // Without the Windows calls the answer is "not an administrator", never an error.
    EXPECT_FALSE(is_elevated("win32", [] { return 0u; }));
}

TEST(StripMarker, RemovesEveryExactMarker) {
    // Both markers go, and the remaining arguments keep their order.
    EXPECT_EQ(strip_marker({"--headless", MARKER_ARG, "--dry-run", MARKER_ARG}),
              (std::vector<std::string>{"--headless", "--dry-run"}));
    EXPECT_TRUE(strip_marker({}).empty());
    // The match is on the whole word, so an argument that merely begins with the marker text
    // stays.
    EXPECT_EQ(strip_marker({"--elevated-reexec=x"}), (std::vector<std::string>{"--elevated-reexec=x"}));
    // The handed-down account goes with the marker it stands before.
    EXPECT_EQ(strip_marker({"--headless", INVOKER_ARG, "bob", MARKER_ARG}), (std::vector<std::string>{"--headless"}));
}

TEST(HandedDownUser, OnlyRightBeforeTheMarker) {
    using Args = std::vector<std::string>;
    // A name counts when the list reads INVOKER_ARG, name, MARKER_ARG without a gap. In the row
    // with "--user" first, the word before the marker is INVOKER_ARG itself and the one before
    // that is not, so nothing is found. An empty name, one that looks like an option, one with a
    // control character and one of 257 characters are refused even in the right place.
    const std::pair<Args, std::optional<std::string>> rows[] = {
        {{"--headless", INVOKER_ARG, "J\u00f6rg", MARKER_ARG}, "J\u00f6rg"},
        {{INVOKER_ARG, "bob", MARKER_ARG}, "bob"},
        {{INVOKER_ARG, "bob"}, std::nullopt},                            // no marker: no re-run
        {{INVOKER_ARG, "bob", "--headless", MARKER_ARG}, std::nullopt},  // not in its place
        {{"--user", INVOKER_ARG, MARKER_ARG}, std::nullopt},
        {{INVOKER_ARG, "", MARKER_ARG}, std::nullopt},
        {{INVOKER_ARG, "--user", MARKER_ARG}, std::nullopt},
        {{INVOKER_ARG, "a\tb", MARKER_ARG}, std::nullopt},
        {{INVOKER_ARG, std::string(257, 'a'), MARKER_ARG}, std::nullopt},
        {{MARKER_ARG}, std::nullopt},
    };
    for (const auto& [args, want] : rows) EXPECT_EQ(handed_down_user(args), want);
}

TEST(DefaultProgram, IsTheRunningProgramAsTheSystemReportsIt) {
    auto prog = default_program();
    ASSERT_EQ(prog.size(), 1u);
    EXPECT_TRUE(std::filesystem::path(prog[0]).is_absolute());
    EXPECT_EQ(prog[0], std::filesystem::canonical("/proc/self/exe").string());
    // Not where the first argument points: the process may have been started by a bare name.
    std::error_code ec;
    // The current folder belongs to the whole process, so it is saved here and put back for the
    // tests that follow.
    auto old = std::filesystem::current_path();
    std::filesystem::current_path("/", ec);
    EXPECT_EQ(default_program(), prog);
    std::filesystem::current_path(old, ec);
}

TEST(DefaultProgram, NoAnswerFromTheSystemGivesNoProgramNotOneInTheCurrentFolder) {
    orvane::testing::TempDir dir;
    // An executable with the installer's name stands in the current folder, so a fallback to a
    // bare or relative name would have something to find.
    const auto planted = dir.path() / "orvane-installer";
    { std::ofstream(planted) << "#!/bin/sh\n"; }
    std::filesystem::permissions(planted, std::filesystem::perms::owner_all);
    std::error_code ec;
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path(), ec);
    const auto prog = default_program([] { return std::optional<std::filesystem::path>(); });
    // The folder is left before `dir` goes out of scope, so the process does not stay in this
    // test's temporary folder.
    std::filesystem::current_path(old, ec);
    EXPECT_TRUE(prog.empty());
    // A path the system does report comes back resolved: where /usr/bin/env is a link, the
    // expected word is the link's target.
    EXPECT_EQ(default_program([] { return std::optional<std::filesystem::path>("/usr/bin/env"); }),
              (std::vector<std::string>{std::filesystem::canonical("/usr/bin/env").string()}));
}

#if defined(__linux__)
// A path that cannot be opened gives an empty string, so a dead name shows up as a text mismatch
// and not as an exception.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The owner of the installer's folder swaps the file while the elevated run is being asked for: the name
// handed on still reaches the file that was held, whatever now stands at its path.
TEST(HeldProgram, NamesTheHeldFileWhateverStandsAtItsPathLater) {
    orvane::testing::TempDir dir;
    const auto file = dir.path() / "orvane-installer";
    { std::ofstream(file) << "the installer that started"; }
    struct Row {
        const char* name;
        void (*swap)(const std::filesystem::path&);
    } rows[] = {
        {"moved aside", [](const std::filesystem::path& f) { std::filesystem::rename(f, f.string() + ".aside"); }},
        {"a script put in its place",
         [](const std::filesystem::path& f) {
             // The rename has to come first. Opening the path for writing straight away would
             // truncate the held file itself; this way the script becomes a new file under the old
             // name.
             std::filesystem::rename(f, f.string() + ".aside");
             std::ofstream(f) << "#!/bin/sh\nid\n";
         }},
        {"removed", [](const std::filesystem::path& f) { std::filesystem::remove(f); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts afresh, because the one before may have left an ".aside" copy or no file
        // at all. Removing a path that does not exist is not an error here.
        std::filesystem::remove(file.string() + ".aside");
        std::filesystem::remove(file);
        { std::ofstream(file) << "the installer that started"; }
        // Opened before the swap: a descriptor stays bound to the file it was opened on, whatever
        // happens to the name.
        const detail::HeldProgram held(::open(file.c_str(), O_RDONLY | O_CLOEXEC), ::getpid());
        ASSERT_FALSE(held.path().empty());
        // For process 4321 the name starts with /proc/4321/fd/. The number matters because
        // /proc/self would mean whichever process reads the name, not this one.
        EXPECT_EQ(held.path().rfind("/proc/" + std::to_string(::getpid()) + "/fd/", 0), 0u) << held.path();
        r.swap(file);
        // Opening the /proc name reaches the held file directly, even in the "removed" row, where
        // it no longer has a name in any folder.
        EXPECT_EQ(read_all(held.path()), "the installer that started");
    }
}

TEST(HeldProgram, NothingIsHeldWithoutARegularFile) {
    orvane::testing::TempDir dir;
    // -1 is what a failed open returns, so callers can pass the result on unchecked.
    EXPECT_TRUE(detail::HeldProgram(-1, ::getpid()).path().empty());
    // The open itself succeeds here; it is the file type that leads to the empty path.
    EXPECT_TRUE(detail::HeldProgram(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY), ::getpid()).path().empty());
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer and hang the test.
    EXPECT_TRUE(detail::HeldProgram(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK), ::getpid()).path().empty());
}

TEST(ReexecProgram, OnLinuxThisProcesssDescriptorOfTheRunningProgram) {
    const auto prog = reexec_program("linux");
    ASSERT_EQ(prog.size(), 1u);
    EXPECT_EQ(prog[0].rfind("/proc/" + std::to_string(::getpid()) + "/fd/", 0), 0u) << prog[0];
    struct stat held {};
    struct stat running {};
    ASSERT_EQ(::stat(prog[0].c_str(), &held), 0);
    ASSERT_EQ(::stat("/proc/self/exe", &running), 0);
    // Device and inode together identify a file. The two names differ by design, so comparing them
    // as text would prove nothing.
    EXPECT_EQ(held.st_dev, running.st_dev);
    EXPECT_EQ(held.st_ino, running.st_ino);
    EXPECT_EQ(reexec_program("linux"), prog);  // held once, for the whole run
    // Elsewhere there is no such name: the program's own path.
    EXPECT_EQ(reexec_program("darwin"), default_program());
    EXPECT_EQ(reexec_program("win32"), default_program());
}
#endif

// /usr/bin is asked before /bin. A stat that fails moves the search on, while a status that is
// found settles it, good or bad: with mode 0777 in /usr/bin and 0755 in /bin the outcome is the
// error for /usr/bin. Mode 0775 fails on the group's write bit and 0757 on the write bit for
// others; the set-user-id bit in 04755 does no harm.
TEST(TrustedTool, TheFirstExistingCandidateDecides) {
    const std::string not_trusted_usr = t("installer.elevate.tool_not_trusted", {{"path", "/usr/bin/sudo"}});
    struct Row {
        const char* name;
        FakeStat stat;
        std::string want;  // the path, "(none)", or the error text
    } rows[] = {
        {"only in /bin", FakeStat().file("/bin/sudo", root_file(0755)), "/bin/sudo"},
        {"set-user-id accepted", FakeStat().file("/usr/bin/sudo", root_file(04755)), "/usr/bin/sudo"},
        {"group-writable refused", FakeStat().file("/usr/bin/sudo", root_file(0775)), not_trusted_usr},
        {"other-writable refused", FakeStat().file("/usr/bin/sudo", root_file(0757)), not_trusted_usr},
        {"another owner refused", FakeStat().file("/usr/bin/sudo", FileStatus{S_IFREG | 0755, 1000}), not_trusted_usr},
        {"a folder refused", FakeStat().file("/usr/bin/sudo", FileStatus{S_IFDIR | 0755, 0}),
         t("installer.elevate.tool_not_file", {{"path", "/usr/bin/sudo"}})},
        {"an unsafe /usr/bin copy is not passed over",
         FakeStat().file("/usr/bin/sudo", root_file(0777)).file("/bin/sudo", root_file(0755)), not_trusted_usr},
        {"a failing stat is skipped", FakeStat().fails("/usr/bin/sudo", EACCES).file("/bin/sudo", root_file(0755)),
         "/bin/sudo"},
        {"failures in both folders give none", FakeStat().fails("/usr/bin/sudo", EACCES).fails("/bin/sudo", ELOOP),
         "(none)"},
        {"absent everywhere", FakeStat(), "(none)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string got;
        try {
            auto p = detail::trusted_tool("sudo", r.stat.fn());
            got = p ? *p : "(none)";
        } catch (const ElevationError& e) {
            // Only an ElevationError becomes text to compare; an exception of another type escapes
            // and fails the test.
            got = e.what();
        }
        EXPECT_EQ(got, r.want) << r.name;
    }
}

TEST(TrustedTool, ALinkIsReturnedAsTheLinksPath) {
    // The default query follows links: a link in /usr/bin to a good file is judged by that file and
    // returned as the link's own path.
    auto p = detail::trusted_tool("env");  // /usr/bin/env exists on every build machine
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, "/usr/bin/env");
    FakeStat through_link;
    through_link.file("/usr/bin/pkexec", root_file(0755));  // what stat reports for the link's target
    // The fake holds the target's status under the link's path, just as stat would report it, so
    // the result has to be the path that was asked for.
    EXPECT_EQ(detail::trusted_tool("pkexec", through_link.fn()), "/usr/bin/pkexec");
}

TEST(VettedEnv, KeepsOnlyHarmlessValuesOfThePassedNames) {
    // The empty value, the one with a newline and the one with a NUL are dropped, and PATH and
    // LD_PRELOAD are not among the names passed on. A carriage return is kept here. The NUL value
    // needs its explicit length 3: built from the literal alone it would end at the NUL and be a
    // plain "C".
    EnvMap env{{"DISPLAY", ":0"},
               {"LANG", ""},
               {"TERM", "xterm\nevil"},
               {"XAUTHORITY", "/home/u/.Xauth\rority"},
               {"LC_ALL", std::string("C\0x", 3)},
               {"PATH", "/usr/bin"},
               {"LD_PRELOAD", "/tmp/x.so"}};
    EXPECT_EQ(detail::vetted_env(env), (EnvMap{{"DISPLAY", ":0"}, {"XAUTHORITY", "/home/u/.Xauth\rority"}}));
}

// A locale or terminal value that names a file would have the C library or the terminal database of the
// root run read that file.
TEST(VettedEnv, LocaleAndTerminalValuesThatNameAFileStayBehind) {
    // A slash or a bare ".." is enough to drop a locale or terminal value. XAUTHORITY may hold a
    // path, as the test above shows, but this one, which climbs through "..", is dropped.
    const EnvMap env{{"LANG", "/home/u/loc"},         {"LC_MESSAGES", "../../x"}, {"LC_ALL", ".."},
                     {"TERM", "/home/u/t"},           {"DISPLAY", ":0"},          {"XAUTHORITY", "/home/u/../x"},
                     {"XDG_SESSION_TYPE", "x11/evil"}};
    // Only the display, and the session type, whose value the toolkit only compares, are left.
    EXPECT_EQ(detail::vetted_env(env), (EnvMap{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11/evil"}}));
    const EnvMap clean{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "C"}, {"TERM", "xterm-256color"}};
    // Ordinary values come back as the same map: nothing is rewritten or added.
    EXPECT_EQ(detail::vetted_env(clean), clean);
    for (const char* name : {"LANG", "LANGUAGE", "LC_CTYPE", "LC_ALL", "TERM"}) {
        EXPECT_TRUE(detail::names_a_file(name, "a/b")) << name;
        EXPECT_TRUE(detail::names_a_file(name, "..")) << name;
        EXPECT_FALSE(detail::names_a_file(name, "en_US.UTF-8")) << name;
    }
    // The check depends on the variable: a slash in DISPLAY does not count as naming a file.
    EXPECT_FALSE(detail::names_a_file("DISPLAY", "host/unix:0"));
}

// A theme has to match a listed word exactly, so "Dark" is dropped although "dark" passes.
TEST(VettedEnv, TheSessionBusStaysBehindAndThemesComeFromAFixedList) {
    struct Row {
        const char* name;
        EnvMap env;
        EnvMap want;
    } rows[] = {
        {"session bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}}, {}},
        {"dark theme", {{"ORVANE_INSTALLER_THEME", "dark"}}, {{"ORVANE_INSTALLER_THEME", "dark"}}},
        {"light theme", {{"ORVANE_INSTALLER_THEME", "light"}}, {{"ORVANE_INSTALLER_THEME", "light"}}},
        {"unknown theme", {{"ORVANE_INSTALLER_THEME", "../../evil"}}, {}},
        {"theme in other case", {{"ORVANE_INSTALLER_THEME", "Dark"}}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(detail::vetted_env(r.env), r.want) << r.name;
    }
}

TEST(StdinIsatty, AClosedStandardInputIsNoTerminal) {
    int saved = ::dup(STDIN_FILENO);
    // Fatal before anything is closed, because without the saved copy standard input could not be
    // restored.
    ASSERT_GE(saved, 0);
    ::close(STDIN_FILENO);
    EXPECT_FALSE(detail::stdin_isatty());
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
}

TEST(NoElevationRoute, CarriesTheCommandAndBothTexts) {
    const std::string cmd = "sudo /opt/x --headless";
    try {
        throw no_route(cmd);
    } catch (const ElevationError& caught) {
        // Caught as the base class and then cast, which shows that a handler for ElevationError
        // still receives the whole NoElevationRoute with its command and friendly text.
        auto* e = dynamic_cast<const NoElevationRoute*>(&caught);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->command(), cmd);
        EXPECT_EQ(e->friendly(), t("installer.elevate.friendly", {{"command", cmd}}));
        EXPECT_EQ(std::string(e->what()), t("installer.elevate.no_route", {{"command", cmd}}));
    }
}

TEST(NoElevationRoute, WindowsHasItsOwnWords) {
    const std::string cmd = R"("C:\Orvane\orvane-installer.exe" --headless)";
    for (const char* plat : {"linux", "darwin", "win32"}) {
        SCOPED_TRACE(plat);
        const NoElevationRoute e = no_route(cmd, plat);
        // The table holds plain C strings; the string_view makes this compare characters and not
        // pointers.
        const bool windows = std::string_view(plat) == "win32";
        EXPECT_EQ(e.command(), cmd);
        EXPECT_EQ(e.friendly(),
                  t(windows ? "installer.elevate.friendly_windows" : "installer.elevate.friendly", {{"command", cmd}}));
        EXPECT_EQ(std::string(e.what()),
                  t(windows ? "installer.elevate.no_route_windows" : "installer.elevate.no_route", {{"command", cmd}}));
        // Only the POSIX systems have a root account to run it as.
        EXPECT_EQ(std::string(e.what()).find("as root") == std::string::npos, windows) << e.what();
        // The command has to appear unaltered, quotes and backslashes included, so that a person
        // can copy it.
        EXPECT_NE(e.friendly().find(cmd), std::string::npos);
    }
}

TEST(ElevationPlan, IsAValueWithItsOwnEnvironment) {
    ElevationPlan a("none", {"/x"});
    ElevationPlan b("none", {"/x"});
    EXPECT_TRUE(a.env().empty());
    // Different addresses show that two default environments are not one shared object.
    EXPECT_NE(&a.env(), &b.env());
    EXPECT_EQ(a, b);
    // Equality covers the environment as well: the same method and command with A=1 added is
    // another plan.
    EXPECT_NE(a, ElevationPlan("none", {"/x"}, {{"A", "1"}}));
}

// The output has the form of a Python string literal. Single quotes are the default, an apostrophe
// alone switches to double quotes, and a text with both kinds goes back to single quotes with the
// apostrophe escaped. Printable non-ASCII text such as the accented letter stays as it is, while
// the line separator U+2028 is written as an escape.
TEST(Printable, ShowsControlCharactersAndKeepsTheRest) {
    struct Row {
        std::string in, want;
    } rows[] = {
        {"plain", "'plain'"},
        {"it's", "\"it's\""},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\\b", "'a\\\\b'"},
        {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
        {std::string("nul\0", 4), "'nul\\x00'"},
        {"\x7f", "'\\x7f'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
        {"\xe2\x80\xa8", "'\\u2028'"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(printable(r.in), r.want) << r.in;
    }
}

TEST(ShellQuote, QuotesOnlyWhatNeedsIt) {
    // Without quotes an empty word would vanish from the command line.
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("/usr/bin/a_b@%+=:,.-"), "/usr/bin/a_b@%+=:,.-");
    EXPECT_EQ(shell_quote("a b"), "'a b'");
    // Nothing can be escaped inside single quotes, so the quoted text is closed after "it", the
    // apostrophe is added in double quotes, and single quotes open again for "s".
    EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
    // Left bare, the shell would replace this with the variable's value.
    EXPECT_EQ(shell_quote("$HOME"), "'$HOME'");
    EXPECT_EQ(shell_join({"sudo", "/a b", ""}), "sudo '/a b' ''");
}

}  // namespace
}  // namespace orvane::install::elevate
