// What reaches a child of an elevated installer: a fixed environment, never the variables with which the
// invoking user could make a root program load or run something of their own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "orvane/platform/execute.hpp"
#include "orvane/process/quiet.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvane::platform::elevated_child_environment;
using orvane::platform::ELEVATED_PATH;
using orvane::platform::Env;

const Env HOSTILE = {
    {"LD_PRELOAD", "/home/eve/evil.so"},
    {"LD_LIBRARY_PATH", "/home/eve/lib"},
    {"PYTHONPATH", "/home/eve/py"},
    {"BASH_ENV", "/home/eve/rc"},
    {"GCONV_PATH", "/home/eve/gconv"},
    {"APT_CONFIG", "/home/eve/apt.conf"},
    {"TMPDIR", "/home/eve/tmp"},
    {"PATH", "/home/eve/bin:/usr/bin"},
    {"HOME", "/home/eve"},
    {"DISPLAY", ":0"},
    {"LANG", "de_DE.UTF-8"},
    {"LC_ALL", "/home/eve/locale"},
};

TEST(ElevatedChildEnvironment, WithoutAStepsOwnOnlyTheFixedVariables) {
    EXPECT_EQ(elevated_child_environment(std::nullopt, HOSTILE),
              (Env{{"HOME", "/root"}, {"LANG", "de_DE.UTF-8"}, {"PATH", std::string(ELEVATED_PATH)}}));
    EXPECT_EQ(elevated_child_environment(std::nullopt, Env{}),
              (Env{{"HOME", "/root"}, {"PATH", std::string(ELEVATED_PATH)}}));
}

TEST(ElevatedChildEnvironment, AStepsOwnVariablesStayButNotTheDangerousOnes) {
    Env step = HOSTILE;
    step["DEBIAN_FRONTEND"] = "noninteractive";
    const Env got = elevated_child_environment(step, Env{});
    for (const char* gone :
         {"LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHONPATH", "BASH_ENV", "GCONV_PATH", "APT_CONFIG", "TMPDIR"})
        EXPECT_FALSE(got.count(gone)) << gone;
    EXPECT_EQ(got.at("DISPLAY"), ":0");
    EXPECT_EQ(got.at("DEBIAN_FRONTEND"), "noninteractive");
}

// A step that names its PATH keeps it (the time-sync steps run with their own trusted folders); the fixed
// PATH stands in only where none is named, and a folder that is not absolute never reaches the child.
TEST(ElevatedChildEnvironment, AStepsOwnPathStays) {
    struct Row {
        const char* name;
        std::optional<std::string> given;
        std::string want;
    };
    const Row rows[] = {
        {"trusted_folders", "/usr/bin:/usr/sbin:/bin:/sbin", "/usr/bin:/usr/sbin:/bin:/sbin"},
        {"none_named", std::nullopt, std::string(ELEVATED_PATH)},
        {"relative_parts_dropped", ".:bin::/usr/bin:", "/usr/bin"},
        {"nothing_absolute", ":bin:.", std::string(ELEVATED_PATH)},
        {"empty", "", std::string(ELEVATED_PATH)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Env step = {{"LANG", "C"}, {"LC_ALL", "C"}};
        if (row.given) step["PATH"] = *row.given;
        Env want = {{"LANG", "C"}, {"LC_ALL", "C"}, {"PATH", row.want}};
        EXPECT_EQ(elevated_child_environment(step, HOSTILE), want);
    }
}

TEST(ProgramSearch, AnEmptyPathElementIsNotTheCurrentFolder) {
    orvane::testing::TempDir dir;
    orvane::testing::write_file(dir / "planted", "#!/bin/sh\necho planted\n");
    ::chmod((dir / "planted").c_str(), 0755);
    orvane::process::StartOptions o;
    o.cwd = dir.path();
    for (const char* path : {":/nonexistent", "/nonexistent:", "/nonexistent::/also-not"}) {
        SCOPED_TRACE(path);
        o.env = std::map<std::string, std::string>{{"PATH", path}};
        try {
            auto done = orvane::process::run_quiet({"planted"}, o);
            ADD_FAILURE() << "ran " << done.out.value_or("");
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        }
    }
}

}  // namespace
