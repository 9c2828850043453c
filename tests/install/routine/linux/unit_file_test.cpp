// The one reader of unit files: what systemd reads from a unit, every check reads.
#include "orvane/install/routine/linux/unit_file.hpp"

#include <gtest/gtest.h>

#include "orvane/install/routine/linux/installed.hpp"
#include "orvane/install/routine/linux/texts.hpp"
#include "orvane/file_read.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine::testing {
namespace {

namespace fs = std::filesystem;
using namespace unit_file;
using orvane::testing::put;
using orvane::testing::TempDir;
using Words = std::vector<std::string>;

const Identity ORVANE{"orvane.service", "/etc/systemd/system/orvane.service"};

std::optional<fs::path> working_dir(const std::vector<Setting>& s) { return reading(s, ORVANE).working_dir; }

// Repeated keys as systemd takes them: a single value is the last one, a list grows and an empty
// assignment clears it; another section's key is not this one's.
TEST(UnitFile, RepeatedKeys) {
    const auto s = settings(
        "[Unit]\nWorkingDirectory=/unit\n"
        "[Service]\nWorkingDirectory=/first/app\nExecStart=/a\nExecStart=/b x\n"
        "WorkingDirectory = -/second/app\nExecStart=\nExecStart=/c\n"
        "[Install]\nExecStart=/install\n");
    EXPECT_EQ(working_dir(s), fs::path("/second/app"));
    EXPECT_EQ(reading(s, ORVANE).commands, (std::vector<Words>{{"/c", "/c"}}));
    EXPECT_EQ(list(s, "Service", "ExecStart"), (Words{"/c"}));
    EXPECT_EQ(list(s, "Service", "User"), Words{});
}

TEST(UnitFile, LinesAsSystemdReadsThem) {
    struct Case {
        const char* text;
        std::optional<fs::path> dir;
    } cases[] = {
        {"[Service]\nWorkingDirectory=/opt/o\n", "/opt/o"},
        {"[Service]\r\nWorkingDirectory=/opt/o\r\n", "/opt/o"},                         // CRLF
        {"[Service]\n# WorkingDirectory=/no\n; WorkingDirectory=/no\n", std::nullopt},  // comments
        {"[Service]\nWorkingDirectory=/opt/\\\n  o\n", "/opt/   o"},  // continued: the next line whole
        {"[Service]\nWorkingDirectory=/opt/100%%\n", "/opt/100%"},    // "%%"
        {"[Service]\nWorkingDirectory=relative\n", std::nullopt},
        {"[Service]\nWorkingDirectory=\"/opt/o\"\n", std::nullopt},  // systemd takes no quotes here
        {"WorkingDirectory=/no/section\n", std::nullopt},
        {"[Service]\nWorkingDirectory=/opt/a/../b/\n", std::nullopt},  // refused: systemd takes no ".."
        {"[Service]\nWorkingDirectory=/opt/./a//b/\n", "/opt/a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(working_dir(settings(c.text)), c.dir) << c.text;
}

// ExecStart as systemd 252 reads it, each case's answer taken from systemctl show and systemd-analyze
// verify in a booted Debian 12 root: the program, then argument 0 on; refused where systemd fails the
// unit; none where it leaves the line out.
TEST(UnitFile, CommandsAsSystemdReadsThem) {
    const std::string core = "/opt/orvane/app/orvane-core";
    struct Case {
        std::string value;
        std::vector<Words> commands;
        bool refused = false, unknown = false;
    } cases[] = {
        {"/a b", {{"/a", "/a", "b"}}},
        {"-\"/my dir/x\" 'a b' c", {{"/my dir/x", "/my dir/x", "a b", "c"}}},
        {"/a\\sb 100%%", {{"/a b", "/a b", "100%"}}},
        {"/a\xc2\xa0/b", {{"/a\xc2\xa0/b", "/a\xc2\xa0/b"}}},  // only blanks and tabs part words
        {"/opt/orv\\141ne/app/orvane-core sup\\145rvise", {{core, core, "supervise"}}},  // octal
        {"/opt/orv\\u0061ne/app/orvane-core sup\\u0065rvise", {{core, core, "supervise"}}},
        {"/opt/orv\\U00000061ne/app/orvane-core", {{core, core}}},
        {"/opt/orvane/app/orvane-core \\u00e9", {{core, core, "\xc3\xa9"}}},
        {"/opt/\"orvane\"/app/orvane-core super\"vi\"se", {{core, core, "supervise"}}},  // quotes inside a word
        {"/opt/or'van'e/app/orvane-core \"a b\"c 'it''s'", {{core, core, "a bc", "its"}}},
        {"-\"/opt/orvane/app/orvane-core\" x", {{core, core, "x"}}},
        {"\"-/opt/orvane/app/orvane-core\" x", {{core, core, "x"}}},  // a prefix inside the quotes
        {"@/opt/orvane/app/orvane-core argzero x", {{core, "argzero", "x"}}},
        {"-!!/opt//orvane/./app/orvane-core", {{core, "/opt//orvane/./app/orvane-core"}}},
        {"+!/opt/orvane/app/orvane-core", {{"!/opt/orvane/app/orvane-core", "!/opt/orvane/app/orvane-core"}}, true},
        {"/opt/orvane/app/orvane-core \"q\\\"q\" 'a\\'b'", {{core, core, "q\"q", "a'b"}}},
        // Escapes systemd does not know stay as written.
        {"/opt/orvane/app/orvane-core \\q \\x00 \\777 \\U0000d800",
         {{core, core, "\\q", "\\x00", "\\777", "\\U0000d800"}}},
        {"/opt/orvane/app/orvane-core ; /bin/true", {{core, core}, {"/bin/true", "/bin/true"}}},
        {"/opt/orvane/app/orvane-core \\; x", {{core, core, ";", "x"}}},
        {"true", {{"true", "true"}}},  // a name looked up on the search path
        // Refused: a quote left open, a program with a backslash or a control character, a specifier
        // systemd does not know, a relative path, a folder. The words are kept as read.
        {"/opt/orvane/app/orvane-core \"unbalanced", {{core, core}}, true},
        {"/opt/orvane/app/orv\\qane-core",
         {{"/opt/orvane/app/orv\\qane-core", "/opt/orvane/app/orv\\qane-core"}},
         true},
        {"/opt/orvane/app/orvane-core\\a", {{core + "\a", core + "\a"}}, true},
        {"/opt/orvane/app/orvane-core -%Z", {{core, core, "-%Z"}}, true},
        {"bin/true", {{"bin/true", "bin/true"}}, true},
        {"/opt/orvane/app/", {{"/opt/orvane/app", "/opt/orvane/app/"}}, true},
        {"@/opt/orvane/app/orvane-core", {}, true},
        // With "-" the line is left out instead.
        {"-/opt/%Z/orvane-core", {}},
        {"-/opt/orvane/app/orvane-core -%Z", {}},
        {"/opt/orvane/app/orvane-core x ; -/opt/%Z/y", {{core, core, "x"}}},
        // Specifiers are resolved once the escapes are undone.
        {"/opt/%p/app/orvane-core \\x25n", {{core, core, "orvane.service"}}},
        // A first word systemd cannot read drops the line.
        {"\"/opt/orvane/app/orvane-core", {}},
        // Only a running systemd knows the host's name: the word stays as written.
        {"/opt/%H/app/orvane-core %p", {{"/opt/%H/app/orvane-core", "/opt/%H/app/orvane-core", "orvane"}}, false, true},
    };
    for (const auto& c : cases) {
        const Reading r = reading(settings("[Service]\nExecStart=" + c.value + "\n"), ORVANE);
        EXPECT_EQ(r.commands, c.commands) << c.value;
        EXPECT_EQ(r.programs.size(), r.commands.size()) << c.value;
        EXPECT_EQ(r.refused.has_value(), c.refused) << c.value;
        EXPECT_EQ(r.unknown.has_value(), c.unknown) << c.value;
    }
}

// What systemd 252 makes of a unit (checked with systemctl show in a booted Debian 12 root): specifiers,
// continuation lines, settings it refuses and the home folder.
TEST(UnitFile, ReadingAsSystemdTakesIt) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<fs::path> dir;
        std::vector<fs::path> programs = {};
        bool refused = false, unknown = false;
    } cases[] = {
        {"the unit's prefix",
         "WorkingDirectory=/opt/%p/app\nExecStart=/opt/%p/app/orvane-core supervise",
         "/opt/orvane/app",
         {"/opt/orvane/app/orvane-core"}},
        {"the unit's names", "WorkingDirectory=/opt/%n/%N/%i/%j/%f/%%/app",
         "/opt/orvane.service/orvane/orvane/orvane/%/app"},
        {"the manager's folders and account", "WorkingDirectory=/opt/%y/%Y/%u/%U/%h/%g/%G/%t/%S/%C/%L/%E/%T/%V/%d",
         "/opt/etc/systemd/system/orvane.service/etc/systemd/system/root/0/root/root/0/run/var/lib/var/cache/var/log/"
         "etc/tmp/var/tmp/run/credentials/orvane.service"},
        {"the host name, known to systemd alone", "WorkingDirectory=/opt/%H/app", std::nullopt, {}, false, true},
        {"a specifier systemd does not know",
         "WorkingDirectory=/opt/a/app\nWorkingDirectory=/opt/%Z/app",
         "/opt/a/app",
         {},
         true},
        {"one it does not know, with \"-\"", "WorkingDirectory=/opt/a/app\nWorkingDirectory=-/opt/%Z/app",
         "/opt/a/app"},
        {"\"..\" refused", "WorkingDirectory=/opt/a/app\nWorkingDirectory=/srv/x/../b/app", "/opt/a/app", {}, true},
        {"\"..\" skipped with \"-\"", "WorkingDirectory=/opt/a/app\nWorkingDirectory=-/srv/x/../b/app", "/opt/a/app"},
        {"a relative folder refused",
         "WorkingDirectory=/opt/a/app\nWorkingDirectory=relative/app",
         "/opt/a/app",
         {},
         true},
        {"quotes refused", "WorkingDirectory=\"/opt/q/app\"", std::nullopt, {}, true},
        {"the home folder", "WorkingDirectory=/opt/a/app\nWorkingDirectory=~", std::nullopt},
        {"an empty one clears", "WorkingDirectory=/opt/a/app\nWorkingDirectory=", std::nullopt},
        {"a folder that may be missing", "WorkingDirectory=-/opt/missing/app", "/opt/missing/app"},
        {"two backslashes end the line", "WorkingDirectory=/opt/two\\\\\n/app", "/opt/two\\\\"},
        {"one continues it", "WorkingDirectory=/opt/one\\\n/app", "/opt/one /app"},
        {"three continue it", "WorkingDirectory=/opt/three\\\\\\\n/app", "/opt/three\\\\ /app"},
        {"a comment between continued lines, the next line whole", "WorkingDirectory=/opt/c \\\n# a comment\n  /app",
         "/opt/c    /app"},
        {"a blank after the backslash", "WorkingDirectory=/opt/bs\\ \n/app", "/opt/bs\\"},
        {"no escapes in a folder", "WorkingDirectory=/opt/e\\x41", "/opt/e\\x41"},
        {"a quoted program",
         "ExecStart=\"/opt/My Orvane/app/orvane-core\" supervise",
         std::nullopt,
         {"/opt/My Orvane/app/orvane-core"}},
        {"a program systemd does not know, with \"-\": the line left out",
         "ExecStart=/opt/a/app/orvane-core\nExecStart=-/opt/%Z/orvane-core",
         std::nullopt,
         {"/opt/a/app/orvane-core"}},
        {"an argument systemd does not know",
         "ExecStart=/opt/a/app/orvane-core %Z",
         std::nullopt,
         {"/opt/a/app/orvane-core"},
         true},
        {"an empty ExecStart clears", "ExecStart=/opt/a/x\nExecStart=\nExecStart=/opt/b/x", std::nullopt, {"/opt/b/x"}},
    };
    for (const auto& c : cases) {
        const Reading r = reading(settings("[Service]\n" + c.text + "\n"), ORVANE);
        EXPECT_EQ(r.working_dir, c.dir) << c.name;
        EXPECT_EQ(r.programs, c.programs) << c.name;
        EXPECT_EQ(r.refused.has_value(), c.refused) << c.name;
        EXPECT_EQ(r.unknown.has_value(), c.unknown) << c.name;
    }
}

// Drop-ins in systemd's order (DropInPaths in a booted Debian 12 root): by file name over every unit
// folder, the first folder's file of a name winning; the unit's own before "service.d" ones whatever the
// folder; only ".conf" names that are not hidden; a folder or a link to nothing listed but adding nothing.
TEST(UnitFile, DropInsInSystemdsOrder) {
    TempDir tmp;
    const fs::path etc = tmp / "etc", run = tmp / "run", usr = tmp / "usr";
    put(etc / "orvane.service", "[Service]\nWorkingDirectory=/opt/base/app\n");
    put(usr / "orvane.service", "[Service]\nWorkingDirectory=/opt/usr/app\n");
    put(etc / "orvane.service.d" / "10-a.conf", "[Service]\nWorkingDirectory=/opt/etc10/app\n");
    put(usr / "orvane.service.d" / "10-a.conf", "[Service]\nWorkingDirectory=/opt/usr10/app\n");
    put(usr / "orvane.service.d" / "20-b.conf", "[Service]\nWorkingDirectory=/opt/usr20/app\n");
    put(run / "orvane.service.d" / "15-c.conf", "[Service]\nWorkingDirectory=/opt/run15/app\n");
    put(etc / "service.d" / "05-s.conf", "[Service]\nWorkingDirectory=/opt/svc05/app\n");
    put(etc / "orvane.service.d" / "99-z.txt", "[Service]\nWorkingDirectory=/opt/txt/app\n");
    put(etc / "orvane.service.d" / ".99-hidden.conf", "[Service]\nWorkingDirectory=/opt/hidden/app\n");
    put(usr / "orvane.service.d" / "30-x.conf", "[Service]\nWorkingDirectory=/opt/usr30/app\n");
    put(etc / "service.d" / "30-x.conf", "[Service]\nWorkingDirectory=/opt/svc30/app\n");
    put(etc / "orvane.service.d" / "40 my local.conf", "[Service]\nWorkingDirectory=/opt/spaced/app\n");
    fs::create_directories(etc / "orvane.service.d" / "50-folder.conf");
    fs::create_symlink(tmp / "nowhere.conf", etc / "orvane.service.d" / "60-nowhere.conf");
    const Files f = find({etc, run, usr}, "orvane.service");
    EXPECT_EQ(f.fragment, etc / "orvane.service");
    EXPECT_EQ(f.id, "orvane.service");
    const fs::path own = etc / "orvane.service.d";
    EXPECT_EQ(f.dropins, (std::vector<fs::path>{
                             etc / "service.d" / "05-s.conf", own / "10-a.conf", run / "orvane.service.d" / "15-c.conf",
                             usr / "orvane.service.d" / "20-b.conf", usr / "orvane.service.d" / "30-x.conf",
                             own / "40 my local.conf", own / "50-folder.conf", own / "60-nowhere.conf"}));
    const auto s = read_all(f);
    ASSERT_TRUE(s);
    EXPECT_EQ(working_dir(*s), fs::path("/opt/spaced/app"));
    // A drop-in masked with a link to the null device adds nothing.
    fs::remove(own / "40 my local.conf");
    fs::create_symlink("/dev/null", own / "40 my local.conf");
    EXPECT_EQ(working_dir(*read_all(find({etc, run, usr}, "orvane.service"))), fs::path("/opt/usr30/app"));
    // A drop-in that cannot be read is not passed over.
    put(own / "70-big.conf", std::string(file_read::RECORD_LIMIT + 1, '#'));
    EXPECT_EQ(read_all(find({etc, run, usr}, "orvane.service")), std::nullopt);
}

// An alias's drop-ins count, either way round: a unit file that is a link to another unit file in the
// unit folders takes that one's name and drop-ins (and those of its dash prefixes), and a link in the unit
// folders to the unit adds its own. A unit linked in from elsewhere keeps its name.
TEST(UnitFile, AnAliassDropIns) {
    TempDir tmp;
    const fs::path etc = tmp / "etc", usr = tmp / "usr";
    put(etc / "orvane-main.service", "[Service]\nWorkingDirectory=/opt/main/app\n");
    fs::create_symlink("orvane-main.service", etc / "orvane.service");
    put(etc / "orvane.service.d" / "20-a.conf", "[Service]\nWorkingDirectory=/opt/a/app\n");
    put(usr / "orvane-main.service.d" / "30-b.conf", "[Service]\nWorkingDirectory=/opt/b/app\n");
    put(etc / "orvane-.service.d" / "40-c.conf", "[Unit]\nDescription=c\n");
    Files f = find({etc, usr}, "orvane.service");
    EXPECT_EQ(f.id, "orvane-main.service");
    EXPECT_EQ(f.dropins, (std::vector<fs::path>{etc / "orvane.service.d" / "20-a.conf",
                                                usr / "orvane-main.service.d" / "30-b.conf",
                                                etc / "orvane-.service.d" / "40-c.conf"}));
    EXPECT_EQ(working_dir(*read_all(f)), fs::path("/opt/b/app"));

    TempDir other;
    const fs::path sys = other / "etc";
    put(sys / "orvane.service", "[Service]\nWorkingDirectory=/opt/own/app\n");
    fs::create_directories(sys);
    fs::create_symlink("orvane.service", sys / "ov.service");
    put(sys / "ov.service.d" / "10-ov.conf", "[Service]\nWorkingDirectory=/opt/ov/app\n");
    f = find({sys}, "orvane.service");
    EXPECT_EQ(f.id, "orvane.service");
    EXPECT_EQ(f.dropins, (std::vector<fs::path>{sys / "ov.service.d" / "10-ov.conf"}));

    put(other / "root" / "orvane.service", "[Service]\n");
    fs::remove(sys / "orvane.service");
    fs::create_symlink(other / "root" / "orvane.service", sys / "orvane.service");  // systemctl link
    f = find({sys}, "orvane.service");
    EXPECT_EQ(f.id, "orvane.service");
}

// The unit the installer writes is read back as the folder it runs from, whatever its name holds.
TEST(UnitFile, TheInstallersUnitNamesItsFolder) {
    TempDir tmp;
    for (const char* folder : {"/opt/orvane", "/srv/my apps/or vane", "/opt/100% $HOME"}) {
        const fs::path unit = tmp / "orvane.service";
        put(unit, unit_text(fs::path(folder) / "app", "/var/lib/o d"));
        const auto u = service_unit(ServiceUnitDeps{{tmp.path()}, "orvane.service", false, nullptr});
        EXPECT_EQ(u.folder, fs::path(folder)) << folder;
        const auto s = read(unit);
        ASSERT_TRUE(s);
        const std::string core = std::string(folder) + "/app/orvane-core";
        EXPECT_EQ(reading(*s, ORVANE).commands, (std::vector<Words>{{core, core, "supervise"}}));
    }
    EXPECT_EQ(read(tmp / "missing.service"), std::nullopt);
}

}  // namespace
}  // namespace orvane::install::routine::testing
