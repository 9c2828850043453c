/*
 * Checks how the installer tells a built program from a source run, and how it finds its own
 * program and folder. Most cases pass a SelfLocationDeps whose callables stand in for the built
 * flag, the executable's path and the argument list, so the results do not depend on the test
 * process. The last case passes none and asks about the running test program itself.
 */
#include "orvane/install/installer_main/self_location.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace orvane::install::installer_main {
namespace {

namespace fs = std::filesystem;

class SelfLocation : public orvane::testing::TempDirTest {
protected:
    void SetUp() override {
        // The base class goes first because the lines below create files under root.
        TempDirTest::SetUp();
        fs::create_directories(root / "unpack");
        std::ofstream(root / "unpack" / "orvane-installer") << "";
    }
};

TEST_F(SelfLocation, BuiltProgram) {
    fs::path program = root / "unpack" / "orvane-installer";
    SelfLocationDeps deps{[] { return true; }, [=] { return program; },
                          [=] { return std::vector<std::string>{program.string()}; }};
    EXPECT_TRUE(is_compiled(deps));
    EXPECT_EQ(own_onefile_dir(deps), root / "unpack");
    EXPECT_EQ(installer_program(deps), program);
}

TEST_F(SelfLocation, SourceRun) {
    // This path does not exist, yet the results are empty values and not exceptions, so a source
    // run does not try to resolve it.
    SelfLocationDeps deps{[] { return false; }, [] { return fs::path("/nonexistent/x"); },
                          [] {
                              return std::vector<std::string>{"/usr/bin/python3", "/src/orvane/install/entry"};
                          }};
    EXPECT_FALSE(is_compiled(deps));
    EXPECT_EQ(own_onefile_dir(deps), std::nullopt);
    EXPECT_EQ(installer_program(deps), std::nullopt);
}

TEST_F(SelfLocation, BaseFolderFollowsLinksToTheirFinalTarget) {
    fs::create_directories(root / "bin");
    fs::create_symlink(root / "unpack" / "orvane-installer", root / "bin" / "first");
    fs::create_symlink(root / "bin" / "first", root / "second");
    // The chain is second, bin/first, unpack/orvane-installer. Stopping after one link would give
    // root/bin, so the expected root/unpack proves that every link is followed.
    SelfLocationDeps deps{[] { return true; }, [r = root] { return r / "second"; }, {}};
    EXPECT_EQ(base_folder(deps), root / "unpack");
    EXPECT_EQ(own_onefile_dir(deps), root / "unpack");
}

TEST_F(SelfLocation, FailuresReachTheCaller) {
    SelfLocationDeps missing{[] { return true; }, [r = root] { return r / "gone"; }, {}};
    EXPECT_THROW(own_onefile_dir(missing), fs::filesystem_error);
    SelfLocationDeps none{[] { return true; }, [] { return fs::path(); }, {}};
    EXPECT_THROW(base_folder(none), fs::filesystem_error);
}

TEST_F(SelfLocation, TheRealProgramIsThisTestProgram) {
    EXPECT_TRUE(is_compiled());
    auto program = installer_program();
    ASSERT_TRUE(program);
    EXPECT_EQ(program->filename(), "install_installer_main_self_location_test");
    EXPECT_EQ(own_onefile_dir(), fs::canonical(*program).parent_path());
}

}  // namespace
}  // namespace orvane::install::installer_main
