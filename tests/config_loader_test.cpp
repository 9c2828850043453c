/*
 * Follows settings from disk to records: config_path picks the deployment file, load_raw_config
 * merges it over the example file, and load_config or parse_runtime_settings turns a table into a
 * WorkerConfig or RuntimeSettings. The Loader fixture replaces the environment, home, current
 * folder, platform and time zone, so location rules can be checked inside a temporary folder.
 * Tests of single readers and parsers pass values or parsed text directly, and one test reads the
 * shipped example. Unusable settings mostly fall back to a default or are clamped, while
 * [[inputs]] entries are strict and throw.
 */
#include "orvane/config_loader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane/errors.hpp"
#include "support/deep_toml.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::config_loader;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

using TempRoot = orvane::testing::TempDir;
using orvane::testing::read_file;
using orvane::testing::write_file;

// Keeps the table's own iteration order, so comparing the result checks the order of the keys as
// well as their names.
std::vector<std::string> keys(const TomlTable& t) {
    std::vector<std::string> out;
    for (const auto& [k, v] : t) out.push_back(k);
    return out;
}

// Supplies an install root with an empty example file and hooks that lead to folders under tmp.
// Tests steer the hooks by changing env, product and platform.
class Loader : public ::testing::Test {
protected:
    // Must stay the first member, because the paths below are derived from it during
    // initialization.
    TempRoot tmp;
    fs::path root = tmp.path() / "app";
    fs::path example = root / "config" / "example.toml";
    std::map<std::string, std::string> env;
    bool product = false;
    std::string platform = "linux";

    Deps deps() {
        Deps d;
        // Copied when deps() runs, whereas product and env are read through this at each lookup.
        // After changing platform a test has to call deps() again.
        d.folders.platform = platform;
        d.folders.is_product_build = [this] { return product; };
        d.folders.install_root = root;
        // An empty user means the current one. The two folder names differ, so ~ and ~bob can't be
        // confused.
        d.folders.home_dir = [this](const std::string& user) {
            return user.empty() ? tmp.path() / "home" : tmp.path() / ("home-" + user);
        };
        // Ignores platform and scope and uses the application name alone, so a path below osdata
        // shows that the system data folder was chosen.
        d.folders.app_data_dir = [this](std::string_view, paths::AppDataScope, std::string_view app) {
            return tmp.path() / "osdata" / std::string(app);
        };
        // A name missing from the map is unset, which is different from one set to blank text.
        d.folders.getenv = [this](const std::string& n) -> std::optional<std::string> {
            if (auto it = env.find(n); it != env.end()) return it->second;
            return std::nullopt;
        };
        // Differs from the install root and from home, so the result shows which base a relative
        // path was joined to.
        d.current_dir = [this] { return tmp.path() / "cwd"; };
        // Replaces the fixed system location, so a real installation on the test computer can't
        // influence the outcome.
        d.product_linux_config = tmp.path() / "var-lib" / "config.toml";
        d.host_timezone = [] { return std::string("Host/Zone"); };
        return d;
    }
    void SetUp() override {
        fs::create_directories(tmp.path() / "cwd");
        // load_raw_config fails without an example file, so even tests that ignore it need one.
        write_file(example, "");
    }
};

}  // namespace

// ----------------------------------------------------------------------------------------------- records

TEST(Records, Defaults) {
    // Pins the values that apply when a configuration says nothing. The shipped example is
    // compared with the same defaults further down.
    RuntimeSettings s;
    EXPECT_EQ(s.server_host, "127.0.0.1");
    EXPECT_EQ(s.server_port, 3600);
    EXPECT_TRUE(s.allowed_hosts.empty());
    EXPECT_EQ(s.capture_audio_ws_base_port, 18700);
    EXPECT_EQ(s.capture_sched, (CaptureSchedConfig{false, std::nullopt, false, 50}));
    EXPECT_EQ(s.maintenance, (MaintenanceConfig{"smart", true, "auto", std::nullopt}));
    EXPECT_EQ(s.storage, (StorageConfig{true, true, 7200}));
    EXPECT_EQ(s.recording.format, "flac");
    EXPECT_EQ(s.recording.min_free_gb, 5.0);
    EXPECT_TRUE(s.dsp.noise_judge);
    EXPECT_EQ(s, RuntimeSettings{});
    // A changed copy must compare unequal and leave the first record alone; the parser tests
    // depend on comparing whole records.
    RuntimeSettings other = s;
    other.server_port = 8000;
    EXPECT_NE(other, s);
    EXPECT_EQ(s.server_port, 3600);

    WorkerConfig w({}, "a", "b", "c", "d");
    EXPECT_EQ(w.audio_stream_secret, "");
    EXPECT_EQ(w.server_timezone, "UTC");
    EXPECT_FALSE(w.archive_db_path.has_value());
    EXPECT_EQ(w.clock_archive_min_beat_fraction, 0.75);
    EXPECT_TRUE(w.plugins.empty());
    // Returns a changed copy; the next line checks that the original still says UTC.
    EXPECT_EQ(w.with_server_timezone("Europe/Paris").server_timezone, "Europe/Paris");
    EXPECT_EQ(w.server_timezone, "UTC");
}

TEST(Records, LinePatterns) {
    struct Case {
        std::string line;
        bool capture_header, any_header, secret_line;
    } cases[] = {
        {"[capture]\n", true, true, false},
        {" \t[ capture\t]  # c\n", true, true, false},
        {"[capture]", true, true, false},
        {"[capture.relay]\n", false, true, false},
        {"[[capture]]\n", false, true, false},
        {"[capture] x\n", false, true, false},
        {"# [capture]\n", false, false, false},
        {"key = [1]\n", false, false, false},
        {"audio_stream_secret = \"x\"\n", false, false, true},
        {"  audio_stream_secret\t=x", false, false, true},
        {"# audio_stream_secret = 1\n", false, false, false},
        {"audio_stream_secret_old = 1\n", false, false, false},
    };
    // The two header tests differ on purpose. [[capture]], [capture.relay] and [capture] x don't
    // open the capture section, but each counts as a header and so ends the section before it. The
    // key test needs the full name followed by =, which is why audio_stream_secret_old doesn't
    // match.
    for (const auto& c : cases) {
        EXPECT_EQ(header_line_matches(c.line, "capture"), c.capture_header) << c.line;
        EXPECT_EQ(any_header_matches(c.line), c.any_header) << c.line;
        EXPECT_EQ(key_line_matches(c.line, _SECRET_KEY), c.secret_line) << c.line;
    }
}

// ----------------------------------------------------------------------------------------------- location

TEST_F(Loader, ConfigPathCases) {
    struct Case {
        std::optional<std::string> worker_config;
        fs::path expected;
    } cases[] = {
        {std::nullopt, root / "config" / "local.toml"},        {"   ", root / "config" / "local.toml"},
        {"cfg/x.toml", tmp.path() / "cwd" / "cfg" / "x.toml"}, {" /srv/a/../x.toml ", "/srv/a/../x.toml"},
        {"~/x.toml", tmp.path() / "home" / "x.toml"},          {"~bob/x.toml", tmp.path() / "home-bob" / "x.toml"},
    };
    // Blank text counts as unset and leads to local.toml. Other values are trimmed, ~ is expanded
    // through home_dir, and a relative path is joined to the current folder. The .. in the /srv
    // row comes back unresolved.
    for (const auto& c : cases) {
        env.clear();
        if (c.worker_config) env["WORKER_CONFIG"] = *c.worker_config;
        EXPECT_EQ(config_path(deps()).string(), c.expected.string()) << c.worker_config.value_or("<unset>");
    }
}

TEST_F(Loader, ProductLinuxConfigCases) {
    product = true;
    fs::path manifest = tmp.path() / "install.json";  // parent of the install root
    fs::path data = tmp.path() / "data";
    // The manifest's folder counts only if it holds a config.toml, so the file has to exist for
    // the first two rows.
    write_file(data / "config.toml", "");
    fs::path fixed = tmp.path() / "var-lib" / "config.toml";
    struct Case {
        std::optional<std::string> manifest;
        bool fixed_exists;
        std::optional<fs::path> expected;
    } cases[] = {
        {"{\"data_dir\": \"" + data.string() + "\"}", false, data / "config.toml"},
        {"{\"data_dir\": \"" + data.string() + "\"}", true, data / "config.toml"},
        {"{\"data_dir\": \"data\"}", true, fixed},
        {"{\"data_dir\": null}", true, fixed},
        {"{\"data_dir\": 5}", true, fixed},
        {"[1, 2]", true, fixed},
        {"{broken", true, fixed},
        {"{\"other\": 1}", true, fixed},
        {"{\"data_dir\": \"" + (tmp.path() / "nothing").string() + "\"}", true, fixed},
        {std::nullopt, true, fixed},
        {std::nullopt, false, std::nullopt},
        {"{broken", false, std::nullopt},
    };
    // The manifest wins when its data_dir is an absolute path with a config.toml inside. A
    // relative, null, numeric or missing entry, a broken manifest or a folder without the file
    // falls through to the fixed path, and if that is absent too there is no answer.
    for (const auto& c : cases) {
        // Both files are removed first, so a row without a manifest doesn't see the one from the
        // row before.
        fs::remove(manifest);
        fs::remove(fixed);
        if (c.manifest) write_file(manifest, *c.manifest);
        if (c.fixed_exists) write_file(fixed, "");
        EXPECT_EQ(detail::_product_linux_config(deps()), c.expected) << c.manifest.value_or("<none>");
    }
    // config_path uses the manifest's answer only when WORKER_CONFIG is blank.
    write_file(manifest, "{\"data_dir\": \"" + data.string() + "\"}");
    EXPECT_EQ(config_path(deps()), data / "config.toml");
    // The variable is taken as given, although /srv/w.toml need not exist and the manifest would
    // have had an answer.
    env["WORKER_CONFIG"] = "/srv/w.toml";
    EXPECT_EQ(config_path(deps()), fs::path("/srv/w.toml"));
    // Not a product build, or an OS data folder: no manifest lookup.
    env.clear();
    product = false;
    EXPECT_EQ(detail::_product_linux_config(deps()), std::nullopt);
    product = true;
    // On this platform the location comes from app_data_dir, and the manifest, still on disk, is
    // not consulted.
    platform = "darwin";
    EXPECT_EQ(detail::_product_linux_config(deps()), std::nullopt);
    EXPECT_EQ(config_path(deps()), tmp.path() / "osdata" / "Orvane" / "config.toml");
}

TEST(Merge, KeysAndTables) {
    TomlTable base = parse_toml("a = {x = 1, y = 2}\nb = [1]\nd = 5\n");
    TomlTable over = parse_toml("a = {y = 3}\nb = [2]\nc = 1\nd = {e = 1}\n");
    TomlTable m = merge_config(base, over);
    // Keys of the base keep their places, also when overridden, and new ones follow at the end.
    // That is why c comes after d.
    EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "b", "d", "c"}));
    // Tables merge key by key: x survives from the base and y is taken from the override.
    EXPECT_EQ(m.at("a").as_table(), parse_toml("x = 1\ny = 3\n"));
    // Arrays are replaced as a whole and not joined; a deployment that lists its own inputs
    // depends on that.
    EXPECT_EQ(m.at("b"), TomlValue(TomlArray{2}));
    // When one side isn't a table there is nothing to merge, so the table replaces the number 5.
    EXPECT_EQ(m.at("d").as_table(), parse_toml("e = 1\n"));
    EXPECT_EQ(base.at("a").as_table().at("y").as_integer(), 2);  // arguments unchanged
}

TEST_F(Loader, LoadRawConfigMergesOverExample) {
    write_file(example,
               "[[inputs]]\nalsa_device = \"a\"\n[[inputs]]\nalsa_device = \"b\"\n[server]\nport = 1\nhost = \"h\"\n");
    write_file(tmp.path() / "d.toml", "[server]\nport = 2\n[[inputs]]\nalsa_device = \"mine\"\n");
    TomlTable raw = load_raw_config(tmp.path() / "d.toml", deps());
    // The example's two inputs give way to the single one of the deployment file, while the
    // [server] table below combines both files.
    EXPECT_EQ(raw.at("inputs").as_array().size(), 1u);
    EXPECT_EQ(raw.at("server").as_table().at("port").as_integer(), 2);
    EXPECT_EQ(raw.at("server").as_table().at("host").as_text(), "h");
    // Relative paths are taken against the current folder.
    write_file(tmp.path() / "cwd" / "rel.toml", "x = 1\n");
    EXPECT_EQ(load_raw_config("rel.toml", deps()).at("x").as_integer(), 1);
}

TEST_F(Loader, LoadRawConfigFaultOrderAndMissingExample) {
    write_file(example, "broken = = \n");
    write_file(tmp.path() / "d.toml", "also broken [\n");
    try {
        load_raw_config(tmp.path() / "d.toml", deps());
        FAIL();
    } catch (const ParseError& e) {
        EXPECT_NE(std::string(e.what()).find("line 1"), std::string::npos);
    }
    write_file(tmp.path() / "d.toml", "ok = 1\n");
    EXPECT_THROW(load_raw_config(tmp.path() / "d.toml", deps()), ParseError);  // now the example's fault
    fs::remove(example);
    // The example is required even when the deployment file is valid, because its values are the
    // base of the merge.
    EXPECT_THROW(load_raw_config(tmp.path() / "d.toml", deps()), fs::filesystem_error);
    EXPECT_THROW(load_raw_config(tmp.path() / "missing.toml", deps()), fs::filesystem_error);
    // The byte FE can't occur in UTF-8, so this fails at decoding, which has its own error type.
    write_file(tmp.path() / "bad.toml", "a = \"\xfe\"\n");
    EXPECT_THROW(load_raw_config(tmp.path() / "bad.toml", deps()), DecodeError);
}

TEST_F(Loader, LoadRawConfigRefusesNestingSummedAcrossLinesOnASmallStack) {
    write_file(example, "[server]\nport = 1\n");
    std::vector<std::string> docs = {orvane::testing::summed_far_past()};
    // One level above the limit has to be refused already, so these documents use TOML_MAX_DEPTH +
    // 1.
    for (const auto& c : orvane::testing::DEEP_TOML_ACROSS_LINES) docs.push_back(c.text(TOML_MAX_DEPTH + 1));
    for (const std::string& doc : docs) {
        write_file(tmp.path() / "d.toml", doc);
        // With little stack available, the depth limit has to stop the reader before its own
        // recursion could use the stack up.
        orvane::testing::on_stack_of(orvane::testing::SMALL_STACK,
                                     [&] { EXPECT_THROW(load_raw_config(tmp.path() / "d.toml", deps()), ParseError); });
    }
}

TEST_F(Loader, ExampleThroughLinkIsNotMergedWithItself) {
    write_file(example, "[[inputs]]\nalsa_device = \"a\"\n");
    fs::create_symlink(example, tmp.path() / "link.toml");
    TomlTable raw = load_raw_config(tmp.path() / "link.toml", deps());
    EXPECT_EQ(raw.at("inputs").as_array().size(), 1u);
    // Links are followed, so two names for one file count as the same.
    EXPECT_TRUE(detail::_same_file(tmp.path() / "link.toml", example));
    // Neither file exists, and the answer must be false rather than an error.
    EXPECT_FALSE(detail::_same_file(tmp.path() / "a", tmp.path() / "b"));
    // The folder x doesn't exist either, so x/.. has to cancel out without the help of the file
    // system.
    EXPECT_TRUE(detail::_same_file(tmp.path() / "x" / ".." / "a", tmp.path() / "a"));
}

TEST_F(Loader, TimeZone) {
    struct Case {
        std::optional<std::string> tz;
        std::string expected;
    } cases[] = {
        {":Europe/Paris", "Europe/Paris"},
        {"::Europe/Paris", "Europe/Paris"},
        {" America/Lima ", "America/Lima"},
        {": X", " X"},
        {"::", "Host/Zone"},
        {"   ", "Host/Zone"},
        {std::nullopt, "Host/Zone"},
    };
    // Outer blanks are removed first and leading colons after that, with no second trim: ": X"
    // therefore gives " X". If nothing is left, as with "::", the host's zone is used.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz.value_or("(TZ unset)"));
        env.clear();
        if (c.tz) env["TZ"] = *c.tz;
        EXPECT_EQ(system_iana_timezone(deps()), c.expected);
    }
    env.clear();
    auto d = deps();
    // An empty answer from the host ends at UTC without a warning; the next hook throws, and then
    // the reason goes into the log.
    d.host_timezone = [] { return std::string(); };
    EXPECT_EQ(system_iana_timezone(d), "UTC");
    d.host_timezone = []() -> std::string { throw std::runtime_error("no zone file"); };
    orvane::testing::LogCapture cap("orvane.config_loader");
    EXPECT_EQ(system_iana_timezone(d), "UTC");
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"host time zone not found (no zone file); using UTC"}));
}

// ----------------------------------------------------------------------------------------------- readers

TEST(Readers, Bool) {
    struct Case {
        std::optional<TomlValue> v;
        bool def, expected;
    } cases[] = {
        {TomlValue(" Yes "), false, true}, {TomlValue("ON"), false, true},       {TomlValue("No"), true, false},
        {TomlValue("0"), true, false},     {TomlValue(1), false, true},          {TomlValue(0), true, false},
        {TomlValue(true), false, true},    {TomlValue(2), true, true},           {TomlValue(2), false, false},
        {TomlValue(1.0), false, false},    {TomlValue("y"), true, true},         {TomlValue(""), false, false},
        {std::nullopt, true, true},        {TomlValue(TomlArray{}), true, true},
    };
    // Text is trimmed and compared without regard to case. Of the numbers just the integers 0 and
    // 1 count. Anything else, such as 2, 1.0, "y" or an empty text, gives the default, which is
    // why 2 appears with both defaults.
    for (const auto& c : cases)
        EXPECT_EQ(detail::_bool(c.v ? &*c.v : nullptr, c.def), c.expected) << (c.v ? toml_debug_form(*c.v) : "absent");
}

TEST(Readers, Int) {
    struct Case {
        std::optional<TomlValue> v;
        std::int64_t expected;
    } cases[] = {
        {TomlValue(" 8080 "), 8080},
        {TomlValue("80_80"), 8080},
        {TomlValue("+22"), 22},
        {TomlValue(8080.9), 8080},
        {TomlValue(true), 1},
        {TomlValue(0), 1},
        {TomlValue(70000), 65535},
        {TomlValue("8080.0"), 3600},
        {TomlValue(""), 3600},
        {TomlValue(std::string(30, '9')), 65535},
        {TomlValue("-" + std::string(30, '9')), 1},
        {TomlValue(kNan), 3600},
        {TomlValue(kInf), 3600},
        {TomlValue(1e300), 65535},
        {TomlValue("1__0"), 3600},
        {TomlValue("0x10"), 3600},
        {TomlValue(TomlTable{}), 3600},
        {std::nullopt, 3600},
    };
    // Readable numbers are cut to a whole number and held between 1 and 65535: 8080.9 gives 8080
    // and 0 gives 1. Thirty nines exceed 64 bits but still land on the bound that fits their sign.
    // Infinity and NaN have no whole number and give the default, and so does the text "8080.0",
    // although the float would be accepted.
    for (const auto& c : cases)
        EXPECT_EQ(detail::_int(c.v ? &*c.v : nullptr, 3600, 1, 65535), c.expected)
            << (c.v ? toml_debug_form(*c.v) : "absent");
    EXPECT_EQ(detail::_int(nullptr, 0, 1, 65535), 1);  // the default is held inside the bounds
    EXPECT_EQ(detail::_int(nullptr, 5, 10, 2), 10);    // lo wins over hi
}

TEST(Readers, Float) {
    struct Case {
        std::optional<TomlValue> v;
        double def, expected;
    } cases[] = {
        {TomlValue("2.5"), 1.0, 2.5},  {TomlValue("1e3"), 1.0, 1000.0}, {TomlValue("inf"), 1.0, kInf},
        {TomlValue("-inf"), 1.0, 0.1}, {TomlValue("nan"), 1.0, 0.1},    {TomlValue(0.0), 1.0, 0.1},
        {TomlValue("abc"), 1.0, 1.0},  {TomlValue("abc"), 0.0, 0.1},    {TomlValue(3), 1.0, 3.0},
        {TomlValue(true), 5.0, 1.0},   {TomlValue(" .5 "), 1.0, 0.5},   {std::nullopt, 7.0, 7.0},
        {TomlValue(kNan), 1.0, 0.1},   {TomlValue("1,5"), 2.0, 2.0},
    };
    // The last argument is a floor of 0.1 with no ceiling, so infinity passes. NaN gives the floor
    // and not the default. The default is held to the floor as well: "abc" with a default of 0.0
    // gives 0.1.
    for (const auto& c : cases)
        EXPECT_EQ(detail::_float(c.v ? &*c.v : nullptr, c.def, 0.1), c.expected)
            << (c.v ? toml_debug_form(*c.v) : "absent");
}

TEST(Readers, Choice) {
    struct Case {
        std::optional<TomlValue> v;
        std::string expected;
    } cases[] = {
        {TomlValue("Always "), "always"}, {TomlValue("all"), "always"}, {TomlValue("FORCE"), "always"},
        {TomlValue(true), "always"},      {TomlValue(1), "always"},     {TomlValue("none"), "skip"},
        {TomlValue("Off"), "skip"},       {TomlValue(false), "skip"},   {TomlValue(0), "skip"},
        {std::nullopt, "smart"},          {TomlValue("auto"), "smart"}, {TomlValue(1.0), "smart"},
    };
    // Words are trimmed and folded before the lookup. The integers 1 and 0 and the two bools have
    // entries of their own, but the float 1.0 doesn't and ends at the default.
    for (const auto& c : cases) {
        // Labels a failure by row number, worked out from the position of c in the array.
        SCOPED_TRACE(::testing::Message() << "row " << (&c - cases));
        EXPECT_EQ(detail::_choice(c.v ? &*c.v : nullptr, "smart", _MODE_ALIASES), c.expected);
    }
}

TEST(Readers, Table) {
    TomlTable raw = parse_toml("a = [{x = 1}]\nb = \"t\"\nc = {y = 1}\n[d]\nz = 2\n");
    // An array of tables is not a table, so a section written with double brackets by mistake is
    // treated as absent.
    EXPECT_TRUE(detail::_table(raw, "a").empty());
    EXPECT_TRUE(detail::_table(raw, "b").empty());
    EXPECT_TRUE(detail::_table(raw, "missing").empty());
    EXPECT_EQ(detail::_table(raw, "c").at("y").as_integer(), 1);
    EXPECT_EQ(detail::_table(raw, "d").at("z").as_integer(), 2);
}

// ----------------------------------------------------------------------------------------------- sections

TEST(Sections, ConfiguredPaths) {
    // Values are trimmed, and blank ones are left out entirely, so callers can take a present key
    // as a real path.
    TomlTable raw = parse_toml("[paths]\ndata_dir = \"  /data  \"\nlog_dir = \"\"\nplugins_dir = \"   \"\n");
    TomlTable p = configured_paths(raw);
    EXPECT_EQ(p.size(), 1u);
    EXPECT_EQ(p.at("data_dir").as_text(), "/data");
    EXPECT_TRUE(configured_paths(parse_toml("paths = \"x\"\n")).empty());
    EXPECT_TRUE(configured_paths(TomlTable{}).empty());
    // The result follows the function's own key order and not that of the file, where
    // web_bundle_dir comes first. The number 5 is kept as text.
    TomlTable order = configured_paths(parse_toml("[paths]\nweb_bundle_dir = \"w\"\ndata_dir = 5\n"));
    EXPECT_EQ(keys(order), (std::vector<std::string>{"data_dir", "web_bundle_dir"}));
    EXPECT_EQ(order.at("data_dir").as_text(), "5");
}

TEST(Sections, TimebaseAndSyncHealth) {
    // Known keys are copied when present, even if the value is 0, and other is dropped. Leaving
    // out 0 would make it look as if the key had never been set.
    TomlTable tb = configured_timebase(parse_toml("[timebase]\nwindow_hours = 0\nother = 1\n"));
    EXPECT_EQ(keys(tb), (std::vector<std::string>{"window_hours"}));
    EXPECT_EQ(tb.at("window_hours").as_integer(), 0);
    // Blank text is kept here, unlike in configured_paths.
    tb = configured_timebase(parse_toml("[timebase]\nmode = \"\"\n"));
    EXPECT_EQ(tb.at("mode").as_text(), "");
    TomlTable sh = configured_sync_health(parse_toml("[sync_health]\nserver = false\n"));
    // Presence decides here too: false is a setting, not a missing one.
    EXPECT_EQ(sh.at("server"), TomlValue(false));
    EXPECT_TRUE(configured_sync_health(parse_toml("[sync_health]\n")).empty());
}

// ----------------------------------------------------------------------------------------------- locations

TEST_F(Loader, DataLocations) {
    EXPECT_EQ(default_db_path(parse_toml("[paths]\ndata_dir = \"/srv/od\"\n"), deps()), "/srv/od/db/orvane.sqlite3");
    struct Case {
        std::string main, spectro, cache, scope;
    } cases[] = {
        {"/var/lib/x/db/orvane.sqlite3", "/var/lib/x/db/orvane_spectrogram.sqlite3",
         "/var/lib/x/db/orvane_cache.sqlite3", "/var/lib/x/db/orvane_structure_scope.sqlite3"},
        {"db/main.sqlite3", "db/main_spectrogram.sqlite3", "db/main_cache.sqlite3", "db/main_structure_scope.sqlite3"},
        {"data", "data_spectrogram", "data_cache", "data_structure_scope"},
        {"main.db.bak", "main.db_spectrogram.bak", "main.db_cache.bak", "main.db_structure_scope.bak"},
        {".hidden", ".hidden_spectrogram", ".hidden_cache", ".hidden_structure_scope"},
        {"//srv//./a/x.db/", "/srv/a/x_spectrogram.db", "/srv/a/x_cache.db", "/srv/a/x_structure_scope.db"},
        {"../up/m.db", "../up/m_spectrogram.db", "../up/m_cache.db", "../up/m_structure_scope.db"},
    };
    for (const auto& c : cases) {
        // The suffix goes in front of the last extension, so main.db.bak becomes
        // main.db_cache.bak. A leading dot doesn't start an extension, so .hidden gets the suffix
        // at its end. Doubled slashes, single dots and a trailing slash vanish, while .. stays.
        SCOPED_TRACE(c.main);
        EXPECT_EQ(default_spectrogram_db_path(c.main), c.spectro);
        EXPECT_EQ(default_cache_db_path(c.main), c.cache);
        EXPECT_EQ(default_structure_scope_db_path(c.main), c.scope);
    }
    // None of these has a file name to attach a suffix to, so they are errors instead of producing
    // a path such as /_cache.
    for (std::string empty : {"/", ".", ""}) EXPECT_THROW(default_cache_db_path(empty), ValueError) << empty;

    // When the database lies in a folder named db, the runtime folder is the one above it.
    EXPECT_EQ(runtime_data_dir("/var/lib/x/db/orvane.sqlite3", deps()), fs::path("/var/lib/x"));
    EXPECT_EQ(alsa_devices_json_path("/var/lib/x/db/orvane.sqlite3", deps()), fs::path("/var/lib/x/alsa_devices.json"));
    EXPECT_EQ(audio_devices_json_path("/var/lib/x/db/orvane.sqlite3", deps()),
              fs::path("/var/lib/x/audio_devices.json"));
    // Without a db folder the database's own folder is used. The name must match in lower case, so
    // DB on the next line isn't skipped.
    EXPECT_EQ(runtime_data_dir("/srv/main.db", deps()), fs::path("/srv"));
    EXPECT_EQ(runtime_data_dir("/srv/DB/main.db", deps()), fs::path("/srv/DB"));
    // The relative path is joined to the current folder before the db level is removed, which
    // leaves the current folder itself.
    EXPECT_EQ(runtime_data_dir("db/main.sqlite3", deps()), tmp.path() / "cwd");
    EXPECT_EQ(runtime_data_dir("~/db/m.db", deps()), tmp.path() / "home");
    fs::create_directories(tmp.path() / "real" / "db");
    write_file(tmp.path() / "real" / "db" / "m.db", "");
    fs::create_symlink(tmp.path() / "real" / "db" / "m.db", tmp.path() / "cwd" / "m.db");
    // The link lies directly in cwd, but its target lies in real/db. Resolving the link first is
    // what makes the db rule apply and gives real.
    EXPECT_EQ(runtime_data_dir(tmp.path() / "cwd" / "m.db", deps()), tmp.path() / "real");
}

// ----------------------------------------------------------------------------------------------- load_config

TEST_F(Loader, LoadConfigDefaults) {
    // Deployment file and example are both empty, so each value below comes from a default or from
    // a hook.
    write_file(tmp.path() / "d.toml", "");
    WorkerConfig w = load_config(tmp.path() / "d.toml", deps());
    EXPECT_TRUE(w.inputs.empty());
    // Without a [db] section the main database goes below the install root, and the other three
    // names are derived from it.
    fs::path db = root / "data" / "db";
    EXPECT_EQ(w.db_path, (db / "orvane.sqlite3").string());
    EXPECT_EQ(w.spectrogram_db_path, (db / "orvane_spectrogram.sqlite3").string());
    EXPECT_EQ(w.cache_db_path, (db / "orvane_cache.sqlite3").string());
    EXPECT_EQ(w.structure_scope_db_path, (db / "orvane_structure_scope.sqlite3").string());
    EXPECT_EQ(w.audio_stream_secret, "");
    EXPECT_EQ(w.server_timezone, "Host/Zone");
    EXPECT_FALSE(w.archive_db_path);
    EXPECT_EQ(w.clock_archive_period_gap_days, 28.0);
    EXPECT_EQ(w.clock_archive_keep_beat_hours, 24.0);
    EXPECT_EQ(w.clock_archive_keep_mp3_hours, 12.0);
    EXPECT_EQ(w.clock_archive_keep_spectro_hours, 12.0);
    EXPECT_EQ(w.clock_archive_min_beat_fraction, 0.75);
    EXPECT_EQ(w.clock_auto_archive_idle_days, 28.0);
    EXPECT_TRUE(w.plugins.empty());
}

TEST_F(Loader, LoadConfigDatabaseSiblingsAndServer) {
    // Only the main path is set. The blank cache_path counts as not given, so it is derived from
    // the trimmed main path like its siblings.
    write_file(tmp.path() / "d.toml",
               "[db]\npath = \" /srv/main.db \"\ncache_path = \"\"\n[server]\ntimezone = \" Europe/Berlin \"\n"
               "[capture]\naudio_stream_secret = \"  s3cret \"\n");
    WorkerConfig w = load_config(tmp.path() / "d.toml", deps());
    EXPECT_EQ(w.db_path, "/srv/main.db");
    EXPECT_EQ(w.spectrogram_db_path, "/srv/main_spectrogram.db");
    EXPECT_EQ(w.cache_db_path, "/srv/main_cache.db");
    EXPECT_EQ(w.structure_scope_db_path, "/srv/main_structure_scope.db");
    EXPECT_EQ(w.server_timezone, "Europe/Berlin");
    EXPECT_EQ(w.audio_stream_secret, "s3cret");
    // Blank text, false and 0 all mean that no main path was given, so the default is used. The
    // spectrogram path follows another rule, where 0 is kept as a file name.
    for (std::string main : {"\"\"", "\"  \"", "false", "0"}) {
        SCOPED_TRACE(main);
        write_file(tmp.path() / "d.toml",
                   "[db]\npath = " + main + "\nspectrogram_path = 0\n[server]\ntimezone = \"\"\n");
        WorkerConfig m = load_config(tmp.path() / "d.toml", deps());
        EXPECT_EQ(m.db_path, (root / "data" / "db" / "orvane.sqlite3").string()) << main;
        EXPECT_EQ(m.spectrogram_db_path, "0");  // the text rule keeps a non-text value's text form
        EXPECT_EQ(m.server_timezone, "Host/Zone");
    }
    // A db entry that isn't a table is treated like a missing section.
    write_file(tmp.path() / "d.toml", "db = \"text\"\n");
    EXPECT_EQ(load_config(tmp.path() / "d.toml", deps()).db_path, (root / "data" / "db" / "orvane.sqlite3").string());
}

TEST_F(Loader, LoadConfigInputsStrict) {
    // The three inputs here and the two below show that the list is replaced: the deployment
    // result has two entries, not five.
    write_file(example,
               "[[inputs]]\nalsa_device = \"e1\"\nsample_rate_hz = 1\nperiod_size_frames = 1\n"
               "[[inputs]]\nalsa_device = \"e2\"\nsample_rate_hz = 1\nperiod_size_frames = 1\n"
               "[[inputs]]\nalsa_device = \"e3\"\nsample_rate_hz = 1\nperiod_size_frames = 1\n");
    write_file(tmp.path() / "d.toml",
               "[[inputs]]\nalsa_device = \"hw:0\"\nsample_rate_hz = 48000.7\nperiod_size_frames = \" 256 \"\n"
               "[[inputs]]\nalsa_device = 7\nsample_rate_hz = \"48000\"\nchannels = true\nperiod_size_frames = -1\n");
    WorkerConfig w = load_config(tmp.path() / "d.toml", deps());
    ASSERT_EQ(w.inputs.size(), 2u);
    // The first argument is the position in the list. 48000.7 is cut to 48000, channels is missing
    // and becomes 1, and the text 256 is read despite its blanks.
    EXPECT_EQ(w.inputs[0], InputConfig(0, "hw:0", 48000, 1, 256));
    // The device number becomes text, and true counts as 1 channel. The -1 passes through because
    // the loader checks no ranges here.
    EXPECT_EQ(w.inputs[1], InputConfig(1, "7", 48000, 1, -1));
    w = load_config(example, deps());
    EXPECT_EQ(w.inputs.size(), 3u);

    struct Bad {
        std::string doc, named;
    } missing[] = {
        {"[[inputs]]\nsample_rate_hz = 1\n", "alsa_device"},
        {"[[inputs]]\nalsa_device = \"a\"\nperiod_size_frames = 1\n", "sample_rate_hz"},
        {"[[inputs]]\nalsa_device = \"a\"\nsample_rate_hz = 1\n", "period_size_frames"},
    };
    // Each row lacks one required key, and the error has to name it so that the entry can be
    // corrected.
    for (const auto& b : missing) {
        write_file(tmp.path() / "d.toml", b.doc);
        try {
            load_config(tmp.path() / "d.toml", deps());
            ADD_FAILURE() << b.doc;
        } catch (const KeyError& e) {
            EXPECT_NE(std::string(e.what()).find(b.named), std::string::npos) << e.what();
        }
    }
    // Unlike the lenient readers, a wrong number in an input is an error and not a default. The
    // text "4.0" is refused although a float would be cut to a whole number.
    for (std::string bad : {"\"4.0\"", "[1]", "{a = 1}", "inf", "nan", "\"x\""}) {
        write_file(tmp.path() / "d.toml",
                   "[[inputs]]\nalsa_device = \"a\"\nsample_rate_hz = " + bad + "\nperiod_size_frames = 1\n");
        EXPECT_THROW(load_config(tmp.path() / "d.toml", deps()), ValueError) << bad;
    }
    // These have the wrong shape, a list of text or no list at all, and raise a TypeError instead
    // of the ValueError for a bad number.
    for (std::string bad : {"inputs = [\"a\"]\n", "inputs = 3\n", "inputs = {a = 1}\n"}) {
        write_file(tmp.path() / "d.toml", bad);
        EXPECT_THROW(load_config(tmp.path() / "d.toml", deps()), TypeError) << bad;
    }
}

TEST_F(Loader, LoadConfigArchiveClampsAndPlugins) {
    struct Case {
        std::string key, value;
        double expected;
    } cases[] = {
        {"clock_archive_keep_beat_hours", "0", 1.0},       {"clock_archive_keep_beat_hours", "500", 168.0},
        {"clock_archive_keep_beat_hours", "\"36\"", 36.0}, {"clock_archive_keep_beat_hours", "\"abc\"", 24.0},
        {"clock_archive_keep_beat_hours", "true", 1.0},    {"clock_archive_keep_mp3_hours", "-5", 0.0},
        {"clock_archive_min_beat_fraction", "0.01", 0.05}, {"clock_archive_min_beat_fraction", "nan", 1.0},
        {"clock_archive_period_gap_days", "inf", 3650.0},  {"clock_archive_period_gap_days", "-inf", 1.0},
        {"clock_auto_archive_idle_days", "[1]", 28.0},     {"clock_archive_keep_spectro_hours", "1979-05-27", 12.0},
    };
    // Each value is clamped to a range of its own: 500 hours give 168, and -5 gives 0 where the
    // lower bound is 0. Values without a number, such as "abc", a list or a date, give the
    // default. NaN ends at the upper bound here, so the beat fraction becomes 1.0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value);
        write_file(tmp.path() / "d.toml", "[archive]\n" + c.key + " = " + c.value + "\ndb_path = \" /a.db \"\n");
        WorkerConfig w = load_config(tmp.path() / "d.toml", deps());
        // The last branch takes any key not named above it, so a row with a further key needs a
        // branch of its own or it would check the spectrogram hours.
        double got = c.key == "clock_archive_keep_beat_hours"     ? w.clock_archive_keep_beat_hours
                     : c.key == "clock_archive_keep_mp3_hours"    ? w.clock_archive_keep_mp3_hours
                     : c.key == "clock_archive_min_beat_fraction" ? w.clock_archive_min_beat_fraction
                     : c.key == "clock_archive_period_gap_days"   ? w.clock_archive_period_gap_days
                     : c.key == "clock_auto_archive_idle_days"    ? w.clock_auto_archive_idle_days
                                                                  : w.clock_archive_keep_spectro_hours;
        EXPECT_EQ(got, c.expected) << c.key << " = " << c.value;
        EXPECT_EQ(w.archive_db_path, std::optional<std::string>("/a.db"));
    }
    // Plugins are expected to have tables of settings, so b = 5 is dropped and a is kept.
    write_file(tmp.path() / "d.toml", "[plugins]\nb = 5\n[plugins.a]\nx = 1\n");
    WorkerConfig w = load_config(tmp.path() / "d.toml", deps());
    EXPECT_EQ(keys(w.plugins), (std::vector<std::string>{"a"}));
    EXPECT_EQ(w.plugins.at("a").as_table().at("x").as_integer(), 1);
}

TEST_F(Loader, LoadConfigMissingFiles) {
    EXPECT_THROW(load_config(tmp.path() / "none.toml", deps()), fs::filesystem_error);
    write_file(tmp.path() / "d.toml", "");
    // The deployment file is still there; removing the example alone is enough to make loading
    // fail.
    fs::remove(example);
    EXPECT_THROW(load_config(tmp.path() / "d.toml", deps()), fs::filesystem_error);
}

// The shipped example file.
TEST(ShippedExample, ParsesAndHoldsNoSecret) {
    fs::path shipped = fs::path(ORVANE_SOURCE_ROOT) / "config" / "example.toml";
    TomlTable raw = parse_toml_file(shipped);
    EXPECT_EQ(detail::_configured_secret(raw), "");
    // Searches the raw text, so a commented line with the key would fail as well.
    EXPECT_EQ(read_file(shipped).find("audio_stream_secret"), std::string::npos);
    // Values written in the example must match the defaults in code, so a change to one of them
    // has to be made in both places.
    EXPECT_EQ(parse_runtime_settings(raw), RuntimeSettings{});
    // Merging would hand an input listed here to each deployment that has none of its own.
    EXPECT_FALSE(raw.contains("inputs"));
    EXPECT_TRUE(configured_paths(raw).empty());
}

// ----------------------------------------------------------------------------------------------- runtime settings

TEST(RuntimeSettingsParse, EmptyAndWrongTables) {
    // A section of the wrong type is ignored just like a missing one, so both calls give plain
    // defaults.
    EXPECT_EQ(parse_runtime_settings(TomlTable{}), RuntimeSettings{});
    EXPECT_EQ(parse_runtime_settings(parse_toml("server = \"x\"\ncapture = 1\ndebug = []\nrecording = 2\n")),
              RuntimeSettings{});
}

TEST(RuntimeSettingsParse, ServerAndPorts) {
    struct Case {
        std::string doc;
        std::string host;
        std::int64_t port, control, ws;
    } cases[] = {
        {"[server]\nhost = \"   \"\n", "127.0.0.1", 3600, 0, 18700},
        {"[server]\nhost = \" MyHost \"\n", "MyHost", 3600, 0, 18700},
        {"[server]\nport = 0\n", "127.0.0.1", 1, 0, 18700},
        {"[server]\nport = 70000\n", "127.0.0.1", 65535, 0, 18700},
        {"[server]\nport = \"8080\"\n", "127.0.0.1", 8080, 0, 18700},
        {"[server]\nport = \"eighty\"\n", "127.0.0.1", 3600, 0, 18700},
        {"[control]\nport = -5\n", "127.0.0.1", 3600, 0, 18700},
        {"[capture]\naudio_ws_base_port = 80\n", "127.0.0.1", 3600, 0, 1024},
        {"[capture]\naudio_ws_base_port = 65000\n", "127.0.0.1", 3600, 0, 60000},
    };
    // Each port has its own range: the server port runs from 1 to 65535, the control port may be
    // 0, and the audio base port is held between 1024 and 60000. Unreadable text gives the
    // default. The host is trimmed but keeps its case, and a blank one falls back to 127.0.0.1.
    for (const auto& c : cases) {
        RuntimeSettings s = parse_runtime_settings(parse_toml(c.doc));
        EXPECT_EQ(s.server_host, c.host) << c.doc;
        EXPECT_EQ(s.server_port, c.port) << c.doc;
        EXPECT_EQ(s.control_port, c.control) << c.doc;
        EXPECT_EQ(s.capture_audio_ws_base_port, c.ws) << c.doc;
    }
}

TEST(RuntimeSettingsParse, AllowedHosts) {
    RuntimeSettings s = parse_runtime_settings(
        parse_toml("[server]\nallowed_hosts = [\" Foo.Example \", \"\", \"  \", 7, true, \"BAR\", \"bar\"]\n"));
    // Names are trimmed and put in lower case. Blank and non-text entries are dropped, while
    // duplicates stay, so BAR and bar both appear.
    EXPECT_EQ(s.allowed_hosts, (std::vector<std::string>{"foo.example", "bar", "bar"}));
    // The leading 1 is not text and is dropped. The limit of 64 counts accepted names: h63 is the
    // 65th entry of the list, and cutting the raw list first would end at h62.
    std::string many = "[server]\nallowed_hosts = [1, ";
    for (int i = 0; i < 70; ++i) many += "\"h" + std::to_string(i) + "\", ";
    many += "]\n";
    s = parse_runtime_settings(parse_toml(many));
    ASSERT_EQ(s.allowed_hosts.size(), 64u);
    EXPECT_EQ(s.allowed_hosts.front(), "h0");
    EXPECT_EQ(s.allowed_hosts.back(), "h63");
    // A single text is not taken as a list with one entry.
    EXPECT_TRUE(parse_runtime_settings(parse_toml("[server]\nallowed_hosts = \"a\"\n")).allowed_hosts.empty());
}

TEST(RuntimeSettingsParse, NiceAndFifo) {
    struct Case {
        std::string value;
        std::optional<std::int64_t> nice;
    } cases[] = {
        {"\"\"", std::nullopt},
        {"\"  \"", std::nullopt},
        {"-5", -5},
        {"\"-5\"", -5},
        {"3.9", 3},
        {"-3.9", -3},
        {"true", 1},
        {"false", 0},
        {"40", 40},
        {"\"x\"", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"[1]", std::nullopt},
    };
    // Fractions are cut toward zero, so -3.9 gives -3. The value isn't clamped, as 40 shows.
    // Whatever can't be read gives no value at all, which differs from 0, a valid setting that
    // false produces.
    for (const auto& c : cases)
        EXPECT_EQ(parse_runtime_settings(parse_toml("[capture]\nsched_nice = " + c.value + "\n")).capture_sched.nice,
                  c.nice)
            << c.value;
    EXPECT_EQ(parse_runtime_settings(TomlTable{}).capture_sched.nice, std::nullopt);
    // The priority is held between 1 and 99, unlike the nice value.
    EXPECT_EQ(parse_runtime_settings(parse_toml("[capture]\nsched_fifo_prio = 0\n")).capture_sched.fifo_prio, 1);
    EXPECT_EQ(parse_runtime_settings(parse_toml("[capture]\nsched_fifo_prio = 150\n")).capture_sched.fifo_prio, 99);
    auto s =
        parse_runtime_settings(parse_toml("[capture]\nsched = \"yes\"\nsched_fifo = 1\nsynthetic_input = \"on\"\n"));
    EXPECT_TRUE(s.capture_sched.enabled);
    EXPECT_TRUE(s.capture_sched.fifo);
    EXPECT_TRUE(s.capture_synthetic_input);
}

TEST(RuntimeSettingsParse, BackendWarningOncePerParse) {
    struct Case {
        std::string value;
        bool warns;
    } cases[] = {
        {"\"sounddevice\"", false},
        {"\" SoundDevice \"", false},
        {"\"\"", false},
        {"false", false},
        {"0", false},
        {"\" Pulse \"", true},
        {"5", true},
    };
    // sounddevice in any case, with or without blanks, is accepted silently. Blank text, false and
    // 0 count as not set. Any other value costs one warning and changes nothing in the record.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A new capture for each row keeps the counts from adding up.
        orvane::testing::LogCapture cap("orvane.config_loader");
        RuntimeSettings s = parse_runtime_settings(parse_toml("[capture]\nbackend = " + c.value + "\n"));
        EXPECT_EQ(s, RuntimeSettings{});
        EXPECT_EQ(cap.texts().size(), c.warns ? 1u : 0u) << c.value;
    }
    orvane::testing::LogCapture cap("orvane.config_loader");
    parse_runtime_settings(parse_toml("[capture]\nbackend = \" Pulse \"\n"));
    // The message shows the name after trimming and folding, so " Pulse " appears as pulse.
    EXPECT_EQ(cap.texts(),
              (std::vector<std::string>{
                  "[capture] backend 'pulse' is not supported any more (only \"sounddevice\"); ignoring it"}));
}

TEST(RuntimeSettingsParse, DebugMaintenanceStorage) {
    auto s = parse_runtime_settings(parse_toml(
        "[debug]\nlog_level = \" DEBUG \"\nperf_slow_http_ms = -10\nws_lock_slow_wait_ms = \"250\"\n"
        "[maintenance]\nstartup_vacuum = \"FORCE\"\ndb_integrity = \"smart\"\nzfs_snapshot_root = \"  /tank  \"\n"
        "[storage]\nbeat_seal_grace_s = 60\n[dsp]\nnoise_judge = \"No\"\n[processes]\nworker_monitor = \"off\"\n"));
    EXPECT_EQ(s.debug.log_level, "debug");
    // Negative limits are raised to 0, while the text 250 on the next line is read as a number.
    EXPECT_EQ(s.debug.perf_slow_http_ms, 0.0);
    EXPECT_EQ(s.debug.ws_lock_slow_wait_ms, 250.0);
    EXPECT_EQ(s.maintenance.startup_vacuum, "always");
    // The two modes use opposite names for their middle choice: smart becomes auto for the
    // integrity check, and auto becomes smart for the vacuum in the table below.
    EXPECT_EQ(s.maintenance.db_integrity, "auto");
    EXPECT_EQ(s.maintenance.zfs_snapshot_root, std::optional<std::string>("/tank"));
    // 60 seconds lie below the minimum of 600. The upper end is 604800, checked further down.
    EXPECT_EQ(s.storage.beat_seal_grace_s, 600);
    EXPECT_FALSE(s.dsp.noise_judge);
    EXPECT_FALSE(s.processes.worker_monitor);
    // Not set in the document, so it must keep its default although a neighbour in the same
    // section was changed.
    EXPECT_TRUE(s.processes.timing_gap_fill);
    struct Mode {
        std::string value, vacuum;
    } modes[] = {{"\"none\"", "skip"}, {"\"auto\"", "smart"}, {"true", "always"}, {"0", "skip"}, {"\"zzz\"", "smart"}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.value);
        EXPECT_EQ(parse_runtime_settings(parse_toml("[maintenance]\nstartup_vacuum = " + m.value + "\n"))
                      .maintenance.startup_vacuum,
                  m.vacuum);
    }
    EXPECT_EQ(parse_runtime_settings(parse_toml("[debug]\nlog_level = \"  \"\n")).debug.log_level, "info");
    EXPECT_EQ(parse_runtime_settings(parse_toml("[storage]\nbeat_seal_grace_s = 1000000\n")).storage.beat_seal_grace_s,
              604800);
    // A blank root means none, so callers can test the optional and need not check for empty text.
    EXPECT_EQ(
        parse_runtime_settings(parse_toml("[maintenance]\nzfs_snapshot_root = \" \"\n")).maintenance.zfs_snapshot_root,
        std::nullopt);
}

TEST(RuntimeSettingsParse, Recording) {
    auto r = parse_runtime_settings(
                 parse_toml("[recording]\nclock_ids = [3, \"4\", 4.9, \"x\", true, 3]\nformat = \" WAV32F \"\n"
                            "file_minutes = 0.5\nkeep_hours = 0\nmax_total_gb = 0\nmin_free_gb = -1\n"
                            "dir = \"  /srv/rec \"\nenabled = \"TRUE\"\n"))
                 .recording;
    // "x" is dropped, 4.9 is cut to 4 and true counts as 1. Order and duplicates are kept, so 3
    // appears twice.
    EXPECT_EQ(r.clock_ids, (std::vector<std::int64_t>{3, 4, 4, 1, 3}));
    EXPECT_EQ(r.format, "wav32f");
    // This and the next three values lie below their minimum and are raised to it. The total size
    // ends at 0.1 and not at 0, whereas the free space limit may be 0.
    EXPECT_EQ(r.file_minutes, 1.0);
    EXPECT_EQ(r.keep_hours, 1.0);
    EXPECT_EQ(r.max_total_gb, 0.1);
    EXPECT_EQ(r.min_free_gb, 0.0);
    EXPECT_EQ(r.dir, std::optional<std::string>("/srv/rec"));
    EXPECT_TRUE(r.enabled);
    // A single number is not a list, so no clocks are selected. false isn't a usable format name
    // and gives flac, and the file length is capped at 1440 minutes.
    r = parse_runtime_settings(
            parse_toml("[recording]\nclock_ids = 3\nformat = false\nfile_minutes = 5000\ndir = \"\"\n"))
            .recording;
    EXPECT_TRUE(r.clock_ids.empty());
    EXPECT_EQ(r.format, "flac");
    EXPECT_EQ(r.file_minutes, 1440.0);
    EXPECT_EQ(r.dir, std::nullopt);
    // An unknown format falls back without an error, so a misspelled name still gives a recording,
    // in flac.
    EXPECT_EQ(parse_runtime_settings(parse_toml("[recording]\nformat = \"mp3\"\n")).recording.format, "flac");
}
