/*
 * Checks how the program's folders are worked out from the configured paths table, the kind of
 * build, the platform and whether the install root can be written. Most tests use one fixture that
 * hands the functions a Deps whose folders and lookups lie under a temporary root; a test then
 * replaces the single entry it is about. Answers about writability are remembered for the whole
 * process, so tests that need a fresh answer must use paths not asked about before.
 */
#include "orvane/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane/errors.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::paths;

namespace {

using TempRoot = orvane::testing::TempDir;
using orvane::testing::write_file;

class FolderModel : public ::testing::Test {
protected:
    TempRoot tmp;
    // Members are initialised in the order they are declared, so tmp has to stay above root.
    fs::path root = tmp.path() / "app";
    // Leaves getenv, setenv and read_config as Deps has them. A test that depends on the
    // environment or on the deployment file sets these itself.
    Deps deps(bool product = false, std::string platform = "linux") {
        Deps d;
        d.platform = platform;
        // Captured by value, because the callback runs after deps() has returned.
        d.is_product_build = [product] { return product; };
        d.install_root = root;
        d.web_dist = root / "orvane_data" / "web" / "dist";
        // An empty name means the current user, as in "~/od"; "~bob/x" asks for bob and gets the
        // folder home-bob.
        d.home_dir = [this](const std::string& user) {
            return user.empty() ? tmp.path() / "home" : tmp.path() / ("home-" + user);
        };
        // The result spells out its arguments, for example linux/user/Orvane, so a test that
        // compares the path also checks which platform, scope and name were asked for.
        d.app_data_dir = [this](std::string_view platform, AppDataScope scope, std::string_view app) {
            return tmp.path() / std::string(platform) / (scope == AppDataScope::system ? "system" : "user") /
                   std::string(app);
        };
        return d;
    }
    TomlTable paths_table(TomlTable entries) { return TomlTable{{"paths", std::move(entries)}}; }
    void SetUp() override { fs::create_directories(root); }
};

}  // namespace

TEST(FolderConstants, Values) {
    EXPECT_EQ(APP_NAME, "Orvane");
    EXPECT_EQ(DEFAULT_SERVER_PORT, 3600);
    EXPECT_EQ(LEGACY_SERVER_PORT, 8000);
    EXPECT_TRUE(default_install_root().is_absolute());
    EXPECT_EQ(default_web_dist().filename(), "dist");
}

// Where the program's own files are: beside the program, except for a development program that runs where
// the build left it. The release assembled in the build folder carries its own.
TEST(InstallRoot, BesideTheProgramUnlessTheBuildLeftItThere) {
    TempRoot t;
    // The release folder lies inside the build folder, so it has to be recognised before the rule
    // for the build folder applies; otherwise the unpacked release would be sent to the source
    // tree.
    const fs::path build = t / "build", release = build / "dist", source = t / "src";
    for (const fs::path& d : {build / "src", build / "tests", release / "unpacked", source, t / "tmp" / "x"})
        fs::create_directories(d);
    fs::create_directory_symlink(release / "unpacked", t / "link");
    // The same program path, build/src/orvane-installer, gives the source tree for a development
    // build and its own folder for a product build. The last row guards against comparing paths as
    // plain text: "build-other" starts with "build" but is not inside it.
    struct Row {
        const char* name;
        bool product;
        fs::path program;
        fs::path want;
    } rows[] = {
        {"the installer the build made", false, build / "src" / "orvane-installer", source},
        {"a test program", false, build / "tests" / "paths_test", source},
        {"the release in the build folder", false, release / "unpacked" / "orvane-installer", release / "unpacked"},
        {"the single file unpacked elsewhere", false, t / "tmp" / "x" / "orvane-installer", t / "tmp" / "x"},
        {"through a link, resolved", false, t / "link" / "orvane-installer", release / "unpacked"},
        {"a product build in the build folder", true, build / "src" / "orvane-installer", build / "src"},
        {"no program file", false, fs::path(), source},
        {"a folder named like the build folder", false, t / "build-other" / "orvane-installer", t / "build-other"},
    };
    // The function returns a resolved path, as the link row shows, so the wanted path is resolved
    // too and both sides have the same form.
    for (const auto& r : rows)
        EXPECT_EQ(install_root_for(r.product, r.program, build, release, source), resolve_path(r.want)) << r.name;
}

TEST_F(FolderModel, SourceRunDefaults) {
    auto d = deps(false);
    // Passing an empty table asks for the defaults without consulting the deployment file.
    TomlTable none;
    EXPECT_FALSE(uses_os_data_dir(d));
    EXPECT_EQ(default_data_dir(d), root / "data");
    EXPECT_EQ(data_dir(none, d), root / "data");
    EXPECT_EQ(log_dir(none, d), root / "data");  // logs lie in the data folder itself
    // The data folder lies inside the install root, so recordings go to the per-user folder.
    EXPECT_EQ(recordings_dir(none, d), tmp.path() / "linux" / "user" / "Orvane" / "recordings");
    EXPECT_EQ(plugins_dir(none, d), root / "plugins");
    EXPECT_EQ(tool_cache_dir(none, d), root / "tools");
    EXPECT_EQ(web_bundle_dir(none, d), root / "orvane_data" / "web" / "dist");
}

// Only a product build on Windows or macOS uses the system-wide folder. There the logs get a
// subfolder of their own, unlike in a source run, and the recordings stay under the data folder
// because it lies outside the install root.
TEST_F(FolderModel, ProductBuildForms) {
    TomlTable none;
    for (std::string platform : {"win32", "darwin"}) {
        SCOPED_TRACE(platform);
        auto d = deps(true, platform);
        EXPECT_TRUE(uses_os_data_dir(d)) << platform;
        fs::path sys = tmp.path() / platform / "system" / "Orvane";
        EXPECT_EQ(data_dir(none, d), sys);
        EXPECT_EQ(log_dir(none, d), sys / "logs");
        EXPECT_EQ(recordings_dir(none, d), sys / "recordings");
    }
    // A Linux product install records its own data folder instead.
    auto d = deps(true, "linux");
    EXPECT_FALSE(uses_os_data_dir(d));
    EXPECT_EQ(data_dir(none, d), root / "data");
    // The platform alone is not enough: a development run on macOS keeps its data beside the
    // program.
    EXPECT_FALSE(uses_os_data_dir(deps(false, "darwin")));
}

TEST_F(FolderModel, RealMacFoldersAreFixed) {
    // Calls the real lookup and not the one from deps(), so the result does not lie under the
    // temporary root.
    EXPECT_EQ(os_app_data_dir("darwin", AppDataScope::system, "Orvane"),
              fs::path("/Library/Application Support/Orvane"));
}

// A relative entry is joined to the install root, "~" goes through home_dir, and surrounding
// blanks are trimmed. The result is not tidied up: "../up" stays as root/../up.
TEST_F(FolderModel, ConfiguredEntries) {
    auto d = deps();
    struct Case {
        std::string entry;
        fs::path expected;
    } cases[] = {
        {"state", root / "state"},
        {"~/od", tmp.path() / "home" / "od"},
        {"~", tmp.path() / "home"},
        {"~bob/x", tmp.path() / "home-bob" / "x"},
        {"/srv/od", "/srv/od"},
        {"../up", root / "../up"},
        {"  /srv/padded  ", "/srv/padded"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(data_dir(paths_table({{"data_dir", c.entry}}), d), c.expected) << c.entry;
        // Comparing paths goes element by element and would accept a doubled separator; comparing
        // the strings also fixes the exact spelling.
        EXPECT_EQ(data_dir(paths_table({{"data_dir", c.entry}}), d).string(), c.expected.string()) << c.entry;
    }
    // An entry that is empty after trimming counts as not set, so it does not resolve to the
    // install root itself.
    for (std::string blank : {"", "   "}) {
        // PrintToString adds quotes, so the empty entry and the one of three blanks can be told
        // apart in a failure.
        SCOPED_TRACE(::testing::PrintToString(blank));
        EXPECT_EQ(data_dir(paths_table({{"data_dir", blank}}), d), root / "data");
    }
    auto raw =
        paths_table({{"data_dir", "/srv/od"}, {"log_dir", "logs"}, {"plugins_dir", "/p"}, {"web_bundle_dir", "w"}});
    EXPECT_EQ(log_dir(raw, d), root / "logs");  // a configured log folder wins, also when relative
    EXPECT_EQ(plugins_dir(raw, d), fs::path("/p"));
    EXPECT_EQ(web_bundle_dir(raw, d), root / "w");
    EXPECT_EQ(recordings_dir(raw, d), fs::path("/srv/od/recordings"));
    // With no log folder configured, the logs follow the configured data folder.
    EXPECT_EQ(log_dir(paths_table({{"data_dir", "/srv/od"}}), d), fs::path("/srv/od"));
}

// The install root itself counts as inside, and so does a folder reached through a link to it,
// even if its last part does not exist. The name app-sibling begins like app but lies next to it,
// so its recordings stay under the data folder.
TEST_F(FolderModel, RecordingsInsideTest) {
    auto d = deps();
    fs::create_directories(tmp.path() / "app-sibling");
    fs::create_symlink(root, tmp.path() / "link-to-root");
    fs::path user = tmp.path() / "linux" / "user" / "Orvane" / "recordings";
    EXPECT_EQ(recordings_dir(paths_table({{"data_dir", root.string()}}), d), user);
    EXPECT_EQ(recordings_dir(paths_table({{"data_dir", (tmp.path() / "link-to-root" / "d").string()}}), d), user);
    EXPECT_EQ(recordings_dir(paths_table({{"data_dir", (tmp.path() / "app-sibling").string()}}), d),
              tmp.path() / "app-sibling" / "recordings");
}

TEST_F(FolderModel, DeploymentFileReadWhenNoRawGiven) {
    auto d = deps();
    int reads = 0;
    // Counts the calls, so the test can tell reading the file from using the table it was given.
    // The counter must still read 1 after the second lookup, where even an empty table is taken as
    // the answer.
    d.read_config = [&] {
        ++reads;
        return paths_table({{"data_dir", "/srv/from-file"}});
    };
    EXPECT_EQ(data_dir(d), fs::path("/srv/from-file"));
    EXPECT_EQ(reads, 1);
    TomlTable empty;
    EXPECT_EQ(data_dir(empty, d), root / "data");  // a given map is used as it is
    EXPECT_EQ(reads, 1);
}

TEST_F(FolderModel, BadOrMissingConfigurationGivesDefaultsSilently) {
    auto d = deps();
    // The real loader over files under the temporary root: the example file lies in root/config.
    d.getenv = [this](const std::string& name) -> std::optional<std::string> {
        // Only WORKER_CONFIG is answered, and it names a file that does not exist at first. The
        // test then rewrites that file step by step.
        if (name == "WORKER_CONFIG") return (tmp.path() / "deploy.toml").string();
        return std::nullopt;
    };
    write_file(root / "config" / "example.toml", "[paths]\n");
    EXPECT_EQ(data_dir(d), root / "data");  // no deployment file
    write_file(tmp.path() / "deploy.toml", "[paths\ndata_dir = 1\n");
    EXPECT_EQ(data_dir(d), root / "data");  // syntax error
    write_file(tmp.path() / "deploy.toml", "[paths]\ndata_dir = \"\xff\"\n");
    EXPECT_EQ(data_dir(d), root / "data");  // not UTF-8
    write_file(tmp.path() / "deploy.toml", "[paths]\ndata_dir = \"/srv/good\"\n");
    // A good file works right after two broken ones, so a failed load is not remembered between
    // calls.
    EXPECT_EQ(data_dir(d), fs::path("/srv/good"));
    // The deployment file is still the good one here. Without the example file the load fails as a
    // whole, and the default comes back.
    fs::remove(root / "config" / "example.toml");
    EXPECT_EQ(data_dir(d), root / "data");  // missing example file
}

// Falling back silently covers loading the configuration, not resolving an entry: an error from
// the home folder lookup reaches the caller.
TEST_F(FolderModel, OtherErrorsPropagate) {
    auto d = deps();
    d.home_dir = [](const std::string&) -> fs::path { throw KeyError("no home"); };
    EXPECT_THROW(data_dir(paths_table({{"data_dir", "~/x"}}), d), KeyError);
}

TEST_F(FolderModel, DirWritableProbesOnceAndLeavesNothing) {
    fs::path parent = tmp.path() / "w";
    fs::create_directories(parent);
    // Neither folder exists, so the nearest existing one, w, is tested in their place. It must be
    // empty afterwards: no probe file stays and the missing folders are not created.
    EXPECT_TRUE(dir_writable(parent / "not" / "yet"));
    EXPECT_TRUE(fs::is_empty(parent));
    // A nearest existing entry that is a file cannot hold a probe.
    write_file(tmp.path() / "file", "x");
    EXPECT_FALSE(dir_writable(tmp.path() / "file" / "sub"));
    // Memoised: removing the folder does not change the answer.
    fs::path gone = tmp.path() / "gone";
    fs::create_directories(gone);
    EXPECT_TRUE(dir_writable(gone));
    fs::remove(gone);
    // A file now stands where the folder was, so a new probe would fail; the remembered yes is
    // still returned.
    write_file(gone, "now a file");
    EXPECT_TRUE(dir_writable(gone));
}

TEST_F(FolderModel, UnwritableInstallRootMovesFolders) {
    auto d = deps(false);
    // A file in the folder's place stops writes for every user, including root, whom permission
    // bits would not hold back. The plugins, tools and web bundle all move under the configured
    // data folder.
    write_file(tmp.path() / "ro-root", "a file cannot be written into");
    d.install_root = tmp.path() / "ro-root";
    d.web_dist = tmp.path() / "ro-root" / "dist";
    TomlTable raw = paths_table({{"data_dir", "/srv/d"}});
    EXPECT_EQ(plugins_dir(raw, d), fs::path("/srv/d/plugins"));
    EXPECT_EQ(tool_cache_dir(raw, d), fs::path("/srv/d/tools"));
    EXPECT_EQ(web_bundle_dir(raw, d), fs::path("/srv/d/web_dist"));
}

TEST_F(FolderModel, ProductWebBundleNeedsManifest) {
    auto d = deps(true, "linux");
    // The parent of dist is made a file below, so dist can neither exist nor be created, and the
    // bundle goes to web_dist under the data folder.
    fs::path dist = tmp.path() / "blocked" / "dist";
    write_file(tmp.path() / "blocked", "file");  // the bundle's folder cannot be written
    d.web_dist = dist;
    TomlTable raw = paths_table({{"data_dir", "/srv/d"}});
    EXPECT_EQ(web_bundle_dir(raw, d), fs::path("/srv/d/web_dist"));
}

TEST_F(FolderModel, CompilerCacheVariable) {
    auto d = deps();
    std::map<std::string, std::string> env;
    // Both callbacks work on the local map by reference, so a value set by the function is visible
    // to the test and the real environment is left alone.
    d.getenv = [&](const std::string& n) -> std::optional<std::string> {
        if (auto it = env.find(n); it != env.end()) return it->second;
        return std::nullopt;
    };
    d.setenv = [&](const std::string& n, const std::string& v) { env[n] = v; };
    // An empty configuration puts the data folder at root/data, which the last check relies on.
    d.read_config = [] { return TomlTable{}; };
    const std::string var(COMPILER_CACHE_VAR);
    env[var] = "/keep";
    ensure_compiler_cache_dir(d);
    EXPECT_EQ(env[var], "/keep");
    // A value of blanks counts as unset and is replaced, while "/keep" above was left as it was.
    env[var] = "  ";
    ensure_compiler_cache_dir(d);
    EXPECT_EQ(env[var], (root / "data" / std::string(COMPILER_CACHE_FOLDER)).string());
}

TEST(ResolvePath, FollowsLinksAndToleratesMissingTail) {
    TempRoot tmp;
    fs::create_directories(tmp.path() / "real" / "db");
    fs::create_symlink(tmp.path() / "real", tmp.path() / "link");
    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
    EXPECT_EQ(resolve_path(tmp.path() / "link" / "db" / "x.sqlite3"), tmp.path() / "real" / "db" / "x.sqlite3");
    // A link whose target is missing is still followed, so the answer names the target and not the
    // link.
    EXPECT_EQ(resolve_path(tmp.path() / "dangling"), tmp.path() / "nowhere");
    // Step by step: link becomes real, ".." leads back to the temporary folder, real is entered
    // again, "." is dropped, the missing m is cancelled by "..", and n is appended.
    EXPECT_EQ(resolve_path(tmp.path() / "link" / ".." / "real" / "." / "m" / ".." / "n"), tmp.path() / "real" / "n");
    // A link to itself has no end to follow, so resolving it must throw instead of returning a
    // partial path.
    fs::create_symlink(tmp.path() / "loop", tmp.path() / "loop");
    EXPECT_THROW(resolve_path(tmp.path() / "loop" / "x"), fs::filesystem_error);
}

TEST_F(FolderModel, RuntimePrefixWithinInstallRoot) {
    auto d = deps();
    fs::create_directories(root / "runtime");
    fs::create_directories(tmp.path() / "elsewhere");
    fs::create_symlink(root / "runtime", tmp.path() / "rt-link");
    EXPECT_TRUE(detail::_runs_from_checkout_env(root / "runtime", d));
    EXPECT_TRUE(detail::_runs_from_checkout_env(tmp.path() / "rt-link", d));  // through the resolved form
    EXPECT_FALSE(detail::_runs_from_checkout_env(tmp.path() / "elsewhere", d));
    // The folder app-other does not exist and need not: what counts is that whole path parts are
    // compared, so "app" does not match the start of "app-other".
    EXPECT_FALSE(detail::_runs_from_checkout_env(tmp.path() / "app-other", d));  // a sibling sharing the name's start
}
