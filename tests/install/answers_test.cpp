/*
 * Tests the installer's answers record from its defaults through to the messages it refuses with.
 * Data follows one path: load_toml reads a file, from_mapping lays its keys over a base record by
 * kind alone, and validate later judges ranges, folders and combinations. The tests keep these
 * stages apart, so a port of 70000 passes the mapping and is refused only by validate. Most tests
 * walk a table of cases in which a refusal is a catalogue key with its fields, rendered and
 * compared with the text of the failed call. File tests build their inputs below a temporary root.
 */
#include "orvane/install/answers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "orvane/text/catalog.hpp"
#include "orvane/text/text.hpp"
#include "support/deep_toml.hpp"
#include "support/refusal.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install {
namespace {

namespace fs = std::filesystem;

// The message a refusal must carry: the catalogue text of the key with its fields.
struct Expected {
    std::string key;
    // Values are given as they appear in the message, quoting included: an action of Install is
    // expected as 'Install' with its single quotes, a port of 0 as a bare 0.
    text::Fields fields;
};

// Both sides of such a comparison go through the catalogue, so rewording a text does not break the
// case tables. The literal wording is pinned separately, for two messages only.
std::string message_of(const Expected& e) { return t(e.key, e.fields); }

using orvane::testing::refusal;

// validate refuses the default record for its missing licence consent, so cases that probe another
// rule start from this record instead.
Answers accepted() { return Answers().with_accept_licence(true); }

// ---- The record -------------------------------------------------------------------------------------

TEST(AnswersRecord, DefaultsAndChangedCopies) {
    Answers a;
    EXPECT_EQ(a.action(), "install");
    EXPECT_FALSE(a.accept_licence());
    // A path does not convert to bool, so this checks that no folder was chosen at all, which is
    // different from an empty path.
    EXPECT_FALSE(a.install_dir());
    EXPECT_FALSE(a.tray());
    EXPECT_TRUE(a.w32time());
    EXPECT_EQ(a.port(), 3600);
    EXPECT_TRUE(a.start());
    EXPECT_FALSE(a.user());
    EXPECT_FALSE(a.gear_photos());
    EXPECT_EQ(a.consent_by(), "installer-headless");

    // Each with_ call returns a record that carries the earlier changes too. The consent switch is
    // set by its name here and must then show both in clock_data() and in consent_field().
    Answers b = a.with_tray(false).with_payload(fs::path("/tmp/p")).with_consent_field("clock_data", true);
    EXPECT_EQ(a, Answers());  // the original is untouched
    EXPECT_EQ(b.tray(), false);
    EXPECT_EQ(b.payload(), fs::path("/tmp/p"));
    EXPECT_EQ(b.clock_data(), true);
    EXPECT_EQ(b.consent_field("clock_data"), true);
    EXPECT_EQ(b.port(), 3600);
    EXPECT_NE(a, b);
    // Designated initialisers must follow the declaration order of the members, so reordering the
    // members can stop this line from compiling.
    EXPECT_EQ(b, Answers({.tray = false, .payload = fs::path("/tmp/p"), .clock_data = true}));
    // Being a known field is not enough: port is a field but not a consent switch, so setting it
    // by this route must throw.
    EXPECT_THROW(a.with_consent_field("port", true), KeyError);
}

// ALL_FIELDS is one longer than FIELDS because of consent_by, which stands last and is not a field
// an answers file may set. Adding an ordinary field means raising both counts. The loops catch a
// name that was added to a helper table but is not a known field.
TEST(AnswersRecord, Tables) {
    EXPECT_EQ(FIELDS.size(), 19u);
    EXPECT_EQ(ALL_FIELDS.size(), 20u);
    EXPECT_EQ(ALL_FIELDS.back(), "consent_by");
    EXPECT_FALSE(is_field("consent_by"));
    for (auto f : FIELDS) EXPECT_TRUE(is_field(f)) << f;
    for (auto f : BOOLS) EXPECT_TRUE(is_field(f)) << f;
    for (auto f : PATHS) EXPECT_TRUE(is_field(f)) << f;
    for (auto [field, kind] : CONSENT_FIELDS) EXPECT_TRUE(is_bool_field(field)) << field;
}

// ---- validate ---------------------------------------------------------------------------------------

struct ValidateCase {
    const char* name;
    Answers answers;
    std::optional<Expected> refused;  // none: accepted
};

// Compared as text inside the message, so the order of the actions and the separators count as
// well as the names.
const std::string kActions = "install, upgrade, repair, uninstall";

// Rows with two faults pin the order of the checks, since only the first refusal is reported: the
// action comes before the port and the licence, install_dir before data_dir, and a control
// character before the absolute test, as the relative folder with an escape shows. Uninstalling
// lifts the need for the licence but not the folder checks.
std::vector<ValidateCase> validate_cases() {
    const Answers ok = accepted();
    // The data folder is refused when its written components begin with those of the program
    // folder. So /opt//orvane/./data counts as inside /opt/orvane, and so does
    // /opt/orvane/../data, although it leads to /opt/data. The reverse nesting passes. With no
    // install_dir given the comparison is not made against the default folder, so /opt/orvane/data
    // is accepted.
    return {
        {"defaults need the licence", Answers(), Expected{"installer.answers.accept_licence", {}}},
        {"uninstall needs no licence", Answers().with_action("uninstall"), std::nullopt},
        {"accepted defaults", ok, std::nullopt},
        {"action case counts", ok.with_action("Install"),
         Expected{"installer.answers.bad_action", {{"actions", kActions}, {"got", "'Install'"}}}},
        {"bad action before bad port", ok.with_action("reinstall").with_port(0),
         Expected{"installer.answers.bad_action", {{"actions", kActions}, {"got", "'reinstall'"}}}},
        {"bad action before the licence", Answers().with_action("x"),
         Expected{"installer.answers.bad_action", {{"actions", kActions}, {"got", "'x'"}}}},
        {"uninstall may remove data", Answers().with_action("uninstall").with_remove_data(true), std::nullopt},
        {"remove_data outside uninstall", ok.with_action("repair").with_remove_data(true),
         Expected{"installer.answers.remove_data_only_uninstall", {}}},
        {"relative install_dir", ok.with_install_dir(fs::path("opt/orvane")),
         Expected{"installer.answers.not_absolute", {{"name", "install_dir"}, {"got", "'opt/orvane'"}}}},
        {"both relative: install_dir named", ok.with_install_dir(fs::path("a")).with_data_dir(fs::path("b")),
         Expected{"installer.answers.not_absolute", {{"name", "install_dir"}, {"got", "'a'"}}}},
        {"relative data_dir", ok.with_data_dir(fs::path("data")),
         Expected{"installer.answers.not_absolute", {{"name", "data_dir"}, {"got", "'data'"}}}},
        {"backslashes doubled in got", ok.with_install_dir(fs::path("Orvane\\x")),
         Expected{"installer.answers.not_absolute", {{"name", "install_dir"}, {"got", "'Orvane\\\\x'"}}}},
        {"uninstall folders are checked too", Answers().with_action("uninstall").with_data_dir(fs::path("d")),
         Expected{"installer.answers.not_absolute", {{"name", "data_dir"}, {"got", "'d'"}}}},
        {"C:\\Orvane is absolute", ok.with_install_dir(fs::path("C:\\Orvane")), std::nullopt},
        {"C:/Orvane is absolute", ok.with_install_dir(fs::path("C:/Orvane")), std::nullopt},
        {"C: is not", ok.with_install_dir(fs::path("C:")),
         Expected{"installer.answers.not_absolute", {{"name", "install_dir"}, {"got", "'C:'"}}}},
        {"C:Orvane is not", ok.with_install_dir(fs::path("C:Orvane")),
         Expected{"installer.answers.not_absolute", {{"name", "install_dir"}, {"got", "'C:Orvane'"}}}},
        {"data equal to program folder",
         ok.with_install_dir(fs::path("/opt/orvane")).with_data_dir(fs::path("/opt/orvane/")),
         Expected{"installer.answers.data_inside_install", {}}},
        {"data below program folder",
         ok.with_install_dir(fs::path("/opt/orvane")).with_data_dir(fs::path("/opt//orvane/./data")),
         Expected{"installer.answers.data_inside_install", {}}},
        {"data beside program folder",
         ok.with_install_dir(fs::path("/opt/orvane")).with_data_dir(fs::path("/opt/orvane-data")), std::nullopt},
        {"data written below with ..",
         ok.with_install_dir(fs::path("/opt/orvane")).with_data_dir(fs::path("/opt/orvane/../data")),
         Expected{"installer.answers.data_inside_install", {}}},
        {"program folder inside data folder passes",
         ok.with_install_dir(fs::path("/srv/data/app")).with_data_dir(fs::path("/srv/data")), std::nullopt},
        {"data inside the default program folder when install_dir is absent",
         ok.with_data_dir(fs::path("/opt/orvane/data")), std::nullopt},
        {"port 0", ok.with_port(0), Expected{"installer.answers.bad_port", {{"got", "0"}}}},
        {"port 1", ok.with_port(1), std::nullopt},
        {"port 65535", ok.with_port(65535), std::nullopt},
        {"port 65536", ok.with_port(65536), Expected{"installer.answers.bad_port", {{"got", "65536"}}}},
        {"port -5", ok.with_port(-5), Expected{"installer.answers.bad_port", {{"got", "-5"}}}},
        // Control characters in folders end up in unit files and root scripts.
        {"line break in install_dir", ok.with_install_dir(fs::path("/opt/orv\nane")),
         Expected{"installer.answers.control_character", {{"name", "install_dir"}, {"got", "'/opt/orv\\nane'"}}}},
        {"tab in data_dir", ok.with_data_dir(fs::path("/var/\tx")),
         Expected{"installer.answers.control_character", {{"name", "data_dir"}, {"got", "'/var/\\tx'"}}}},
        {"DEL in payload", ok.with_payload(fs::path("/tmp/p\x7f")),
         Expected{"installer.answers.control_character", {{"name", "payload"}, {"got", "'/tmp/p\\x7f'"}}}},
        {"escape in a relative install_dir", ok.with_install_dir(fs::path("rel\x1b")),
         Expected{"installer.answers.control_character", {{"name", "install_dir"}, {"got", "'rel\\x1b'"}}}},
        {"non-ASCII folders are fine", ok.with_install_dir(fs::path("/opt/orvané")), std::nullopt},
    };
}

// Each row gets a trace with its name, because a failure would otherwise point only at the shared
// lines of this loop.
TEST(AnswersValidate, ChecksInOrder) {
    for (const auto& c : validate_cases()) {
        SCOPED_TRACE(c.name);
        if (c.refused) {
            EXPECT_EQ(refusal([&] { c.answers.validate(); }), message_of(*c.refused));
        } else {
            // Compares addresses, not values: validate must hand back the very object it was
            // called on, so that a call can be chained without a copy.
            EXPECT_EQ(&c.answers.validate(), &c.answers);
        }
    }
}

using AnswersValidateResolved = orvane::testing::TempDirTest;

// A data folder that only lexically lies elsewhere could still be removed with the program folder.
TEST(AnswersValidate, MessagesAreTheRenderedCatalogueTexts) {
    // Written out in full on purpose: a comparison through message_of would still pass if the
    // catalogue text itself changed, as both sides would change together.
    EXPECT_EQ(refusal([] { accepted().with_action("Install").validate(); }),
              "Unknown action 'Install'; use one of: install, upgrade, repair, uninstall.");
    EXPECT_EQ(refusal([] { accepted().with_port(65536).validate(); }),
              "port must be a whole number from 1 to 65535, got 65536.");
}

// Covers what comparing written paths cannot see: links and parent steps that lead into the
// program folder. Real folders and links are needed, because the check has to ask the file system.
TEST_F(AnswersValidateResolved, DataFolderInsideAfterResolvingIsRefused) {
    fs::create_directories(root / "app" / "data");
    // As written, link lies beside app and shares no component below root with it. Only following
    // it reveals app/data.
    fs::create_directory_symlink(root / "app" / "data", root / "link");
    fs::create_directories(root / "other");
    const Answers ok = accepted().with_install_dir(root / "app");
    const std::string inside = message_of({"installer.answers.data_inside_install", {}});

    EXPECT_EQ(refusal([&] { ok.with_data_dir(root / "link").validate(); }), inside);
    // The last two folders do not exist, so the check must resolve the part that does and keep the
    // rest: link/missing/deeper becomes app/data/missing/deeper. Data folders are often not there
    // yet before an installation, so a missing one must not skip the check.
    EXPECT_EQ(refusal([&] { ok.with_data_dir(root / "link" / "missing" / "deeper").validate(); }), inside);
    // Written below other, but the parent step leads back out of it, and the path ends at app/x.
    EXPECT_EQ(refusal([&] { ok.with_data_dir(root / "other" / ".." / "app" / "x").validate(); }), inside);
    // The program folder reached through a link, the data folder written plainly.
    fs::create_directory_symlink(root / "app", root / "applink");
    // Resolving the data folder alone would not be enough here: applink has to become app before
    // app/d is seen to lie inside it.
    EXPECT_EQ(refusal([&] { ok.with_install_dir(root / "applink").with_data_dir(root / "app" / "d").validate(); }),
              inside);
    // Beside it stays fine, also through links.
    fs::create_directory_symlink(root / "other", root / "otherlink");
    EXPECT_NO_THROW(ok.with_data_dir(root / "otherlink" / "data").validate());
    // The name app-data begins with the letters of app but is a different component, so a plain
    // text prefix test would wrongly refuse it.
    EXPECT_NO_THROW(ok.with_data_dir(root / "app-data").validate());
    // A link loop is no reason to fail the check.
    fs::create_symlink(root / "loop", root / "loop");
    // The link points at itself, so resolving it ends in an error. That error must not escape from
    // validate, and it must not count as a refusal either.
    EXPECT_NO_THROW(ok.with_data_dir(root / "loop" / "x").validate());
}

// The comparison goes component by component and never needs the folders to exist. Single dots and
// doubled or trailing slashes drop out, but a parent step stays as written: /opt/orvane/../x still
// begins with /opt/orvane and counts as inside, while /opt/x does not match /opt/orvane/.. because
// x differs from orvane. A relative path is not inside an absolute one.
TEST(AnswersLexical, SameOrInside) {
    struct Case {
        const char* child;
        const char* parent;
        bool inside;
    } cases[] = {
        {"/opt/orvane", "/opt/orvane", true},
        {"/opt/orvane/x/y", "/opt/orvane", true},
        {"/opt/orvane-data", "/opt/orvane", false},
        {"/opt", "/opt/orvane", false},
        {"/opt/orvane/../x", "/opt/orvane", true},
        {"/opt/x", "/opt/orvane/..", false},
        {"opt/orvane", "/opt/orvane", false},
        {"a/./b", "a//", true},
        {"/anything", "/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::_same_or_inside(c.child, c.parent), c.inside) << c.child << " " << c.parent;
}

// Accepts the drive form only: one character, a colon, then a slash or backslash. The character is
// counted as a code point, not a byte, so a two-byte or three-byte letter passes while two such
// letters fail, and a digit passes too. /opt is false here although validate accepts /opt/orvane,
// so this is not the only test for an absolute folder.
TEST(AnswersLexical, LooksAbsolute) {
    struct Case {
        const char* text;
        bool absolute;
    } cases[] = {{"C:\\Orvane", true},
                 {"C:/Orvane", true},
                 {"z:\\", true},
                 {"1:/x", true},
                 {"C:", false},
                 {"C:Orvane", false},
                 {"C:\\", true},
                 {"/opt", false},
                 {"", false},
                 {"\xc3\x84:\\x", true},
                 {"\xc3\x84:", false},
                 {"\xe2\x82\xac:/", true},
                 {"\xc3\x84\xc3\x84:/x", false}};
    for (const auto& c : cases) EXPECT_EQ(detail::_looks_absolute(c.text), c.absolute) << c.text;
}

// ---- is_person and default folders ------------------------------------------------------------------

TEST(AnswersPeople, IsPerson) {
    struct Case {
        std::optional<std::string> name;
        bool person;
    } cases[] = {
        {"alice", true},
        {"DOMAIN\\alice", true},
        {"DOMAIN/alice", true},
        {"  DOMAIN\\ alice ", true},
        {"NT AUTHORITY\\SYSTEM", false},
        {"Local Service", false},
        {"ROOT", false},
        {"orvane", false},
        {"PC$", false},
        {"", false},
        {"DOMAIN\\", false},
        {std::nullopt, false},
        {"NetworkService", false},
        {"a/b\\nobody", false},
        {"\u00a0bob\u00a0", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_person(c.name), c.person) << c.name.value_or("(none)");
}

TEST(AnswersDefaults, FoldersPerPlatform) {
    // Stands in for the environment, so the rows get the built-in folders even on a machine where
    // the Windows variables happen to be set.
    auto unset = [](const std::string&) { return std::optional<std::string>(); };
    // A name without folders of its own, such as freebsd or the empty text, falls back to the
    // Linux pair. The Windows rows are joined with the path operator because the separator is that
    // of the build: on Linux the result reads C:\Program Files/Orvane, and a literal with
    // backslashes throughout would not match.
    struct Case {
        std::optional<std::string_view> platform;
        fs::path install, data;
    } cases[] = {
        {"linux", "/opt/orvane", "/var/lib/orvane"},
        {"freebsd", "/opt/orvane", "/var/lib/orvane"},
        {"", "/opt/orvane", "/var/lib/orvane"},
        {"darwin", "/usr/local/orvane", fs::path("/Library/Application Support") / "Orvane"},
        {"win32", fs::path("C:\\Program Files") / "Orvane", fs::path("C:\\ProgramData") / "Orvane"},
        {std::nullopt, "/opt/orvane", "/var/lib/orvane"},  // this build runs on Linux
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform.value_or("(running system)")));
        EXPECT_EQ(default_install_dir(c.platform, unset), c.install);
        EXPECT_EQ(default_data_dir(c.platform, unset), c.data);
    }
    // Answers differently for ProgramFiles than for any other name, so swapping the two variables
    // between the functions would give the wrong drive and fail.
    auto set = [](const std::string& name) {
        return std::optional<std::string>(name == "ProgramFiles" ? "D:\\Apps" : "E:\\Data");
    };
    EXPECT_EQ(default_install_dir("win32", set), fs::path("D:\\Apps") / "Orvane");
    EXPECT_EQ(default_data_dir("win32", set), fs::path("E:\\Data") / "Orvane");
}

// Without a lookup argument the real environment is used. The second call comes after the variable
// was removed, so a value remembered from the first call would still give F:\PD and fail.
TEST(AnswersDefaults, ReadsTheProcessEnvironmentAtEveryCall) {
    orvane::testing::ScopedEnv program_data("ProgramData", "F:\\PD");
    EXPECT_EQ(default_data_dir("win32"), fs::path("F:\\PD") / "Orvane");
    program_data.set(std::nullopt);
    EXPECT_EQ(default_data_dir("win32"), fs::path("C:\\ProgramData") / "Orvane");
}

// ---- from_mapping -----------------------------------------------------------------------------------

struct MappingCase {
    const char* name;
    // The order of the entries matters: it stands for the order of the keys in a document, and the
    // first faulty key is the one reported.
    TomlTable data;
    std::optional<Expected> refused;
};

// Unknown keys are looked for before any kind is checked, and they are listed sorted: zeta and
// alpha are reported as alpha, zeta, while the faulty tray between them goes unmentioned. Kinds
// are strict, so true is no port and 1 is no switch. Empty text is refused for action and payload
// but allowed for user. Ranges are not judged here, so ports 0 and 70000 pass. Refused values are
// quoted in Python style, such as True or ['a', 1].
std::vector<MappingCase> mapping_cases() {
    TomlTable user_table{{"name", "x"}};
    return {
        {"unknown keys sorted, before kinds", TomlTable{{"zeta", 1}, {"tray", "yes"}, {"alpha", true}},
         Expected{"installer.answers.unknown", {{"names", "alpha, zeta"}}}},
        {"consent_by is unknown", TomlTable{{"consent_by", "x"}},
         Expected{"installer.answers.unknown", {{"names", "consent_by"}}}},
        {"hyphenated key", TomlTable{{"install-dir", "/x"}},
         Expected{"installer.answers.unknown", {{"names", "install-dir"}}}},
        {"other case", TomlTable{{"Port", 1}}, Expected{"installer.answers.unknown", {{"names", "Port"}}}},
        {"a table under its own name", TomlTable{{"extra", TomlTable{}}},
         Expected{"installer.answers.unknown", {{"names", "extra"}}}},
        {"text for a switch", TomlTable{{"tray", "yes"}},
         Expected{"installer.answers.not_boolean", {{"key", "tray"}, {"got", "'yes'"}}}},
        {"integer for a switch", TomlTable{{"lan", 1}},
         Expected{"installer.answers.not_boolean", {{"key", "lan"}, {"got", "1"}}}},
        {"boolean port", TomlTable{{"port", true}}, Expected{"installer.answers.port_not_number", {{"got", "True"}}}},
        {"real port", TomlTable{{"port", 80.5}}, Expected{"installer.answers.port_not_number", {{"got", "80.5"}}}},
        {"text port", TomlTable{{"port", "80"}}, Expected{"installer.answers.port_not_number", {{"got", "'80'"}}}},
        {"port 70000 passes here", TomlTable{{"port", 70000}}, std::nullopt},
        {"port 0 passes here", TomlTable{{"port", 0}}, std::nullopt},
        {"empty user passes", TomlTable{{"user", ""}}, std::nullopt},
        {"empty action", TomlTable{{"action", ""}},
         Expected{"installer.answers.not_text", {{"key", "action"}, {"got", "''"}}}},
        {"empty payload", TomlTable{{"payload", ""}},
         Expected{"installer.answers.not_text", {{"key", "payload"}, {"got", "''"}}}},
        {"blank install_dir passes here", TomlTable{{"install_dir", "  "}}, std::nullopt},
        {"table named user", TomlTable{{"user", user_table}},
         Expected{"installer.answers.not_text", {{"key", "user"}, {"got", "{'name': 'x'}"}}}},
        {"array for install_dir", TomlTable{{"install_dir", TomlArray{"a", 1}}},
         Expected{"installer.answers.not_text", {{"key", "install_dir"}, {"got", "['a', 1]"}}}},
        {"boolean action", TomlTable{{"action", false}},
         Expected{"installer.answers.not_text", {{"key", "action"}, {"got", "False"}}}},
        {"first faulty key in order", TomlTable{{"port", "x"}, {"tray", 1}},
         Expected{"installer.answers.port_not_number", {{"got", "'x'"}}}},
        {"first faulty key in order, reversed", TomlTable{{"tray", 1}, {"port", "x"}},
         Expected{"installer.answers.not_boolean", {{"key", "tray"}, {"got", "1"}}}},
    };
}

TEST(AnswersMapping, KindRulesAndOrder) {
    for (const auto& c : mapping_cases()) {
        SCOPED_TRACE(c.name);
        // The base carries valid answers of its own, so a refusal can only come from the table
        // being applied.
        const Answers base = accepted().with_port(1234);
        if (c.refused) {
            EXPECT_EQ(refusal([&] { from_mapping(c.data, base); }), message_of(*c.refused));
        } else {
            EXPECT_NO_THROW(from_mapping(c.data, base));
        }
    }
}

// Keys in the table replace the base, and everything else is taken over from it. The values are
// stored unjudged, a relative folder and an impossible port included, so a caller still has to run
// validate on the result.
TEST(AnswersMapping, AppliesOnlyNamedFields) {
    const Answers base = accepted().with_user("bob").with_port(1234);
    TomlTable data{{"install_dir", "rel/dir"}, {"tray", true},      {"port", 70000}, {"user", ""},
                   {"gear_photos", false},     {"action", "repair"}};
    Answers a = from_mapping(data, base);
    EXPECT_EQ(a.install_dir(), fs::path("rel/dir"));  // kept as written, not made absolute
    EXPECT_EQ(a.tray(), true);
    EXPECT_EQ(a.port(), 70000);
    // An empty user given in the table replaces bob. It is not treated like a missing key, which
    // would have kept him.
    EXPECT_EQ(a.user(), "");
    EXPECT_EQ(a.gear_photos(), false);
    EXPECT_EQ(a.action(), "repair");
    EXPECT_TRUE(a.accept_licence());  // from the base
    EXPECT_EQ(base.user(), "bob");    // the base is unchanged
    EXPECT_EQ(from_mapping(TomlTable{}, base), base);
    // Without a base the defaults take its place, so the licence is then not accepted.
    EXPECT_EQ(from_mapping(TomlTable{}), Answers());
}

// ---- load_toml --------------------------------------------------------------------------------------

using AnswersFile = orvane::testing::TempDirTest;

TEST_F(AnswersFile, ReadsAFileInDocumentOrder) {
    fs::path p = root / "answers.toml";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before load_toml opens the file. Each later write truncates the file and replaces the whole
    // document.
    std::ofstream(p) << "action = \"upgrade\"\naccept_licence = true\ninstall_dir = \"/srv/orvane\"\n"
                        "port = 8080\nuser = \"alice\"\nw32time = false\n";
    Answers a = load_toml(p);
    EXPECT_EQ(a, Answers({.action = "upgrade",
                          .accept_licence = true,
                          .install_dir = fs::path("/srv/orvane"),
                          .w32time = false,
                          .port = 8080,
                          .user = "alice"}));

    std::ofstream(p) << "lan = \"no\"\n[tray]\nx = 1\n";  // the first faulty key of the document is reported
    EXPECT_EQ(refusal([&] { load_toml(p); }),
              message_of({"installer.answers.not_boolean", {{"key", "lan"}, {"got", "'no'"}}}));
    // The same two faulty keys the other way round. Now tray is reported, so the order of the
    // document decides and neither an alphabetical nor a fixed field order would satisfy both
    // cases.
    std::ofstream(p) << "tray = 1\nlan = \"no\"\n";
    EXPECT_EQ(refusal([&] { load_toml(p); }),
              message_of({"installer.answers.not_boolean", {{"key", "tray"}, {"got", "1"}}}));
}

TEST_F(AnswersFile, DeeplyNestedFileIsNotToml) {
    fs::path p = root / "answers.toml";
    std::string key = "a";
    // Every dotted part opens one more table, so this single key nests about 20,000 levels deep
    // against a limit of 128. It stands on the second line of the file, which the message must
    // name.
    for (int i = 0; i < 20000; ++i) key += ".b";
    std::ofstream(p) << "accept_licence = true\n" << key << " = 1\n";
    const std::string message = refusal([&] { load_toml(p); });
    EXPECT_NE(message.find("The answers file " + p.string() + " is not valid TOML: "), std::string::npos) << message;
    EXPECT_NE(message.find("nest deeper than 128 levels (at line 2)"), std::string::npos) << message;
}

TEST(AnswersFileNesting, NestingSummedAcrossLinesIsRefusedShortOnASmallStack) {
    // Run on a small stack so that reading, refusing or freeing the document with one call per
    // level would overflow here instead of passing by luck on a large stack.
    orvane::testing::on_stack_of(orvane::testing::SMALL_STACK, [] {
        std::vector<std::pair<std::string, std::string>> docs = {
            {"summed far past", orvane::testing::summed_far_past()}};
        // Each shape is built for one more than TOML_MAX_DEPTH, so a limit that is off by one
        // shows up, next to the document that goes far past it.
        for (const auto& c : orvane::testing::DEEP_TOML_ACROSS_LINES)
            docs.emplace_back(c.name, std::string("accept_licence = true\n") + c.text(TOML_MAX_DEPTH + 1));
        for (const auto& [name, doc] : docs) {
            SCOPED_TRACE(name);
            // Supplies the text in place of the file, so answers.toml need not exist and serves
            // only as the name in the message. It refers to doc and must not outlive this pass of
            // the loop.
            const auto read = [&doc](const fs::path&) { return doc; };
            const std::string message = refusal([&] { load_toml("answers.toml", std::nullopt, read); });
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a test of the prefix. The line number is left out because it differs between
            // the documents.
            EXPECT_EQ(message.rfind("The answers file answers.toml is not valid TOML: keys, tables and values nest "
                                    "deeper than 128 levels (at line ",
                                    0),
                      0u)
                << message.substr(0, 300);
            // A short bound on top of the prefix: the message must not carry the deep key or the
            // document along with it.
            EXPECT_LT(message.size(), 160u);
        }
    });
}

// A refusal quotes input that someone else wrote, so its length must not grow with that input.
// This holds for values of a wrong kind, for lists of unknown keys and for texts quoted later by
// validate.
TEST(AnswersFileNesting, AValueOfTheWrongKindIsQuotedShortAndCut) {
    // A planted table of 20,000 entries where a flag belongs, and 20,000 unknown keys.
    std::string table = "tray = {";
    std::string unknown;
    for (int i = 0; i < 20000; ++i) {
        table += (i ? ", k" : " k") + std::to_string(i) + " = 'a long text of its own'";
        unknown += "zz" + std::to_string(i) + " = 1\n";
    }
    // The first document is refused for one huge value, the second for 20,000 key names, so both
    // the quoting of a value and the listing of names have to be cut.
    for (const std::string& doc : {table + " }\n", unknown}) {
        const auto read = [&doc](const fs::path&) { return doc; };
        const std::string message = refusal([&] { load_toml("answers.toml", std::nullopt, read); });
        EXPECT_LT(message.size(), 300u) << message.substr(0, 300);
        EXPECT_NE(message.find("..."), std::string::npos) << message;
    }
    // Texts that validation quotes: a megabyte of action or a relative folder.
    for (const auto& [key, value] : {std::pair{"action", std::string(1 << 20, 'x')},
                                     std::pair{"install_dir", "rel/" + std::string(1 << 20, 'x')}}) {
        // Both texts are of the right kind, so the mapping takes the full megabyte and validate is
        // the one that has to shorten it. The second is refused because rel/ makes it relative.
        const Answers a = from_mapping(TomlTable{{key, value}}, accepted());
        const std::string message = refusal([&] { a.validate(); });
        EXPECT_LT(message.size(), 300u) << message.substr(0, 300);
        EXPECT_NE(message.find("xxx..."), std::string::npos) << message;
    }
    // The counterpart to the cuts above: a small table of the wrong kind is still quoted whole,
    // without dots.
    const std::string got = refusal([&] { from_mapping(TomlTable{{"tray", TomlTable{{"k0", "v"}}}}); });
    EXPECT_EQ(got, message_of({"installer.answers.not_boolean", {{"key", "tray"}, {"got", "{'k0': 'v'}"}}}));
}

// An empty document is valid TOML without any keys, so it is no error and changes nothing.
TEST_F(AnswersFile, EmptyFileLeavesTheBase) {
    fs::path p = root / "empty.toml";
    std::ofstream(p) << "";
    const Answers base = accepted().with_lan(true);
    EXPECT_EQ(load_toml(p, base), base);
    EXPECT_EQ(load_toml(p), Answers());
}

TEST_F(AnswersFile, CannotReadVersusNotToml) {
    auto key_of = [](const std::string& message, const fs::path& path, std::string_view key) {
        // The message is the catalogue text of `key` with the path; the error text is the system's or the reader's.
        (void)path;
        return message.find(std::string(key)) != std::string::npos || message.find(path.string()) != std::string::npos;
    };
    fs::path missing = root / "missing.toml";
    fs::path folder = root / "folder";
    fs::create_directory(folder);
    fs::path bad_syntax = root / "syntax.toml";
    std::ofstream(bad_syntax) << "tray = \n";
    fs::path bad_utf8 = root / "utf8.toml";
    // Neither of these bytes can occur in UTF-8, which TOML requires. The file itself can be read,
    // so the fault counts as one of the format.
    std::ofstream(bad_utf8) << "user = \"\xff\xfe\"\n";
    fs::path duplicate = root / "dup.toml";
    // Giving a key twice is invalid in TOML, so neither the first nor the last value may quietly
    // win.
    std::ofstream(duplicate) << "lan = true\nlan = false\n";
    // A FIFO would block the read for ever, /dev/zero would grow without end.
    fs::path fifo = root / "fifo.toml";
    // Stops the test if the pipe cannot be made, as its row would otherwise meet a missing file
    // and fail with a misleading error.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path zero = root / "zero.toml";
    // Reached through a link with an ordinary name, so the kind of file must be judged on what the
    // link leads to.
    fs::create_symlink("/dev/zero", zero);
    fs::path huge = root / "huge.toml";
    // The content is one long comment and therefore valid TOML. At three bytes over the limit,
    // only its size can be the reason for the refusal.
    std::ofstream(huge) << "# " << std::string(orvane::install::ANSWERS_FILE_LIMIT, 'x') << "\n";
    // Expected for the pipe and the device. A folder is not a regular file either, but its row
    // expects the system's own message for a directory.
    const std::string not_regular = "it is not a regular file (a pipe, a device or a socket)";

    struct Case {
        fs::path path;
        const char* key;
        std::string error;  // empty: any
    } cases[] = {
        {missing, "installer.answers.cannot_read", std::generic_category().message(ENOENT)},
        {folder, "installer.answers.cannot_read", std::generic_category().message(EISDIR)},
        {bad_syntax, "installer.answers.not_toml", ""},
        {bad_utf8, "installer.answers.not_toml", ""},
        {duplicate, "installer.answers.not_toml", ""},
        {fifo, "installer.answers.cannot_read", not_regular},
        {zero, "installer.answers.cannot_read", not_regular},
        {huge, "installer.answers.cannot_read", "it is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        try {
            // Only AnswersError is caught below, so a file system or parser exception that
            // load_toml let through unconverted would fail the test.
            load_toml(c.path);
            ADD_FAILURE() << "accepted";
        } catch (const AnswersError& e) {
            std::string m = e.what();
            if (!c.error.empty()) {
                EXPECT_EQ(m, t(c.key, {{"path", c.path}, {"error", c.error}}));
            } else {
                // The reader's description varies; the key and the path decide.
                EXPECT_TRUE(key_of(m, c.path, c.key)) << m;
                EXPECT_EQ(m.find("installer.answers.cannot_read"), std::string::npos) << m;
            }
        }
    }
}

TEST_F(AnswersFile, UnreadableFileIsCannotRead) {
    fs::path p = root / "secret.toml";
    std::ofstream(p) << "lan = true\n";
    ::chmod(p.c_str(), 0);
    const std::string expected =
        t("installer.answers.cannot_read", {{"path", p}, {"error", std::generic_category().message(EACCES)}});
    // Permission bits do not stop root, so the real file can show the refusal only when the test
    // runs as another user.
    if (::geteuid() != 0) {
        EXPECT_EQ(refusal([&] { load_toml(p); }), expected);
    }
    // Root reads every file: the refusal of the reader stands in for it.
    auto denied = [](const fs::path& path) -> std::string {
        throw fs::filesystem_error("open", path, std::make_error_code(std::errc::permission_denied));
    };
    // Expects the same text as for the real file: load_toml must turn the reader's exception into
    // an answers refusal and use only the message of its error code, not what(), which would add
    // the operation and the path.
    EXPECT_EQ(refusal([&] { load_toml(p, std::nullopt, denied); }), expected);
}

// ---- Catalogue texts --------------------------------------------------------------------------------

// Every key the answers, the command line and its help render, with the placeholders each is given.
TEST(AnswersCatalogue, EveryKeyHasItsTextAndPlaceholders) {
    // Sets, because a text may use its placeholders in any order or more than once. The comparison
    // is exact in both directions: a placeholder that is given but unused fails just like one that
    // is used but never given.
    const std::map<std::string, std::set<std::string>> keys = {
        {"installer.answers.bad_action", {"actions", "got"}},
        {"installer.answers.accept_licence", {}},
        {"installer.answers.remove_data_only_uninstall", {}},
        {"installer.answers.not_absolute", {"name", "got"}},
        {"installer.answers.data_inside_install", {}},
        {"installer.answers.bad_port", {"got"}},
        {"installer.answers.control_character", {"name", "got"}},
        {"installer.answers.cannot_read", {"path", "error"}},
        {"installer.answers.not_toml", {"path", "error"}},
        {"installer.answers.unknown", {"names"}},
        {"installer.answers.not_boolean", {"key", "got"}},
        {"installer.answers.port_not_number", {"got"}},
        {"installer.answers.not_text", {"key", "got"}},
        {"installer.cli.description", {}},
        {"installer.cli.windows_scripting", {}},
        {"installer.cli.help_headless", {}},
        {"installer.cli.help_answers", {}},
        {"installer.cli.help_dry_run", {}},
        {"installer.cli.help_log", {}},
        {"installer.cli.help_accept_licence", {}},
        {"installer.cli.help_tray", {}},
        {"installer.cli.help_no_tray", {}},
        {"installer.cli.help_install_chrony", {}},
        {"installer.cli.help_disable_timesyncd", {}},
        {"installer.cli.help_no_w32time", {}},
        {"installer.cli.help_remove_data", {}},
        {"installer.cli.help_user", {}},
        {"installer.cli.help_keep_on_failure", {}},
        {"installer.cli.help_payload", {}},
        {"installer.cli.sharing_description", {"lead", "link_text", "url"}},
        {"installer.cli.help_sharing_on", {"label", "text"}},
        {"installer.cli.help_sharing_off", {"label"}},
    };
    // Reads the catalogue from the source tree, so the test needs that tree at run time and not
    // just the built program.
    const fs::path file = fs::path(ORVANE_SOURCE_ROOT) / "text" / "installer" / "installer.en.ini";
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    std::stringstream content;
    content << in.rdbuf();
    std::map<std::string, std::string> values;
    for (const auto& e : text::parse(content.str(), file.string()).entries) values[e.key] = e.value;

    for (const auto& [key, names] : keys) {
        SCOPED_TRACE(key);
        auto it = values.find(key);
        // Has to stop the test, since the iterator is dereferenced on the next line.
        ASSERT_NE(it, values.end());
        EXPECT_FALSE(it->second.empty());
        std::set<std::string> used;
        const std::string& v = it->second;
        // Collects the names between single braces, while a doubled opening brace stands for a
        // literal one. In {{x}} {got} the first pair is stepped over, x and the closing braces are
        // passed as plain text, and only got is collected.
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] != '{') continue;
            if (i + 1 < v.size() && v[i + 1] == '{') {
                // Together with the step of the loop this skips both braces. Without it the second
                // would be taken for the start of a placeholder.
                ++i;
                continue;
            }
            std::size_t end = v.find('}', i);
            // Must end the test on an unclosed brace: with no end found, setting i to that value
            // would make the next step wrap round to 0 and the loop would start over.
            ASSERT_NE(end, std::string::npos);
            used.insert(v.substr(i + 1, end - i - 1));
            i = end;
        }
        EXPECT_EQ(used, names);
    }
}

}  // namespace
}  // namespace orvane::install
