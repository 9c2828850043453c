/*
 * Checks which folders count as plug-ins, which of their web, style and template files are listed,
 * and which ids are valid. Each file test builds a small tree in a temporary folder, calls the
 * listing functions and compares paths made relative to a base, so both the selection and the
 * order are tested. Links, folders named like files and missing folders are part of the trees.
 */
#include "orvane/plugin_paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace orvane::plugin_paths;

namespace {

using TempRoot = orvane::testing::TempDir;

// Callers create no folders first, so this depends on write_file making the missing parents.
void touch(const fs::path& p) { orvane::testing::write_file(p, ""); }

// Keeps the order given. lexically_relative works on the text alone, so a linked folder appears
// under the link's name and not its target's.
std::vector<std::string> rel(const std::vector<fs::path>& ps, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.lexically_relative(base).string());
    return out;
}

}  // namespace

TEST(PluginPaths, InstalledPluginsOrderAndMarker) {
    TempRoot tmp;
    fs::path dir = tmp.path() / "plugins";
    // Created out of order, so the sorted result below cannot come from the order of creation.
    for (std::string name : {"b", "a_x", "a", ".hidden", "My Plugin"}) touch(dir / name / "plugin.toml");
    fs::create_directories(dir / "nomarker");
    // A folder named plugin.toml is no marker; a link to a regular file is, as filelink shows.
    fs::create_directories(dir / "dirmarker" / "plugin.toml");
    touch(dir / "plugin.toml");  // directly in the plug-in folder: no plug-in
    touch(tmp.path() / "elsewhere" / "plugin.toml");
    fs::create_directory_symlink(tmp.path() / "elsewhere", dir / "linked");
    touch(tmp.path() / "real.toml");
    fs::create_directories(dir / "filelink");
    fs::create_symlink(tmp.path() / "real.toml", dir / "filelink" / "plugin.toml");
    // Order is by character code: "." comes before capitals, capitals before small letters, and
    // "a" before the longer "a_x".
    EXPECT_EQ(rel(installed_plugin_dirs(dir), dir),
              (std::vector<std::string>{".hidden", "My Plugin", "a", "a_x", "b", "filelink", "linked"}));
    // A missing folder and a path that is a file both give an empty list, not an error.
    EXPECT_TRUE(installed_plugin_dirs(tmp.path() / "none").empty());
    EXPECT_TRUE(installed_plugin_dirs(tmp.path() / "real.toml").empty());
}

TEST(PluginPaths, WebFiles) {
    TempRoot tmp;
    fs::path p = tmp.path() / "demo";
    EXPECT_EQ(plugin_web_entry(p), std::nullopt);
    EXPECT_TRUE(plugin_web_sources(p).empty());
    EXPECT_TRUE(plugin_css_files(p).empty());
    touch(p / "web" / "lib" / "util.js");
    touch(p / "web" / "lib" / "deep" / "x.js");
    touch(p / "web" / "a.b.js");
    touch(p / "web" / "a" / "x.js");
    touch(p / "web" / "app.JS");
    touch(p / "web" / "theme.css");
    touch(p / "web" / ".css");
    touch(p / "web" / "sub" / "inner.css");
    fs::create_directories(p / "web" / "dir.css");
    touch(p / "templates" / "page.html");
    touch(p / "templates" / "nested" / "no.html");
    EXPECT_EQ(plugin_web_entry(p), std::nullopt);
    fs::create_directories(p / "web" / "index.js");  // a folder is no entry script
    EXPECT_EQ(plugin_web_entry(p), std::nullopt);
    // Paths sort part by part: "a" is before "a.b.js", though as plain text "a.b.js" would precede
    // "a/x.js". The folder index.js is listed as well, since the name decides here.
    EXPECT_EQ(rel(plugin_web_sources(p, "linux"), p / "web"),
              (std::vector<std::string>{"a/x.js", "a.b.js", "index.js", "lib/deep/x.js", "lib/util.js"}));
    // Only the win32 rule ignores the suffix's letter case, which brings in app.JS.
    EXPECT_EQ(rel(plugin_web_sources(p, "win32"), p / "web"),
              (std::vector<std::string>{"a/x.js", "a.b.js", "app.JS", "index.js", "lib/deep/x.js", "lib/util.js"}));
    // Only direct children count, so sub/inner.css is left out, while the folder dir.css and the
    // bare name .css are in.
    EXPECT_EQ(rel(plugin_css_files(p), p / "web"), (std::vector<std::string>{".css", "dir.css", "theme.css"}));
    EXPECT_EQ(rel(plugin_template_files(p), p / "templates"), (std::vector<std::string>{"page.html"}));
    // The empty folder must go before a file can take its name.
    fs::remove(p / "web" / "index.js");
    touch(p / "web" / "index.js");
    EXPECT_EQ(plugin_web_entry(p), p / "web" / "index.js");
}

TEST(PluginPaths, Ids) {
    EXPECT_TRUE(is_plugin_id("a"));
    // One letter plus 63 more characters makes 64, the longest id allowed; the next line's 65 is
    // refused.
    EXPECT_TRUE(is_plugin_id("a" + std::string(63, '_')));
    EXPECT_FALSE(is_plugin_id("a" + std::string(64, '_')));
    for (std::string bad : {"", "1a", "A", "a-b", "a b", "_a"}) EXPECT_FALSE(is_plugin_id(bad)) << bad;
}
