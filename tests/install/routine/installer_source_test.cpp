// Where the kept installer copy is read from: the file that was checked, never what stands at its path
// later.
#include "orvane/install/routine/installer_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "orvane/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine {
namespace {

namespace fs = std::filesystem;
using orvane::testing::put;
using orvane::testing::read_file;
using orvane::testing::TempDir;

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

InstallerSourceDeps no_single_file() {
    InstallerSourceDeps d;
    d.single_file = [] { return std::optional<fs::path>(); };
    return d;
}

std::string refusal(const fs::path& src, const InstallerSourceDeps& deps) {
    try {
        (void)open_installer_source(src, deps);
    } catch (const InstallError& e) {
        return e.what();
    }
    return "(opened)";
}

TEST(InstallerSource, TheRunningProgramIsReadThroughItsPath) {
    // This test program is the running program.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    posix::UniqueFd fd = open_installer_source(self, no_single_file());
    ASSERT_TRUE(fd);
    struct stat a {
    }, b{};
    ASSERT_EQ(::fstat(fd.get(), &a), 0);
    ASSERT_EQ(::stat("/proc/self/exe", &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

TEST(InstallerSource, WhatStandsAtThePathInsteadOfTheRunningProgramIsRefused) {
    TempDir tmp;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path at = tmp / "orvane-installer";
    const fs::path secret = tmp / "shadow";
    put(secret, "root only", 0600);
    struct Row {
        const char* name;
        std::function<void()> plant;
    } rows[] = {
        {"a link to another file", [&] { fs::create_symlink(secret, at); }},
        // Even a link to the running program: the name must not lead elsewhere.
        {"a link to the running program", [&] { fs::create_symlink(self, at); }},
        {"a script of someone else's", [&] { put(at, "#!/bin/sh\nid > /tmp/owned\n", 0755); }},
        {"a folder", [&] { fs::create_directory(at); }},
        {"a named pipe nobody writes to", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"nothing", [] {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all(at);
        r.plant();
        const std::string why = refusal(at, no_single_file());
        EXPECT_EQ(why.rfind("the installer " + at.string() + " is no longer the program that runs", 0) == 0 ||
                      why.rfind("cannot open the installer " + at.string() + ": ", 0) == 0,
                  true)
            << why;
    }
}

TEST(InstallerSource, TheSingleFileIsReadFromTheDescriptorItStartedFrom) {
    TempDir tmp;
    const fs::path single = tmp / "orvane-installer";
    const fs::path aside = tmp / "aside";
    put(single, "the single file", 0755);
    const int held = ::open(single.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The owner of the folder moves it aside and puts a script in its place.
    fs::rename(single, aside);
    put(single, "#!/bin/sh\nid\n", 0755);
    InstallerSourceDeps deps;
    deps.single_file = [&] { return std::optional<fs::path>(single); };
    deps.reopen_single_file = [&] {
        return posix::UniqueFd(::open(("/proc/self/fd/" + std::to_string(held)).c_str(), O_RDONLY | O_CLOEXEC));
    };
    deps.running = [](struct stat&) { return false; };  // the path rule is never asked
    posix::UniqueFd fd = open_installer_source(single, deps);
    EXPECT_EQ(read_all(fd.get()), "the single file");
    // Another path is judged by the path rule.
    EXPECT_NE(refusal(aside, deps), "(opened)");
    ::close(held);
}

}  // namespace
}  // namespace orvane::install::routine
