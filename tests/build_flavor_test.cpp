/*
 * Checks how a run is classified as compiled, source or product build, and which data root and
 * command name follow from that. Cases fill a FlavorDeps by hand, setting the two switches and,
 * where a path matters, the hook for the program file or the package folder, and pass it to the
 * functions under test. Calls without that argument use the real defaults, so their results are
 * compared with the running test program.
 */
#include "orvane/build_flavor.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace bf = orvane::build_flavor;
namespace fs = std::filesystem;

namespace {

using orvane::testing::TempDir;

// The path hooks keep their default values here; a test that checks a folder has to assign
// program_file or source_package_dir afterwards.
bf::FlavorDeps deps(bool compiled, bool product) {
    bf::FlavorDeps d;
    d.compiled = compiled;
    d.product = product;
    return d;
}

TEST(BuildFlavor, Constants) {
    EXPECT_FALSE(bf::VERSION.empty());
    EXPECT_FALSE(bf::CHANNEL.empty());
    EXPECT_EQ(bf::RELEASE_DATE, "");
    EXPECT_EQ(bf::DATA_DIR_NAME, "orvane_data");
}

TEST(BuildFlavor, ProductBuildNeedsBothSwitchAndCompiledRun) {
    struct Case {
        bool compiled, product, product_build;
        const char* cli;
    } cases[] = {
        {true, false, false, "python3 -m orvane"},
        {false, true, false, "python3 -m orvane"},
        {true, true, true, "orvane"},
        {false, false, false, "python3 -m orvane"},
    };
    // Either switch alone still gives the python3 command name; the third row, with both set, is
    // the one product build.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "compiled " << c.compiled << ", product " << c.product
                                          << ", product build " << c.product_build);
        auto d = deps(c.compiled, c.product);
        EXPECT_EQ(bf::is_compiled(d), c.compiled);
        EXPECT_EQ(bf::is_product_build(d), c.product_build) << c.compiled << c.product;
        EXPECT_EQ(bf::cli_name(d), c.cli);
    }
}

TEST(BuildFlavor, RealRunIsCompiledAndFollowsTheBuildSwitch) {
    EXPECT_TRUE(bf::is_compiled());
    EXPECT_EQ(bf::is_product_build(), bf::PRODUCT);
    // The running test program: its data root is "orvane_data" beside it.
    fs::path exe = bf::executable_path();
    ASSERT_FALSE(exe.empty());
    // The expected side is made canonical too, because data_root resolves links on the way to the
    // program folder.
    EXPECT_EQ(bf::data_root(), fs::canonical(exe).parent_path() / "orvane_data");
}

TEST(BuildFlavor, CompiledRunDataRootBesideProgramEvenWithoutProductSwitch) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "bin");
    auto d = deps(true, false);
    d.program_file = [&] { return tmp.path() / "bin" / "orvane-installer"; };
    EXPECT_EQ(bf::data_root(d), tmp.path() / "bin" / "orvane_data");
    // Missing folders are fine: nothing is required to exist.
    d.program_file = [&] { return tmp.path() / "gone" / "deeper" / "prog"; };
    EXPECT_EQ(bf::data_root(d), tmp.path() / "gone" / "deeper" / "orvane_data");
}

TEST(BuildFlavor, ProgramFolderReachedThroughLinkResolvesToTarget) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "real" / "app");
    fs::create_directory_symlink(tmp.path() / "real" / "app", tmp.path() / "link");
    auto d = deps(true, true);
    d.program_file = [&] { return tmp.path() / "link" / "orvane-core"; };
    EXPECT_EQ(bf::data_root(d), tmp.path() / "real" / "app" / "orvane_data");
    // An "orvane" link inside the program folder moves the package folder, and the data root with it.
    fs::create_directories(tmp.path() / "elsewhere" / "pkg");
    fs::create_directory_symlink(tmp.path() / "elsewhere" / "pkg", tmp.path() / "real" / "app" / "orvane");
    // The data root sits beside the package folder: the orvane link resolves to elsewhere/pkg,
    // whose parent is elsewhere.
    EXPECT_EQ(bf::data_root(d), tmp.path() / "elsewhere" / "orvane_data");
}

TEST(BuildFlavor, SourceRunDataRootIsThePackageFolder) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "src" / "orvane");
    // The product switch is on but has no say in a source run, which returns the package folder
    // itself without an orvane_data level.
    auto d = deps(false, true);
    d.source_package_dir = [&] { return tmp.path() / "src" / "orvane"; };
    EXPECT_EQ(bf::data_root(d), tmp.path() / "src" / "orvane");
    bf::FlavorDeps plain;
    plain.compiled = false;
    EXPECT_EQ(bf::data_root(plain), fs::canonical(fs::path(ORVANE_SOURCE_ROOT) / "src" / "orvane"));
}

}  // namespace
