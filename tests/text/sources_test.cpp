// Which catalogue files make up the catalogue: the text folders, precedence, plug-ins, surfaces.
#include "orvane/text/sources.hpp"

#include <gtest/gtest.h>

#include "orvane/text/text.hpp"
#include "text_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::text::catalog_files;
using orvane::text::plugin_catalog_files;
using orvane::text::PluginsSetting;
using orvane::text::surface_of;
using orvane::text::text_dirs;

// Gives these tests their own suite name on top of the shared fixture. The data, module and
// package roots start without a text folder, so each test creates the ones it needs.
class TextSourcesTest : public orvane::testing::TextRoot {};

// A root whose text folder is missing is left out without an error.
TEST_F(TextSourcesTest, NoFoldersGiveNoFiles) {
    EXPECT_TRUE(text_dirs().empty());
    EXPECT_TRUE(catalog_files().empty());
}

// The order is data, module, package, and it decides which file wins when two folders hold the
// same relative path.
TEST_F(TextSourcesTest, FoldersComeInOrderAndOnce) {
    fs::create_directories(data / "text");
    fs::create_directories(package / "text");
    EXPECT_EQ(text_dirs(), (std::vector<fs::path>{data / "text", package / "text"}));

    fs::create_directories(module / "text");
    // Changes to this copy take effect only once it is passed to configure.
    auto s = sources();
    s.package_text_dir = module / "text";  // the same folder twice is listed once
    configure(s);
    EXPECT_EQ(text_dirs(), (std::vector<fs::path>{data / "text", module / "text"}));
}

// The data text folder exists here, so its absence from the result comes from the throwing
// callback alone; the exception does not reach the caller of text_dirs.
TEST_F(TextSourcesTest, AFailingDataRootCostsOnlyItsFolder) {
    fs::create_directories(data / "text");
    fs::create_directories(module / "text");
    auto s = sources();
    s.data_root = []() -> fs::path { throw std::runtime_error("no flavour"); };
    configure(s);
    EXPECT_EQ(text_dirs(), (std::vector<fs::path>{module / "text"}));
}

TEST_F(TextSourcesTest, EarlierFolderHidesTheSameRelativePathAndOrderIsByCodePoint) {
    // The result is sorted by relative path over all folders together, not folder by folder: the
    // data file comes fourth, after three from package. Whole path strings are compared, so
    // a-b/x.en.ini precedes a/x.en.ini because the hyphen sorts before the slash; comparing folder
    // names part by part would swap them. The module's app/app.en.ini is hidden by the one in
    // data. A folder with a leading dot counts like the others.
    auto shadow = write_text(data, "app/app.en.ini", "");
    write_text(module, "app/app.en.ini", "");
    auto b = write_text(module, "installer/a.en.ini", "");
    auto hyphen = write_text(package, "a-b/x.en.ini", "");
    auto plain = write_text(package, "a/x.en.ini", "");
    auto hidden = write_text(package, ".hidden/h.en.ini", "");
    // Not catalogue files of "en": directly in the folder, two levels deep, another language.
    write_text(package, "x.en.ini", "");
    write_text(package, "a/b/x.en.ini", "");
    write_text(package, "a/x.de.ini", "");
    // The language part must match in case too, so EN is not en.
    write_text(package, "a/x.EN.ini", "");
    EXPECT_EQ(catalog_files(), (std::vector<fs::path>{hidden, hyphen, plain, shadow, b}));
    EXPECT_EQ(catalog_files("de"), (std::vector<fs::path>{package / "text" / "a" / "x.de.ini"}));
}

TEST_F(TextSourcesTest, LinkedSurfaceFoldersAreFollowed) {
    auto real = write(root / "elsewhere" / "x.en.ini", "");
    fs::create_directories(module / "text");
    // The file is listed under the path through the link, not the folder it points to, so its
    // surface is still app.
    fs::create_directory_symlink(root / "elsewhere", module / "text" / "app");
    EXPECT_EQ(catalog_files(), (std::vector<fs::path>{module / "text" / "app" / "x.en.ini"}));
    (void)real;
}

// A plug-in's catalogue must be named after its folder, as in weather/text/weather.en.ini. That is
// why other, with different.en.ini, adds nothing, while the dot in my.plugin does no harm. Until a
// setting is made, no plug-in file is listed.
TEST_F(TextSourcesTest, PluginFilesOnlyOnceAPluginFolderIsChosen) {
    auto own = write_text(module, "app/a.en.ini", "");
    auto weather = plugin("weather", "");
    plugin("other", "", "different.en.ini");  // contributes nothing
    auto dotted = plugin("my.plugin", "");
    EXPECT_EQ(catalog_files(), (std::vector<fs::path>{own}));
    EXPECT_TRUE(plugin_catalog_files().empty());

    orvane::text::set_plugins_dir(orvane::text::DEFAULT_PLUGINS);
    // Sorted by plug-in and not by creation: my.plugin was made last but comes first.
    const std::vector<fs::path> expected = {dotted / "text" / "my.plugin.en.ini", weather / "text" / "weather.en.ini"};
    EXPECT_EQ(plugin_catalog_files(), expected);
    // Plug-in files follow those of the text folders.
    auto all = catalog_files();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], own);

    // An explicit folder, given to the call or set on the module.
    fs::path elsewhere = root / "more";
    // This folder was never created, which gives an empty list and no error. The two calls below
    // show that an argument overrides the module setting in both directions: a folder adds files,
    // and monostate turns them off.
    orvane::text::set_plugins_dir(PluginsSetting{elsewhere});
    EXPECT_TRUE(plugin_catalog_files().empty());
    EXPECT_EQ(plugin_catalog_files("en", PluginsSetting{plugins}), expected);
    EXPECT_TRUE(plugin_catalog_files("en", PluginsSetting{std::monostate{}}).empty());

    orvane::text::set_plugins_dir(std::monostate{});
    EXPECT_TRUE(plugin_catalog_files().empty());
}

// Passing DEFAULT_PLUGINS defers to whatever set_plugins_dir last stored, so it gives nothing
// after monostate and the files of elsewhere after that folder was set. It does not force the
// configured plug-in folder.
TEST_F(TextSourcesTest, AnExplicitDefaultArgumentMeansTheModuleSetting) {
    auto weather = plugin("weather", "");
    fs::path elsewhere = root / "more";
    auto sun = write(elsewhere / "sun" / "text" / "sun.en.ini", "");
    write(elsewhere / "sun" / "plugin.toml", "");
    const std::vector<fs::path> configured = {weather / "text" / "weather.en.ini"};
    const std::vector<fs::path> chosen = {sun};
    struct Case {
        PluginsSetting setting;
        std::vector<fs::path> files;
    };
    const Case cases[] = {
        {std::monostate{}, {}},
        {orvane::text::DEFAULT_PLUGINS, configured},
        {PluginsSetting{elsewhere}, chosen},
    };
    for (const auto& c : cases) {
        orvane::text::set_plugins_dir(c.setting);
        EXPECT_EQ(plugin_catalog_files("en", orvane::text::DEFAULT_PLUGINS), c.files) << c.setting.index();
        EXPECT_EQ(plugin_catalog_files(), c.files) << c.setting.index();
    }
}

TEST_F(TextSourcesTest, APluginCatalogueLinkLoopCountsAsAbsent) {
    auto own = write_text(module, "app/a.en.ini", "");
    // The regular file has to go first, because create_symlink fails on an existing path. The link
    // then points to itself and can never be resolved; just this plug-in drops out, and weather is
    // still listed.
    fs::path loop = plugin("loop", "") / "text" / "loop.en.ini";
    fs::remove(loop);
    fs::create_symlink(loop, loop);
    auto weather = plugin("weather", "");
    orvane::text::set_plugins_dir(orvane::text::DEFAULT_PLUGINS);
    EXPECT_EQ(catalog_files(), (std::vector<fs::path>{own, weather / "text" / "weather.en.ini"}));
}

TEST_F(TextSourcesTest, AFailingPluginLookupCostsOnlyThePluginFiles) {
    auto own = write_text(module, "app/a.en.ini", "");
    plugin("weather", "");
    auto s = sources();
    s.installed_plugin_dirs = [](const std::optional<fs::path>&) -> std::vector<fs::path> {
        throw orvane::LoadError("plug-in lookup unavailable");
    };
    configure(s);
    // Choosing a folder matters here: without one, plug-in files are left out anyway and the test
    // would pass without proving anything about the throwing lookup.
    orvane::text::set_plugins_dir(PluginsSetting{plugins});
    EXPECT_EQ(catalog_files(), (std::vector<fs::path>{own}));
}

TEST_F(TextSourcesTest, TheRealPluginLookupIsTheDefault) {
    auto weather = plugin("weather", "");
    // This folder has a correctly named catalogue but no plugin.toml, so the lookup does not take
    // it for a plug-in.
    fs::create_directories(plugins / "no_marker" / "text");
    write(plugins / "no_marker" / "text" / "no_marker.en.ini", "");
    auto s = sources();
    // A null function selects the built-in lookup.
    s.installed_plugin_dirs = nullptr;
    configure(s);
    orvane::text::set_plugins_dir(PluginsSetting{plugins});
    EXPECT_EQ(plugin_catalog_files(), (std::vector<fs::path>{weather / "text" / "weather.en.ini"}));
}

// The answer is the name of the folder that holds the file. A plug-in keeps its catalogue directly
// in its text folder, so the name text is turned into plugin; a surface folder really called
// plugin gives the same answer.
TEST_F(TextSourcesTest, SurfaceIsTheFolderNameAndTextMeansPlugin) {
    EXPECT_EQ(surface_of("/x/text/app/main.en.ini"), "app");
    EXPECT_EQ(surface_of("/p/weather/text/weather.en.ini"), "plugin");
    EXPECT_EQ(surface_of("/x/text/plugin/a.en.ini"), "plugin");
    EXPECT_EQ(surface_of("/x/text/installer/installer.en.ini"), "installer");
}

// Runs without the fixture and resets the sources to their defaults, so it reads the real source
// tree and needs installer/installer.en.ini there. It searches the lists instead of comparing them
// whole, since other folders and files may be present.
TEST(TextSourcesDefault, TheBuildTreeReadsTheSourceTreesTexts) {
    orvane::text::configure_text_sources({});
    auto dirs = text_dirs();
    const fs::path source_text = fs::path(ORVANE_SOURCE_ROOT) / "text";
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), source_text), dirs.end());
    auto files = catalog_files();
    EXPECT_NE(std::find(files.begin(), files.end(), source_text / "installer" / "installer.en.ini"), files.end());
}

}  // namespace
