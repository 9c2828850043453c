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
        {"[Service]\nWorkingDirectory=/opt/\\\n  o\n", "/opt/ o"},                      // continued
        {"[Service]\nWorkingDirectory=/opt/100%%\n", "/opt/100%"},                      // "%%"
        {"[Service]\nWorkingDirectory=relative\n", std::nullopt},
        {"[Service]\nWorkingDirectory=\"/opt/o\"\n", std::nullopt},  // systemd takes no quotes here
        {"WorkingDirectory=/no/section\n", std::nullopt},
        {"[Service]\nWorkingDirectory=/opt/a/../b/\n", "/opt/b/"},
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
