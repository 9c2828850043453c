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

// Only the names of the short list pass, whatever else a step's map holds (a copy of the installer's
// own environment, say).
TEST(ElevatedChildEnvironment, AStepsOwnVariablesPassOnlyByName) {
    Env step = HOSTILE;
    for (const auto& [k, v] : Env{{"BASH_FUNC_ls%%", "() { /home/eve/x; }"},
                                  {"OPENSSL_CONF", "/home/eve/openssl.cnf"},
                                  {"PERL5LIB", "/home/eve/perl"},
                                  {"RUBYOPT", "-r/home/eve/x"},
                                  {"QT_PLUGIN_PATH", "/home/eve/plugins"},
                                  {"http_proxy", "http://eve:3128"},
                                  {"HTTPS_PROXY", "http://eve:3128"},
                                  {"no_proxy", "*"},
                                  {"SSL_CERT_FILE", "/home/eve/ca.pem"},
                                  {"GIT_EXEC_PATH", "/home/eve/git"},
                                  {"DEBIAN_FRONTEND", "noninteractive"},
                                  {"UV_PYTHON_INSTALL_DIR", "/opt/orvane/runtime"},
                                  {"LC_MESSAGES", "C"}})
        step[k] = v;
    const Env got = elevated_child_environment(step, Env{}, [](const std::string&) { return true; });
    EXPECT_EQ(got, (Env{{"DEBIAN_FRONTEND", "noninteractive"},
                        {"LANG", "de_DE.UTF-8"},
                        {"LC_MESSAGES", "C"},
                        {"PATH", "/home/eve/bin:/usr/bin"},
                        {"UV_PYTHON_INSTALL_DIR", "/opt/orvane/runtime"}}))
        << "LC_ALL names a file and stays behind too";
}

// A folder of the step's PATH stays only where root alone can put programs into it.
TEST(ElevatedChildEnvironment, PathFoldersThatAreNotRootsAreDropped) {
    auto trusted = [](const std::string& dir) { return dir == "/usr/bin" || dir == "/sbin"; };
    struct Row {
        const char* name;
        std::string given, want;
    } rows[] = {
        {"user and temporary folders", "/home/eve/bin:/usr/bin:/tmp:/sbin", "/usr/bin:/sbin"},
        {"nothing trusted", "/tmp:/home/eve/bin", std::string(ELEVATED_PATH)},
        {"relative folder", "bin:/usr/bin", "/usr/bin"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(elevated_child_environment(Env{{"PATH", r.given}}, Env{}, trusted).at("PATH"), r.want) << r.name;
}

// The real test of a PATH folder: root's and writable by nobody else, up to "/".
TEST(RootFolder, OwnedByRootAndWritableByNobodyElseAllTheWayUp) {
    orvane::testing::TempDir dir;  // in the world-writable temporary folder
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_TRUE(orvane::platform::root_folder("/"));
    EXPECT_TRUE(orvane::platform::root_folder("/usr/bin"));
    EXPECT_FALSE(orvane::platform::root_folder("/tmp"));
    EXPECT_FALSE(orvane::platform::root_folder(dir.path().string())) << "below /tmp, whoever owns it";
    EXPECT_FALSE(orvane::platform::root_folder("usr/bin"));
    EXPECT_FALSE(orvane::platform::root_folder("/nonexistent-orvane-folder"));
    EXPECT_FALSE(orvane::platform::root_folder("/etc/passwd")) << "not a folder";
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
