/*
 * Checks how running_program finds the path of the current executable on each system.
 * RunningProgramCalls holds the system calls as replaceable functions, so the tests can feed in
 * answers for any Os on one machine; the remaining tests use the real calls. Linux takes the /proc
 * link, macOS the loader's path passed through realpath, and Windows the module file name. A
 * missing or empty answer gives nullopt, not an empty path.
 */
#include "orvane/platform/running_program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using Answer = std::optional<std::string>;

TEST(RunningProgram, WhatEachSystemAnswers) {
    struct Row {
        const char* label;
        Os os;
        Answer ns_answer;  // what _NSGetExecutablePath gives
        Answer real;       // what realpath makes of it
        Answer proc_link;  // the target of /proc/self/exe
        std::optional<fs::path> expected;
    };
    // Sources that must not be used still carry paths, such as "/not/asked", so an answer taken
    // from the wrong one shows up as a wrong result.
    const Row rows[] = {
        {"Linux: the kernel's link", Os::linux_os, std::nullopt, std::nullopt, "/opt/orvane/orvane-installer",
         fs::path("/opt/orvane/orvane-installer")},
        {"Linux: no /proc", Os::linux_os, "/ignored", "/ignored", std::nullopt, std::nullopt},
        {"Linux: an empty link", Os::linux_os, std::nullopt, std::nullopt, "", std::nullopt},
        {"macOS: the loader's answer, resolved", Os::macos_os,
         "/Volumes/Orvane/Orvane Installer.app/Contents/MacOS/../MacOS/orvane-installer",
         "/Volumes/Orvane/Orvane Installer.app/Contents/MacOS/orvane-installer", "/not/asked",
         fs::path("/Volumes/Orvane/Orvane Installer.app/Contents/MacOS/orvane-installer")},
        {"macOS: the loader fails", Os::macos_os, std::nullopt, "/never", "/not/asked", std::nullopt},
        {"macOS: the answer no longer resolves", Os::macos_os, "/Volumes/Gone/orvane-installer", std::nullopt,
         "/not/asked", std::nullopt},
        {"Windows: no answer here", Os::windows_os, "/x", "/x", "/x", std::nullopt},
    };
    for (const auto& row : rows) {
        // Empty again for each row and set only when real_path is called, so it tells both whether
        // the call was made and with what.
        std::optional<std::string> resolved_from;
        RunningProgramCalls calls;
        calls.ns_get_executable_path = [&] { return row.ns_answer; };
        calls.real_path = [&](const std::string& p) {
            resolved_from = p;
            return row.real;
        };
        calls.proc_self_exe = [&] { return row.proc_link; };
        EXPECT_EQ(running_program(row.os, calls), row.expected) << row.label;
        // realpath is asked about the loader's own answer, and only on macOS.
        if (row.os == Os::macos_os && row.ns_answer)
            EXPECT_EQ(resolved_from, row.ns_answer) << row.label;
        else
            EXPECT_EQ(resolved_from, std::nullopt) << row.label;
    }
}

TEST(RunningProgram, TheRealAnswerIsThisTestProgram) {
    auto program = running_program();
    ASSERT_TRUE(program);
    // The name the build gives this program; renaming it there breaks this check.
    EXPECT_EQ(program->filename(), "platform_running_program_test");
    EXPECT_EQ(*program, fs::canonical(*program));
    // Off macOS the loader call does not exist, so the macOS form has no answer here.
    EXPECT_EQ(running_program(Os::macos_os), std::nullopt);
}

// The real realpath behind the macOS form: links and ".." parts go.
TEST(RunningProgram, MacosFormResolvesLinksWithTheRealCall) {
    const fs::path self = *running_program();
    // The same file by a longer way: /b/t/prog becomes /b/t/../t/prog, and realpath has to bring
    // it back to self.
    const fs::path twisted = self.parent_path() / ".." / self.parent_path().filename() / self.filename();
    RunningProgramCalls calls;
    // Only this call is replaced; real_path keeps its default.
    calls.ns_get_executable_path = [&] { return std::optional<std::string>(twisted.string()); };
    EXPECT_EQ(running_program(Os::macos_os, calls), self);
}

TEST(RunningProgram, WindowsTakesTheModuleFileName) {
    RunningProgramCalls calls;
    calls.module_file_name = [] { return std::optional<std::string>("C:\\Program Files\\Orvane\\orvane-setup.exe"); };
    EXPECT_EQ(running_program(Os::windows_os, calls), fs::path("C:\\Program Files\\Orvane\\orvane-setup.exe"));
    // An empty optional is a failed call, and the empty string below is a call that answered with
    // nothing. Both must give nullopt.
    calls.module_file_name = [] { return std::optional<std::string>(); };
    EXPECT_EQ(running_program(Os::windows_os, calls), std::nullopt);
    calls.module_file_name = [] { return std::optional<std::string>(""); };
    EXPECT_EQ(running_program(Os::windows_os, calls), std::nullopt);
}

}  // namespace
}  // namespace orvane::platform
