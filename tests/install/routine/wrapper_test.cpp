// The command wrapper, run by sh over awkward paths.
#include "orvane/install/routine/wrapper.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "orvane/text/text.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine {
namespace {
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;
namespace fs = std::filesystem;

TEST(WrapperScript, RunsTheRightProgramWithAwkwardPaths) {
    TempDir tmp;
    fs::path dir = tmp / "it's $a \"b\" %c\\d";
    fs::create_directories(dir);
    write_file(dir / "core", "#!/bin/sh\necho core \"$@\"\n");
    write_file(dir / "inst", "#!/bin/sh\necho inst \"$@\"\n");
    ::chmod((dir / "core").c_str(), 0755);
    ::chmod((dir / "inst").c_str(), 0755);
    write_file(tmp / "with", wrapper_script(dir / "core", dir / "inst"));
    write_file(tmp / "without", wrapper_script(dir / "core", std::nullopt));
    auto run = [&](const char* script, const char* args) {
        std::string cmd = "sh '" + (tmp / script).string() + "' " + args + " >'" + (tmp / "out").string() + "' 2>&1";
        int rc = std::system(cmd.c_str());
        return std::make_pair(WEXITSTATUS(rc), read_file(tmp / "out"));
    };
    EXPECT_EQ(run("with", "uninstall --headless"),
              std::make_pair(0, std::string("inst --action uninstall --headless\n")));
    EXPECT_EQ(run("with", "tray x"), std::make_pair(0, std::string("core tray x\n")));
    // The wrapper of an install names its program folder; a folder given after the word still wins.
    write_file(tmp / "with_dir", wrapper_script(dir / "core", dir / "inst", dir));
    EXPECT_EQ(run("with_dir", "uninstall --headless"),
              std::make_pair(0, "inst --action uninstall --install-dir " + dir.string() + " --headless\n"));
    EXPECT_EQ(run("with_dir", "tray x"), std::make_pair(0, std::string("core tray x\n")));
    EXPECT_THROW(wrapper_script("/a", fs::path("/b"), fs::path("/c\nd")), ValueError);
    auto [rc, out] = run("without", "uninstall");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, t("installer.routine.uninstaller_not_kept") + "\n");
    // Only line 4 differs.
    auto with = wrapper_script("/a", fs::path("/b")), without = wrapper_script("/a", std::nullopt);
    EXPECT_EQ(with.substr(0, with.find("  exec")), without.substr(0, without.find("  echo")));
    EXPECT_EQ(with.substr(with.find("fi\n")), without.substr(without.find("fi\n")));
}

}  // namespace
}  // namespace orvane::install::routine
