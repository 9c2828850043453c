// The one reader of unit files: what systemd reads from a unit, every check reads.
#include "orvane/install/routine/linux/unit_file.hpp"

#include <gtest/gtest.h>

#include "orvane/install/routine/linux/installed.hpp"
#include "orvane/install/routine/linux/texts.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine::testing {
namespace {

namespace fs = std::filesystem;
using namespace unit_file;
using orvane::testing::put;
using orvane::testing::TempDir;
using Words = std::vector<std::string>;

// Repeated keys as systemd takes them: a single value is the last one, a list grows and an empty
// assignment clears it; another section's key is not this one's.
TEST(UnitFile, RepeatedKeys) {
    const auto s = settings(
        "[Unit]\nWorkingDirectory=/unit\n"
        "[Service]\nWorkingDirectory=/first/app\nExecStart=/a\nExecStart=/b x\n"
        "WorkingDirectory = -/second/app\nExecStart=\nExecStart=/c\n"
        "[Install]\nExecStart=/install\n");
    EXPECT_EQ(working_dir(s), fs::path("/second/app"));
    EXPECT_EQ(exec_start(s), (std::vector<Words>{{"/c"}}));
    EXPECT_EQ(list(s, "Service", "ExecStart"), (Words{"/c"}));
    EXPECT_EQ(last(s, "Unit", "WorkingDirectory"), "/unit");
    EXPECT_EQ(last(s, "Service", "User"), std::nullopt);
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

TEST(UnitFile, CommandWords) {
    struct Case {
        const char* value;
        Words words;
    } cases[] = {
        {"/a b", {"/a", "b"}},
        {"-\"/my dir/x\" 'a b' c", {"/my dir/x", "a b", "c"}},
        {"@+/a\\x20b \"q\\\"q\"", {"/a b", "q\"q"}},
        {"/a\\sb 100%%", {"/a b", "100%"}},
        {"/a\xc2\xa0/b", {"/a\xc2\xa0/b"}},  // only blanks and tabs part words
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(command_words(c.value), c.words) << c.value;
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
        {"a program systemd does not know",
         "ExecStart=-/opt/%Z/orvane-core",
         std::nullopt,
         {"/opt/%Z/orvane-core"},
         true},
        {"an argument systemd does not know",
         "ExecStart=/opt/a/app/orvane-core %Z",
         std::nullopt,
         {"/opt/a/app/orvane-core"},
         true},
        {"an empty ExecStart clears", "ExecStart=/opt/a/x\nExecStart=\nExecStart=/opt/b/x", std::nullopt, {"/opt/b/x"}},
    };
    const Identity unit{"orvane.service", "/etc/systemd/system/orvane.service"};
    for (const auto& c : cases) {
        const Reading r = reading(settings("[Service]\n" + c.text + "\n"), unit);
        EXPECT_EQ(r.working_dir, c.dir) << c.name;
        EXPECT_EQ(r.programs, c.programs) << c.name;
        EXPECT_EQ(r.refused.has_value(), c.refused) << c.name;
        EXPECT_EQ(r.unknown.has_value(), c.unknown) << c.name;
    }
}

// Drop-ins in systemd's order: by file name over every unit folder, the first folder's file of a name
// winning; "service.d" ones too; only ".conf" files.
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
    const Files f = find({etc, run, usr}, "orvane.service");
    EXPECT_EQ(f.fragment, etc / "orvane.service");
    EXPECT_EQ(f.dropins,
              (std::vector<fs::path>{etc / "service.d" / "05-s.conf", etc / "orvane.service.d" / "10-a.conf",
                                     run / "orvane.service.d" / "15-c.conf", usr / "orvane.service.d" / "20-b.conf"}));
    const auto s = read_all(f);
    ASSERT_TRUE(s);
    EXPECT_EQ(working_dir(*s), fs::path("/opt/usr20/app"));
    // A drop-in masked with a link to the null device adds nothing.
    fs::create_symlink("/dev/null", etc / "orvane.service.d" / "20-b.conf");
    EXPECT_EQ(working_dir(*read_all(find({etc, run, usr}, "orvane.service"))), fs::path("/opt/run15/app"));
}

// The unit the installer writes is read back as the folder it runs from, whatever its name holds.
TEST(UnitFile, TheInstallersUnitNamesItsFolder) {
    TempDir tmp;
    for (const char* folder : {"/opt/orvane", "/srv/my apps/or vane", "/opt/100% $HOME"}) {
        const fs::path unit = tmp / "orvane.service";
        put(unit, unit_text(fs::path(folder) / "app", "/var/lib/o d"));
        EXPECT_EQ(unit_program_dir(unit), fs::path(folder)) << folder;
        const auto s = read(unit);
        ASSERT_TRUE(s);
        EXPECT_EQ(exec_start(*s), (std::vector<Words>{{std::string(folder) + "/app/orvane-core", "supervise"}}));
    }
    EXPECT_EQ(read(tmp / "missing.service"), std::nullopt);
}

}  // namespace
}  // namespace orvane::install::routine::testing
