// The real Windows command execution, run under Wine: CreateProcessW with the built command line, and the
// system tools taken from the system folder only.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "orvane/errors.hpp"
#include "orvane/platform/execute.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/platform/winapi.hpp"

namespace fs = std::filesystem;
using namespace orvane::platform;

namespace {

fs::path here() {
    wchar_t buf[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return fs::path(std::wstring(buf, n)).parent_path();
}

std::string echo_program() {
    const std::u8string s = (here() / "orvane_argv_echo.exe").u8string();
    return std::string(s.begin(), s.end());
}

std::string bracketed(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += "[" + i + "]\n";
    return out;
}

class Execution : public ::testing::Test {
protected:
    void SetUp() override { ::_putenv("ORVANE_TEST_NO_EXEC="); }
    ExecutePtr exec = system_execute();
};

}  // namespace

TEST_F(Execution, TheQuotingTableReachesTheChildAsTheIntendedWords) {
    struct Row {
        const char* name;
        std::vector<std::string> items;
    } rows[] = {
        {"blank", {"NT AUTHORITY\\LocalService"}},
        {"tab", {"a\tb"}},
        {"empty item", {"", "x", ""}},
        {"trailing backslash, quoted", {"C:\\Program Files\\Orvane\\"}},
        {"trailing backslash run, quoted", {"C:\\a b\\\\\\"}},
        {"trailing backslash, bare", {"C:\\Orvane\\"}},
        {"quote after a backslash run", {"a\\\\\"b"}},
        {"quotes in a quoted item", {"say \"hi\" \\\"there\\\""}},
        {"UNC path", {"\\\\server\\share\\x y"}},
        {"script with quotes", {"$r = 'C:\\it''s'; Get-Item \"$r\""}},
    };
    for (const auto& r : rows) {
        std::vector<std::string> argv{echo_program()};
        argv.insert(argv.end(), r.items.begin(), r.items.end());
        const CommandResult res = exec->run(argv);
        EXPECT_EQ(res.code, 0) << r.name;
        EXPECT_EQ(res.out, bracketed(r.items)) << r.name << "\ncommand line: " << windows_command_line(argv);
    }
}

TEST_F(Execution, ExitCodeStreamsEnvironmentAndFolder) {
    EXPECT_EQ(exec->run({echo_program(), "exit", "3010"}).code, 3010);
    const CommandResult streams = exec->run({echo_program(), "streams"});
    EXPECT_EQ(streams.out, "out\n");
    EXPECT_EQ(streams.err, "err\n");

    Env env{{"ORVANE_PROBE", "given"}, {"SystemRoot", "C:\\windows"}};
    EXPECT_EQ(exec->run({echo_program(), "env", "ORVANE_PROBE"}, RunOptions{env, {}, {}}).out, "given");
    EXPECT_EQ(exec->run({echo_program(), "env", "ORVANE_PROBE"}).out, "<unset>");

    const fs::path dir = fs::temp_directory_path();
    RunOptions in_dir;
    in_dir.cwd = dir;
    EXPECT_EQ(exec->run({"orvane_argv_echo.exe", "exit", "0"}, in_dir).code, 127)
        << "a bare name is not looked up in the working folder";
}

TEST_F(Execution, MissingProgramGives127AndATimeOutKillsTheChild) {
    const CommandResult missing = exec->run({"C:\\no\\such\\program.exe"});
    EXPECT_EQ(missing.code, 127);
    EXPECT_TRUE(program_not_found(missing, {"C:\\no\\such\\program.exe"})) << missing.err;
    EXPECT_EQ(exec->run({"orvane-no-such-tool"}).code, 127);
    RunOptions quick;
    quick.timeout = std::chrono::milliseconds(300);
    EXPECT_THROW(exec->run({echo_program(), "sleep", "20000"}, quick), TimeoutExpired);
    EXPECT_THROW(exec->run({}), orvane::ValueError);
}

TEST_F(Execution, SystemToolsComeFromTheSystemFolderNotFromPathOrTheWorkingFolder) {
    // A planted reg.exe (the echo child) in a folder that is both the working folder and first on PATH.
    const fs::path plant = fs::temp_directory_path() / "orvane-plant";
    fs::create_directories(plant);
    fs::copy_file(here() / "orvane_argv_echo.exe", plant / "reg.exe", fs::copy_options::overwrite_existing);
    const std::string sys = system_winapi()->system_folder();
    const std::u8string plant_text = plant.u8string();
    Env env{{"PATH", std::string(plant_text.begin(), plant_text.end()) + ";" + sys}, {"SystemRoot", "C:\\windows"}};
    RunOptions o;
    o.env = env;
    o.cwd = plant;
    const CommandResult r = exec->run({"reg", "query", "HKLM\\Software\\Microsoft"}, o);
    fs::remove_all(plant);
    if (!fs::exists(fs::path(sys) / "reg.exe")) GTEST_SKIP() << "this Wine has no reg.exe";
    EXPECT_EQ(r.out.find("[query]"), std::string::npos) << "the planted reg.exe ran";
    EXPECT_EQ(r.code, 0) << r.out << r.err;
}

TEST_F(Execution, DetachedStartAndWait) {
    const ProcessId pid = exec->start_detached({echo_program(), "exit", "7"});
    EXPECT_EQ(exec->wait_detached(pid, std::chrono::milliseconds(20000)), 7);
    const ProcessId sleeper = exec->start_detached({echo_program(), "sleep", "1500"});
    EXPECT_EQ(exec->wait_detached(sleeper, std::chrono::milliseconds(10)), std::nullopt);
    EXPECT_EQ(exec->wait_detached(sleeper, std::chrono::milliseconds(20000)), 0);
}

TEST_F(Execution, RefusedWhileTestsForbidStarts) {
    ::_putenv("ORVANE_TEST_NO_EXEC=1");
    EXPECT_THROW(exec->run({echo_program()}), std::logic_error);
    ::_putenv("ORVANE_TEST_NO_EXEC=");
}

TEST_F(Execution, OutputIsDecodedFromTheOemCodePageConsoleProgramsWriteIn) {
    // The child writes "José Müller" in the OEM code page, as sc, net and PowerShell do on a pipe.
    const CommandResult r = exec->run({echo_program(), "oem", "Jos\u00e9 M\u00fcller"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Jos\u00e9 M\u00fcller");
    // Otherwise the test could not tell the two pages apart.
    EXPECT_NE(::GetOEMCP(), ::GetACP());
}

TEST_F(Execution, OutputOfAChildThatWritesUtf8IsReadAsUtf8WhenTheCallSaysSo) {
    // A group member named in Cyrillic, as the members script prints it once its console output is UTF-8.
    const std::string member = "MEMBER PC\\\u0418\u0432\u0430\u043d \u6f22\u5b57";
    RunOptions utf8;
    utf8.encoding = OutputEncoding::utf8;
    const CommandResult r = exec->run({echo_program(), "utf8", member}, utf8);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, member);
    // A byte-order mark before it is not part of the output.
    EXPECT_EQ(exec->run({echo_program(), "utf8", "\ufeff" + member}, utf8).out, member);
    // Read in the OEM code page, as the system's tools are, the same bytes give another name.
    const CommandResult oem = exec->run({echo_program(), "utf8", member});
    EXPECT_NE(oem.out, member);
    // And the system's tools keep their page: a name in it still comes through the default reading.
    EXPECT_EQ(exec->run({echo_program(), "oem", "Jos\u00e9"}).out, "Jos\u00e9");
}
