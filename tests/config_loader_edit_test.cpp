// Line-preserving edits of the deployment file, the audio stream secret and the runtime settings cache.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane/config_loader.hpp"
#include "orvane/errors.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::config_loader;

namespace {

using TempRoot = orvane::testing::TempDir;
using orvane::testing::file_mode;
using orvane::testing::read_file;

// The chmod comes after the write so that the mode is exact whatever the umask is, and so that a
// rewrite of an existing file resets it too. The mode checks below rely on this.
void write(const fs::path& p, const std::string& text, mode_t mode = 0644) {
    orvane::testing::write_file(p, text);
    ::chmod(p.c_str(), mode);
}

// Gives each test its own install root with an example file, plus a deployment path that
// WORKER_CONFIG points at. The deployment file itself isn't created, so a test that needs one
// writes it first.
class Edits : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it, and members are initialized
    // in the order they are declared.
    TempRoot tmp;
    fs::path root = tmp.path() / "app";
    fs::path example = root / "config" / "example.toml";
    fs::path local = root / "config" / "local.toml";
    fs::path cfg = tmp.path() / "cfg" / "config.toml";
    std::string random = std::string(32, '\xff');

    // The hooks capture this, so later changes to cfg or random are seen by a Deps made earlier,
    // and a Deps must not outlive the fixture.
    Deps deps() {
        Deps d;
        d.folders.platform = "linux";
        d.folders.is_product_build = [] { return false; };
        d.folders.install_root = root;
        // Every other variable reads as unset, which keeps the environment of the test run out of
        // the results.
        d.folders.getenv = [this](const std::string& n) -> std::optional<std::string> {
            if (n == "WORKER_CONFIG") return cfg.string();
            return std::nullopt;
        };
        // The size check pins the strength of the secret: 32 bytes are 256 bits. The bytes come
        // from a member so that a test can predict the encoded text.
        d.random_bytes = [this](std::size_t n) {
            EXPECT_EQ(n, 32u);
            return random;
        };
        d.host_timezone = [] { return std::string("UTC"); };
        return d;
    }
    // Builds fresh hooks for each call and returns the path that was really written, which differs
    // from the configured one when that is a link.
    fs::path set(std::string_view section, std::string_view key, const TomlValue& v, WriteOptions o = {}) {
        return write_deployment_value(section, key, v, o, deps());
    }
    void SetUp() override { write(example, "[server]\nport = 3600\n"); }
};

// 256 one bits split into 42 groups of six, each worth 63 and written as _, with four bits left
// over. Padded with two zero bits they make 111100, which is 60, and character 60 of the URL-safe
// base64 alphabet is 8.
const std::string kSecret43 = std::string(42, '_') + "8";  // 32 bytes 0xff

}  // namespace

// ----------------------------------------------------------------------------------------------- pure edits

TEST(WithKeyLine, Cases) {
    // The replacement is a whole line with its line feed, so an old line loses its indentation and
    // comment. A missing key goes directly below the header, and a missing section goes to the end
    // after one blank line, which is left out when the text so far is empty or blank.
    const std::string L = "host = \"h\"\n";
    struct Case {
        std::string name, text, expected;
    } cases[] = {
        {"replace keeps the rest", "# top\n[server]\n  host   =  \"old\"   # c\nport = 1\n[other]\nhost = 2\n",
         "# top\n[server]\nhost = \"h\"\nport = 1\n[other]\nhost = 2\n"},
        {"insert after header", "[server]\n# comment\nport = 1\n", "[server]\nhost = \"h\"\n# comment\nport = 1\n"},
        {"header variants", "[ server\t]  # main\nport = 1\n", "[ server\t]  # main\nhost = \"h\"\nport = 1\n"},
        {"last header without line feed", "a = 1\n[server]", "a = 1\n[server]\nhost = \"h\"\n"},
        {"no section", "a = 1\n", "a = 1\n\n[server]\nhost = \"h\"\n"},
        {"no section, unterminated", "a = 1", "a = 1\n\n[server]\nhost = \"h\"\n"},
        {"empty text", "", "[server]\nhost = \"h\"\n"},
        {"blank text", "  \n", "  \n[server]\nhost = \"h\"\n"},
        {"sub-table, array of tables, commented header", "[server.tls]\nhost = 1\n[[server]]\n# [server]\n",
         "[server.tls]\nhost = 1\n[[server]]\n# [server]\n\n[server]\nhost = \"h\"\n"},
        {"longer and commented keys", "[server]\nhostname = 1\n# host = 2\n",
         "[server]\nhost = \"h\"\nhostname = 1\n# host = 2\n"},
        {"bracket line ends the section", "[server]\nlist = [\n[1]]\nhost = 1\n",
         "[server]\nhost = \"h\"\nlist = [\n[1]]\nhost = 1\n"},
        {"first of two sections only", "[server]\nport = 1\n[server]\nhost = 1\n",
         "[server]\nhost = \"h\"\nport = 1\n[server]\nhost = 1\n"},
        {"only the first matching line", "[server]\nhost = 1\nhost = 2\n", "[server]\nhost = \"h\"\nhost = 2\n"},
    };
    // The edit looks at lines and doesn't parse. In the bracket row, [1]] starts like a header and
    // ends the section, so the host below it is missed and a second one is inserted. The result is
    // not valid TOML; write_deployment_value is the layer that catches it.
    for (const auto& c : cases) EXPECT_EQ(detail::_with_key_line(c.text, "server", "host", L), c.expected) << c.name;
    // The section name is taken literally.
    EXPECT_EQ(detail::_with_key_line("[a.b]\n", "a.b", "k", "k = 1\n"), "[a.b]\nk = 1\n");
    // If the dot were used as a pattern, [axb] would pass for [a.b] and the key would land in the
    // wrong section.
    EXPECT_EQ(detail::_with_key_line("[axb]\n", "a.b", "k", "k = 1\n"), "[axb]\n\n[a.b]\nk = 1\n");
}

TEST(WithSecret, Cases) {
    // The comment is part of the line, so replacing an old secret also replaces whatever comment
    // stood behind it, as the row with 'old' # x shows.
    const std::string line = "audio_stream_secret = \"S\"  # generated on first start; keep private\n";
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"", "[capture]\n" + line},
        {"a = 1", "a = 1\n\n[capture]\n" + line},
        {"[capture]", "[capture]\n" + line},
        {"[capture]\n  audio_stream_secret= 'old' # x\nb = 1\n", "[capture]\n" + line + "b = 1\n"},
        {"[capture]\naudio_stream_secret_old = 1\n", "[capture]\n" + line + "audio_stream_secret_old = 1\n"},
        {"[capture]\n[x]\naudio_stream_secret = 1\n", "[capture]\n" + line + "[x]\naudio_stream_secret = 1\n"},
        {"[capture.relay]\n", "[capture.relay]\n\n[capture]\n" + line},
        {"capture = {a = 1}\n", "capture = {a = 1}\n\n[capture]\n" + line},
    };
    // The last row yields a text that defines capture twice. This helper doesn't notice;
    // ensure_audio_stream_secret refuses such a file before it is written.
    for (const auto& c : cases) EXPECT_EQ(detail::_with_secret(c.text, "S"), c.expected) << c.text;
}

// An empty result means that no secret is configured, whether the key is missing, blank, or
// capture isn't a table. A number counts in its text form, so 42 is a secret.
TEST(ConfiguredSecret, Cases) {
    EXPECT_EQ(detail::_configured_secret(parse_toml("[capture]\naudio_stream_secret = \"  s  \"\n")), "s");
    EXPECT_EQ(detail::_configured_secret(parse_toml("[capture]\naudio_stream_secret = \"   \"\n")), "");
    EXPECT_EQ(detail::_configured_secret(parse_toml("[capture]\n")), "");
    EXPECT_EQ(detail::_configured_secret(parse_toml("capture = 1\n")), "");
    EXPECT_EQ(detail::_configured_secret(parse_toml("[capture]\naudio_stream_secret = 42\n")), "42");
}

// ----------------------------------------------------------------------------------------------- file edits

TEST_F(Edits, ReplacementKeepsEveryOtherByte) {
    // Holds a host in two sections, odd spacing and an old comment, so that a change outside the
    // one line in [server] would show. The new comment replaces # old instead of joining it.
    const std::string before = "# mine\n\n[server]\n  host =  \"x\"  # old\nport = 8000\n[paths]\nhost = 1\n";
    write(cfg, before, 0640);
    fs::path out = set("server", "host", "127.0.0.1", {.comment = "pinned"});
    EXPECT_EQ(out, cfg);
    EXPECT_EQ(read_file(cfg), "# mine\n\n[server]\nhost = \"127.0.0.1\"  # pinned\nport = 8000\n[paths]\nhost = 1\n");
    // The rewrite has to carry over the mode of the existing file; the 0600 of a newly created
    // file would take read access from the group.
    EXPECT_EQ(file_mode(cfg), 0640u);
}

TEST_F(Edits, CrLfFileKeepsItsLineEnds) {
    write(cfg, "# a\r\n[server]\r\nport = 1\r\n");
    set("server", "port", 2);
    // The new line ends in CR LF like its neighbours. A plain line feed here would leave the file
    // with mixed line ends.
    EXPECT_EQ(read_file(cfg), "# a\r\n[server]\r\nport = 2\r\n");
}

TEST_F(Edits, RenderedValues) {
    struct Case {
        TomlValue v;
        std::string line;
    } cases[] = {
        {TomlValue(true), "k = true\n"},
        {TomlValue(-5), "k = -5\n"},
        {TomlValue(2.0), "k = 2.0\n"},
        {TomlValue(1e16), "k = 1e+16\n"},
        {TomlValue(std::numeric_limits<double>::infinity()), "k = inf\n"},
        {TomlValue("a\"b\\c\n\t\x01\xc3\xa9"), "k = \"a\\\"b\\\\c\\n\\t\\u0001\\u00e9\"\n"},
        {TomlValue("\xf0\x9f\x95\xb0"), "k = \"\xf0\x9f\x95\xb0\"\n"},  // beyond U+FFFF: written as itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Starts each row from an empty section, so the key is always inserted and never replaces
        // the one from the row before.
        write(cfg, "[s]\n");
        set("s", "k", c.v);
        EXPECT_EQ(read_file(cfg), "[s]\n" + c.line) << toml_debug_form(c.v);
        EXPECT_EQ(parse_toml_file(cfg).at("s").as_table().at("k"), c.v);
    }
}

TEST_F(Edits, RefusalsWriteNothing) {
    // Valid TOML that the line edit misreads: [1]] looks like a header and ends [server], so host
    // and multi below it are not found. Setting either would insert a second copy under the
    // header, and the edited text no longer parses.
    const std::string before = "[server]\nlist = [\n[1]]\nhost = 1\nmulti = \"\"\"\nx\"\"\"\n";
    write(cfg, before);
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"duplicate", [&] { set("server", "host", "h"); }, "could not set [server] host in " + cfg.string() + ": "},
        {"multi-line value", [&] { set("server", "multi", "y"); }, "could not set [server] multi in "},
        {"nan", [&] { set("server", "n", std::numeric_limits<double>::quiet_NaN()); }, "(read back nan)"},
        {"dotted section", [&] { set("a.b", "k", 1); }, "not a bare TOML key"},
        {"quoted key", [&] { set("server", "a key", 1); }, "not a bare TOML key"},
        {"injected line", [&] { set("server", "k\nport", 1); }, "not a bare TOML key"},
        {"comment with line break", [&] { set("server", "k", 1, {.comment = "a\n[x]"}); }, "line break"},
        {"comment with CR", [&] { set("server", "k", 1, {.comment = "a\rb"}); }, "line break"},
    };
    // The nan row parses but still fails, because the value read back is compared with the one
    // requested and NaN never equals itself. A line break in a key or comment would add a line of
    // its own, such as a [x] header, and is refused.
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name;
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        // Checked after each row, because the edited text must be verified before the file is
        // touched.
        EXPECT_EQ(read_file(cfg), before) << c.name;
    }
    // An array can't be rendered on one of these lines at all, so it is a TypeError and not the
    // ValueError used for bad names and failed edits.
    EXPECT_THROW(set("server", "k", TomlValue(TomlArray{1})), TypeError);
    try {
        set("server", "k", TomlValue(TomlArray{1}));
    } catch (const TypeError& e) {
        EXPECT_EQ(std::string(e.what()), "unsupported TOML value [1]");
    }
    // A parse failure carries the reader's error as its cause.
    try {
        set("server", "host", "h");
    } catch (const ValueError& e) {
        // rethrow_if_nested does nothing when no cause is attached, so this also fails if the
        // ParseError was dropped on the way.
        EXPECT_THROW(std::rethrow_if_nested(e), ParseError);
    }
    // A read-back mismatch names the value read back.
    write(cfg, "server = 1\n");
    try {
        set("server", "host", "h");
        ADD_FAILURE();
    } catch (const ValueError&) {}
    write(cfg, "[server]\n[server.host]\n");
}

TEST_F(Edits, NewFileOnlyAtDefaultPath) {
    auto d = deps();
    d.folders.getenv = [](const std::string&) { return std::nullopt; };  // config_path() is local.toml
    fs::path out = write_deployment_value("server", "port", 8000, {}, d);
    EXPECT_EQ(out, local);
    // The file didn't exist, so it starts with the standard header, then a blank line and the new
    // section.
    EXPECT_EQ(read_file(local), std::string(_NEW_FILE_HEADER) + "\n[server]\nport = 8000\n");
    // A created file is readable by its owner alone, since the same file may later hold the audio
    // stream secret.
    EXPECT_EQ(file_mode(local), 0600u);
    // A path given by the caller must exist already. Creating it would hide a mistyped name behind
    // a new file that holds a single key.
    try {
        set("server", "port", 1, {.path = tmp.path() / "missing.toml"});
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(std::string(e.what()), "config not found: " + (tmp.path() / "missing.toml").string() +
                                             " (set WORKER_CONFIG or create the file)");
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "missing.toml"));
    // The message names the path as it was given, not its resolved form.
    auto rel = deps();
    // With a current folder set, the relative path below could be turned into an absolute one,
    // which makes the wording of the message a real check.
    rel.current_dir = [this] { return tmp.path(); };
    try {
        write_deployment_value("server", "port", 1, {.path = fs::path("sub/../missing.toml")}, rel);
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "config not found: sub/../missing.toml (set WORKER_CONFIG or create the file)");
    }
}

TEST_F(Edits, ExampleFileIsNeverWritten) {
    const std::string before = read_file(example);
    // Reaches the example under another name, so a comparison of path text alone would let the
    // write through.
    fs::create_symlink(example, tmp.path() / "via-link.toml");
    for (fs::path p : {example, tmp.path() / "via-link.toml"}) {
        SCOPED_TRACE(p.string());
        try {
            set("server", "port", 1, {.path = p});
            ADD_FAILURE();
        } catch (const ValueError& e) {
            // Both rows expect the example's own path in the message, also when the caller passed
            // the link.
            EXPECT_EQ(std::string(e.what()),
                      example.string() + " is never written; point WORKER_CONFIG at a deployment file");
        }
    }
    fs::remove(example);
    // The example is gone now, yet the error stays a ValueError and not the missing-file error:
    // the refusal comes before the check for existence.
    EXPECT_THROW(set("server", "port", 1, {.path = example}), ValueError);
    write(example, before);
    EXPECT_EQ(read_file(example), before);
}

TEST_F(Edits, SymlinkedConfigReplacesTargetAndKeepsLink) {
    fs::path real = tmp.path() / "real" / "config.toml";
    write(real, "[server]\n");
    // create_symlink makes no folders, and nothing has been written to cfg yet that would have
    // created its parent.
    fs::create_directories(cfg.parent_path());
    fs::create_symlink(real, cfg);
    // The call returns the target and not the link it was given.
    EXPECT_EQ(set("server", "port", 5), real);
    // Replacing the file at the configured path itself would turn the link into a plain file and
    // leave the real one unchanged.
    EXPECT_TRUE(fs::is_symlink(cfg));
    EXPECT_EQ(read_file(real), "[server]\nport = 5\n");
}

// ----------------------------------------------------------------------------------------------- secret

TEST_F(Edits, SecretNewFileLayout) {
    auto d = deps();
    // With WORKER_CONFIG unset the path falls back to local.toml, which doesn't exist yet and may
    // be created.
    d.folders.getenv = [](const std::string&) { return std::nullopt; };
    orvane::testing::LogCapture cap("orvane.config_loader");
    std::string secret = ensure_audio_stream_secret(std::nullopt, d);
    EXPECT_EQ(secret, kSecret43);
    EXPECT_EQ(read_file(local),
              std::string(_NEW_FILE_HEADER) + "\n[capture]\naudio_stream_secret = \"" + kSecret43 +
                  "\"  # generated on first start; keep private\n\n[server]\n"
                  "host = \"127.0.0.1\"  # this computer only; App settings > Remote Access changes it\n");
    EXPECT_EQ(file_mode(local), 0600u);
    // The message names the file and leaves the secret out; the exact comparison also rules out
    // further log lines.
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"generated a new audio relay secret in " + local.string()}));
}

TEST_F(Edits, SecretAlphabetFromRandomSource) {
    random.clear();
    // The step of 37 spreads the byte values, and the cast wraps them past 255. The first three
    // are 11, 48 and 85, which encode to CzBV; the full text contains both - and _, the two
    // characters in which the URL-safe alphabet differs from plain base64.
    for (int i = 0; i < 32; ++i) random.push_back(static_cast<char>(i * 37 + 11));
    write(cfg, "");
    std::string s = ensure_audio_stream_secret(cfg, deps());
    EXPECT_EQ(s, "CzBVep_E6Q4zWH2ix-wRNluApcrvFDleg6jN8hc8YYY");
    // The real source gives 43 characters of the URL-safe alphabet.
    auto d = deps();
    // A null hook selects the built-in random source.
    d.random_bytes = nullptr;
    write(cfg, "");
    s = ensure_audio_stream_secret(cfg, d);
    // 256 bits at six per character need 43 characters; the usual = padding is left off.
    ASSERT_EQ(s.size(), 43u);
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
}

TEST_F(Edits, ExistingSecretIsKeptAndLegacyHostPinned) {
    // A file with a secret but no host. The secret is returned trimmed, while its line in the file
    // keeps the blanks.
    write(cfg, "[capture]\naudio_stream_secret = \" kept \"\n", 0640);
    orvane::testing::LogCapture cap("orvane.config_loader");
    EXPECT_EQ(ensure_audio_stream_secret(cfg, deps()), "kept");
    const std::string pinned =
        "[capture]\naudio_stream_secret = \" kept \"\n\n[server]\n"
        "host = \"0.0.0.0\"  # kept from before Orvane defaulted to this computer only\n";
    EXPECT_EQ(read_file(cfg), pinned);
    EXPECT_EQ(file_mode(cfg), 0640u);
    // The second call finds both secret and host and must leave the file alone, so repeated starts
    // don't add sections.
    EXPECT_EQ(ensure_audio_stream_secret(cfg, deps()), "kept");
    EXPECT_EQ(read_file(cfg), pinned);
    // A host of any value stops the pin.
    write(cfg, "[server]\nhost = 5\n[capture]\naudio_stream_secret = \"k\"\n");
    ensure_audio_stream_secret(cfg, deps());
    EXPECT_EQ(read_file(cfg), "[server]\nhost = 5\n[capture]\naudio_stream_secret = \"k\"\n");
    // The word searched for is the secret itself, so no message may contain it.
    for (const auto& t : cap.texts()) EXPECT_EQ(t.find("kept"), std::string::npos) << t;
}

TEST_F(Edits, BlankSecretReplacedInPlaceWithHostInSameWrite) {
    // A blank secret counts as none. The [server] table exists without a host, so both edits fall
    // inside existing sections and the lines around them must survive.
    write(cfg, "# keep\n[server]\nport = 9\n[capture]\naudio_stream_secret = \"  \"\nsched = true\n", 0644);
    orvane::testing::LogCapture cap("orvane.config_loader");
    std::string s = ensure_audio_stream_secret(cfg, deps());
    EXPECT_EQ(read_file(cfg),
              "# keep\n[server]\nhost = \"127.0.0.1\"  # this computer only; App settings > Remote Access "
              "changes it\nport = 9\n[capture]\naudio_stream_secret = \"" +
                  s + "\"  # generated on first start; keep private\nsched = true\n");
    // The file now holds a secret: others lose read access, owner and group keep theirs.
    EXPECT_EQ(file_mode(cfg), 0640u);
    // The message about read permission comes first. The loop then checks that neither text
    // reveals the new secret.
    auto texts = cap.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("read permission"), std::string::npos);
    for (const auto& t : texts) EXPECT_EQ(t.find(s), std::string::npos) << t;
}

TEST_F(Edits, ServerNotATableWarnsAndStillReturnsSecret) {
    // With server given as text, a [server] table can't be added without breaking the file.
    write(cfg, "server = \"x\"\n", 0600);
    orvane::testing::LogCapture cap("orvane.config_loader");
    std::string s = ensure_audio_stream_secret(cfg, deps());
    EXPECT_EQ(s, kSecret43);
    // The secret edit is kept although the host edit failed: the secret is on disk, and the host
    // problem is no more than a warning that asks for a change by hand.
    EXPECT_EQ(detail::_configured_secret(parse_toml_file(cfg)), s);
    EXPECT_EQ(cap.texts().back(), "could not write [server] host to " + cfg.string() + "; set it by hand");
}

TEST_F(Edits, SecretRefusals) {
    try {
        // Like set, a named path that doesn't exist is reported and not created.
        ensure_audio_stream_secret(tmp.path() / "missing.toml", deps());
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(std::string(e.what()), "config not found: " + (tmp.path() / "missing.toml").string() +
                                             " (set WORKER_CONFIG or create the file)");
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "missing.toml"));
    try {
        // The example holds no secret and can't be given one, so the call fails instead of
        // returning a secret that would be lost at the next start.
        ensure_audio_stream_secret(example, deps());
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  example.string() +
                      " has no audio relay secret and is never written; point WORKER_CONFIG at a "
                      "deployment file (default config/local.toml)");
    }
    // A [capture] given inline: the appended header breaks the file, so nothing is written.
    write(cfg, "capture = {a = 1}\n");
    try {
        ensure_audio_stream_secret(cfg, deps());
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "could not add [capture] audio_stream_secret to " + cfg.string() +
                                             " automatically; add it by hand, e.g. audio_stream_secret = "
                                             "\"<random string>\"");
    }
    // The failed edit leaves the inline table exactly as it was.
    EXPECT_EQ(read_file(cfg), "capture = {a = 1}\n");
    // This file is broken before any edit, so the reader's own ParseError reaches the caller.
    write(cfg, "broken [\n");
    EXPECT_THROW(ensure_audio_stream_secret(cfg, deps()), ParseError);
}

// ----------------------------------------------------------------------------------------------- runtime settings

class Settings : public Edits {
protected:
    // The settings cache outlives a single test, so it is cleared on both sides. The base SetUp
    // has to be called by hand because this override replaces it, and it writes the example file.
    void SetUp() override {
        Edits::SetUp();
        set_runtime_settings(std::nullopt);
    }
    // A registered setter captures a local variable of the test body by reference, so it must be
    // removed once that body has ended.
    void TearDown() override {
        set_runtime_settings(std::nullopt);
        register_noise_judge_setter(nullptr);
    }
};

TEST_F(Settings, ReadOnceWarnOnceOverrideAndClear) {
    orvane::testing::LogCapture cap("orvane.config_loader");
    // The failed read is cached as well: the defaults it returns stay in force even after the file
    // appears.
    RuntimeSettings first = runtime_settings(deps());  // no file yet
    EXPECT_EQ(first, RuntimeSettings{});
    write(cfg, "[server]\nport = 1234\n");
    EXPECT_EQ(runtime_settings(deps()).server_port, 3600);  // cached, not read again
    ASSERT_EQ(cap.texts().size(), 1u);
    // rfind with position 0 tests for a prefix. The reason in the brackets is left open, since its
    // wording comes from the failed read.
    EXPECT_EQ(cap.texts()[0].rfind("config " + cfg.string() + " unreadable (", 0), 0u);
    EXPECT_NE(cap.texts()[0].find("); using default runtime settings"), std::string::npos);

    RuntimeSettings mine;
    mine.server_host = "10.0.0.1";
    // Settings passed in replace the cached ones.
    set_runtime_settings(mine);
    EXPECT_EQ(runtime_settings(deps()), mine);
    // Clearing drops both the override and the earlier read, so the next call reads the file and
    // finds 1234.
    set_runtime_settings(std::nullopt);
    EXPECT_EQ(runtime_settings(deps()).server_port, 1234);
    EXPECT_EQ(cap.texts().size(), 1u);
}

TEST_F(Settings, ApplyDspSettings) {
    // No setter is registered yet, and the call reports that instead of dropping the setting
    // silently.
    EXPECT_THROW(apply_dsp_settings(RuntimeSettings{}, std::nullopt, deps()), LoadError);
    // Starts empty, so a setter that was never called can be told from one called with false.
    std::optional<bool> sw;
    register_noise_judge_setter([&](bool v) { sw = v; });
    RuntimeSettings off;
    off.dsp.noise_judge = false;
    apply_dsp_settings(off, tmp.path() / "unreadable.toml", deps());  // the record wins; the path is not read
    EXPECT_EQ(sw, false);
    // A path named by the caller has to be readable. The fallback to defaults belongs to the call
    // without a path, and the next line checks that the failure left the switch alone.
    EXPECT_THROW(apply_dsp_settings(std::nullopt, tmp.path() / "unreadable.toml", deps()), fs::filesystem_error);
    EXPECT_EQ(sw, false);
    apply_dsp_settings(std::nullopt, std::nullopt, deps());  // unreadable configuration: the default
    EXPECT_EQ(sw, true);
    // Text forms such as "off" reach the switch as a real bool.
    write(cfg, "[dsp]\nnoise_judge = \"off\"\n");
    apply_dsp_settings(std::nullopt, cfg, deps());
    EXPECT_EQ(sw, false);
    // Clears the cached settings so that the call without a path sees the file now on disk.
    set_runtime_settings(std::nullopt);
    apply_dsp_settings(std::nullopt, std::nullopt, deps());
    EXPECT_EQ(sw, false);
}

TEST(Telemetry, Endpoint) {
    struct Case {
        std::string doc;
        std::optional<std::string> expected;
    } cases[] = {
        {"[telemetry]\nendpoint = \"https://t.example/v1\"\n", "https://t.example/v1"},
        {"[telemetry]\nendpoint = \"http://\"\n", "http://"},
        {"[telemetry]\nendpoint = \"HTTPS://t\"\n", std::nullopt},
        {"[telemetry]\nendpoint = \" https://t\"\n", std::nullopt},
        {"[telemetry]\nendpoint = \"ftp://t\"\n", std::nullopt},
        {"[telemetry]\nendpoint = 5\n", std::nullopt},
        {"telemetry = \"https://t\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(telemetry_table(parse_toml(c.doc)), c.expected) << c.doc;
}

namespace {

// Each .b opens one more table inside the last. The port line before it is valid, so a reader that
// kept what it had parsed up to the fault would be noticed.
std::string deep_dotted_key() {
    std::string key = "a";
    for (int i = 0; i < 20000; ++i) key += ".b";
    return "[server]\nport = 4000\n" + key + " = 1\n";
}

// data_dir comes before the oversized header on purpose: a folder lookup that used the readable
// part of the file would return /elsewhere instead of the default.
std::string deep_header() {
    std::string header = "[paths]\ndata_dir = \"/elsewhere\"\n[t";
    for (int i = 0; i < 30000; ++i) header += ".t";
    return header + "]\n";
}

}  // namespace

// A document nested far deeper than any real file (a dotted key of 20,000 parts, a header of 30,000)
// is an invalid file to every reader, which then does what it does with any invalid file.
TEST_F(Edits, DeeplyNestedDocumentsAreInvalidToEveryReader) {
    const struct {
        const char* name;
        std::string text;
    } docs[] = {{"dotted key", deep_dotted_key()}, {"table header", deep_header()}};
    // Both edit functions must refuse without touching the file, so its text is compared after
    // each of them.
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc.name);
        write(cfg, doc.text, 0600);
        EXPECT_THROW(load_raw_config(cfg, deps()), ValueError);
        // The folder model: the defaults.
        EXPECT_EQ(paths::data_dir(deps().folders), root / "data");
        // Line edits: refused, the file as it was.
        EXPECT_THROW(set("server", "host", "h"), ValueError);
        EXPECT_EQ(read_file(cfg), doc.text);
        EXPECT_THROW(ensure_audio_stream_secret(cfg, deps()), ValueError);
        EXPECT_EQ(read_file(cfg), doc.text);
    }
    // The same folder model reads a file that is merely large.
    write(cfg, "[paths]\ndata_dir = \"/elsewhere\"\n", 0600);
    EXPECT_EQ(paths::data_dir(deps().folders), fs::path("/elsewhere"));
}
