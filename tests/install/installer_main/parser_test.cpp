/*
 * Takes the installer's command line from raw words to finished Answers and checks every stage on
 * the way. Most tests run a table of word lists through parse(), which builds a new parser each
 * time and captures its exit status, options and both output streams. answers_of() goes one step
 * further and lays the parsed options over an optional base, which the Layering tests load from a
 * TOML file. Usage errors come back as exit status 2 with text on the error stream, while refusals
 * of a value come later, from from_namespace or validate(). The help text and the splitting of
 * actions from options are tested separately.
 */
#include "orvane/install/installer_main/parser.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/telemetry/consent.hpp"
#include "orvane/text/text.hpp"
#include "support/refusal.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct Outcome {
    ParseResult result;
    std::string out, err;
};

// The two strings start empty and are filled once the parser has returned, when the streams hold
// everything it wrote.
Outcome parse(const Args& args) {
    std::ostringstream out, err;
    Outcome r{build_parser().parse(args, out, err), "", ""};
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Parses, then applies the options to `base` as the entry does.
Answers answers_of(const Args& args, const std::optional<Answers>& base = std::nullopt) {
    Outcome r = parse(args);
    // An ASSERT_ macro returns void and so cannot stand in a function that returns Answers. A
    // stopped parse is therefore recorded with the parser's message, and from_namespace still runs
    // on whatever options there are.
    EXPECT_FALSE(r.result.stopped()) << r.err;
    return from_namespace(r.result.options, base);
}

using orvane::testing::refusal;

TEST(Parser, NothingGivenLeavesEverythingUnset) {
    Outcome r = parse({});
    ASSERT_FALSE(r.result.stopped());
    EXPECT_FALSE(r.result.options.flag("headless"));
    EXPECT_FALSE(r.result.options.flag("dry_run"));
    EXPECT_FALSE(r.result.options.text("answers"));
    EXPECT_FALSE(r.result.options.text("log"));
    // Unset has to stay distinct from false: has() tells from_namespace's callers whether the
    // command line said anything, and a field it left alone keeps the value of the base.
    for (auto f : FIELDS) EXPECT_FALSE(r.result.options.has(f)) << f;
    EXPECT_EQ(from_namespace(r.result.options), Answers());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Each row is parsed by itself and one stored value is compared. The rows fix these rules: a
// prefix is enough when a single option begins with it, the last of several settings wins ("--port
// 1 --port 2" gives 2), a value option takes the next word even if it starts with a dash ("-5",
// "-bob"), and an empty text still counts as given.
TEST(Parser, OptionsValuesAndPrefixes) {
    struct Case {
        Args args;
        const char* dest;
        // Carries the type along with the value: a bool for switches, std::int64_t for --port, and
        // std::string for the others. The row with " 80 " expects the number 80, so spaces around
        // the digits are accepted.
        OptionValue value;
    } cases[] = {
        {{"--headless"}, "headless", true},
        {{"--head"}, "headless", true},
        {{"--dry"}, "dry_run", true},
        {{"--answers", "a.toml"}, "answers", std::string("a.toml")},
        {{"--answers="}, "answers", std::string("")},
        {{"--log=/tmp/x.log"}, "log", std::string("/tmp/x.log")},
        {{"--accept"}, "accept_licence", true},
        {{"--install-d", "/srv"}, "install_dir", std::string("/srv")},
        {{"--action", "uninstall"}, "action", std::string("uninstall")},
        {{"--action=repair"}, "action", std::string("repair")},
        {{"--port", "-5"}, "port", std::int64_t{-5}},
        {{"--port=8080"}, "port", std::int64_t{8080}},
        {{"--port", " 80 "}, "port", std::int64_t{80}},
        {{"--port", "1", "--port", "2"}, "port", std::int64_t{2}},
        {{"--tray", "--no-tray"}, "tray", false},
        {{"--no-tray", "--tray"}, "tray", true},
        {{"--no-w32"}, "w32time", false},
        {{"--no-start"}, "start", false},
        {{"--user", ""}, "user", std::string("")},
        {{"--user", "-bob"}, "user", std::string("-bob")},
        {{"--crash-reports"}, "crash_reports", true},
        {{"--no-gear"}, "gear_photos", false},
        {{"--gear-photos", "--no-gear-photos"}, "gear_photos", false},
        {{"--payload", "p1", "--payload=p2"}, "payload", std::string("p2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        Outcome r = parse(c.args);
        ASSERT_FALSE(r.result.stopped()) << r.err;
        const OptionValue* v = r.result.options.get(c.dest);
        // get() is dereferenced next, so a null result must end the test here; the rows after it
        // are then not run.
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, c.value);
    }
}

// Unknown words do not stop the parse; they are gathered and reported together at the end. So
// "--bogus=1 --lan extra" names both strays in one message, while "--bogus --port x" reports the
// bad integer, which is met first. A lone "--" is dropped from the report and turns the words
// after it into strays, even a known name such as --lan.
TEST(Parser, UsageErrorsExitTwoWithTheUsageOnStandardError) {
    struct Case {
        Args args;
        const char* reason;  // a part of the error line
    } cases[] = {
        {{"--no"}, "ambiguous option: --no could match --no-tray, --no-w32time, --no-start"},
        {{"--inst", "x"}, "ambiguous option: --inst could match --install-dir, --install-chrony"},
        {{"--port", "x"}, "argument --port: invalid int value: 'x'"},
        {{"--port", "1.5"}, "argument --port: invalid int value: '1.5'"},
        {{"--port", "99999999999999999999999"}, "argument --port: invalid int value"},
        {{"--action", "Install"},
         "argument --action: invalid choice: 'Install' (choose from 'install', "
         "'upgrade', 'repair', 'uninstall')"},
        {{"--tray=yes"}, "argument --tray: ignored explicit argument 'yes'"},
        {{"--headless=1"}, "argument --headless: ignored explicit argument '1'"},
        {{"extra"}, "unrecognized arguments: extra"},
        {{"--lan", "a", "b"}, "unrecognized arguments: a b"},
        {{"--", "--lan"}, "unrecognized arguments: --lan"},
        {{"--w32time"}, "unrecognized arguments: --w32time"},
        {{"--consent-by", "x"}, "unrecognized arguments: --consent-by x"},
        {{"--bogus=1", "--lan", "extra"}, "unrecognized arguments: --bogus=1 extra"},
        {{"--bogus", "--port", "x"}, "argument --port: invalid int value: 'x'"},
        {{"--elevated-reexec"}, "unrecognized arguments: --elevated-reexec"},
        {{"-x"}, "unrecognized arguments: -x"},
        {{"-hx"}, "argument -h/--help: ignored explicit argument 'x'"},
        {{"--lan", "-hfoo"}, "argument -h/--help: ignored explicit argument 'foo'"},
        {{"--help=yes"}, "argument -h/--help: ignored explicit argument 'yes'"},
        {{"--he=yes"}, "ambiguous option: --he could match --headless, --help"},
        {{"--port"}, "argument --port: expected one argument"},
        {{"--answers"}, "argument --answers: expected one argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        Outcome r = parse(c.args);
        EXPECT_EQ(r.result.exit_status, 2);
        EXPECT_EQ(r.out, "");
        // rfind with position 0 can match only at the start, so the usage must be the first thing
        // written.
        EXPECT_EQ(r.err.rfind("usage: orvane-installer [-h] [--headless] [--answers FILE]", 0), 0u) << r.err;
        // The leading newline makes the error begin a line of its own. Only the start of the
        // message is compared, which lets the row with the overlong number leave out the quoted
        // value.
        EXPECT_NE(r.err.find("\norvane-installer: error: " + std::string(c.reason)), std::string::npos) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
    }
}

TEST(Parser, TheEntryModuleNamesTheSameParser) {
    EXPECT_EQ(installer_main::PROG, "orvane-installer");
    EXPECT_EQ(installer_main::build_parser().format_help(), build_parser().format_help());
    // Compares addresses, not texts: both names must return a reference to one object, and an
    // equal copy would fail.
    EXPECT_EQ(&installer_main::windows_scripting(), &windows_scripting());
}

// Uses one parser object twice, which parse() never does, to show that the stray word of a refused
// run does not carry over into the next.
TEST(Parser, RepeatedParsesStartAfresh) {
    ArgumentParser p = build_parser();
    std::ostringstream out, err;
    EXPECT_EQ(p.parse({"bogus"}, out, err).exit_status, 2);
    auto again = p.parse({"--lan"}, out, err);
    ASSERT_FALSE(again.stopped());
    EXPECT_TRUE(again.options.flag("lan"));
}

// Help takes effect as soon as it is reached, so later words are not judged: "--port x" or "-hx"
// after it does no harm, and an earlier unknown option goes unreported. In "--user -h -h" the
// first -h is the value of --user and the second asks for help. "--hel" works where "--he" does
// not, because --headless no longer fits.
TEST(Parser, HelpGoesToStandardOutputAndStopsWithZero) {
    for (const Args& args :
         {Args{"-h"}, Args{"--help"}, Args{"--he"} /* ambiguous: --help, --headless */,
          Args{"--answers", "/nonexistent/answers.toml", "-h"}, Args{"--port", "1", "--help", "--port", "x"},
          Args{"--user", "-h", "-h"}, Args{"--lan", "-h", "-hx"}, Args{"--hel"}, Args{"--bogus", "-h"},
          Args{"stray", "--help"}}) {
        SCOPED_TRACE(args.front());
        Outcome r = parse(args);
        if (args == Args{"--he"}) {
            EXPECT_EQ(r.result.exit_status, 2);
            continue;
        }
        EXPECT_EQ(r.result.exit_status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, build_parser().format_help());
    }
}

// Returns the first occurrence. A miss is recorded but does not stop the caller, which goes on
// with npos; in HelpLayout each later piece that is found then also fails as out of order, so the
// first failure is the one to read.
std::size_t at(const std::string& help, const std::string& what) {
    std::size_t pos = help.find(what);
    EXPECT_NE(pos, std::string::npos) << "missing: " << what;
    return pos;
}

// The development commands take their positional action out before the options are parsed: each word
// goes to the options or to the actions, a value option's word with its value.
TEST(Parser, SplitActionKeepsValuesWithTheirOptions) {
    // The names are chosen to clash: --p begins three value options, --no is whole but also begins
    // --no-start, and --h begins both --host-check and the parser's own --help.
    ArgumentParser p("dev", "", "");
    p.add_text("--program-dir", "program_dir", std::nullopt);
    p.add_integer("--port", "port", std::nullopt);
    p.add_text("--peers", "peers", std::nullopt);
    p.add_switch("--lan", "lan", true, std::nullopt);
    p.add_switch("--no-start", "no_start", true, std::nullopt);
    p.add_text("--no", "no", std::nullopt);  // a whole name that also begins a longer one
    p.add_switch("--host-check", "host_check", true, std::nullopt);
    struct Case {
        Args argv, options, actions;
    };
    // A lone "-" and an empty word count as actions, whereas "-x" goes to the options for the
    // parser to refuse. "--" goes to neither list and sends everything after it to the actions,
    // "--port" included.
    const std::vector<Case> cases = {
        {{}, {}, {}},
        {{"install"}, {}, {"install"}},
        {{"--port", "8000", "install"}, {"--port", "8000"}, {"install"}},
        {{"--port", "install"}, {"--port", "install"}, {}},  // the word after a value option is its value
        {{"--port=8000", "install"}, {"--port=8000"}, {"install"}},
        {{"install", "--lan", "uninstall"}, {"--lan"}, {"install", "uninstall"}},
        {{"--pro", "C:\\x", "install"}, {"--pro", "C:\\x"}, {"install"}},  // a prefix that names one option
        {{"--por", "1", "install"}, {"--por", "1"}, {"install"}},
        // A prefix of several options takes no value: the parser refuses it as ambiguous.
        {{"--p", "x", "install"}, {"--p"}, {"x", "install"}},
        {{"--pe", "a", "install"}, {"--pe", "a"}, {"install"}},
        // "--no" is a whole name and takes its value although "--no-start" begins with it.
        {{"--no", "v", "install"}, {"--no", "v"}, {"install"}},
        {{"--no-", "install"}, {"--no-"}, {"install"}},
        // "--h" names "--help" and "--host-check" alike; "--ho" only the switch.
        {{"--h", "install"}, {"--h"}, {"install"}},
        {{"--ho", "install"}, {"--ho"}, {"install"}},
        {{"--port"}, {"--port"}, {}},  // the parser reports the missing value
        {{"-", "install"}, {}, {"-", "install"}},
        {{""}, {}, {""}},
        {{"-x", "install"}, {"-x"}, {"install"}},
        {{"--", "--port", "install"}, {}, {"--port", "install"}},
        {{"--bogus", "install"}, {"--bogus"}, {"install"}},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Brackets make empty words visible in a failure, and the loop also copes with the row
        // that has no words, where front() would not be allowed.
        for (const auto& w : c.argv) shown += "[" + w + "]";
        SCOPED_TRACE(shown);
        // New for each row, so words from an earlier row cannot enter the comparison.
        Args actions;
        EXPECT_EQ(split_action(p, c.argv, actions), c.options);
        EXPECT_EQ(actions, c.actions);
    }
    // What the parser then makes of an ambiguous prefix.
    std::ostringstream out, err;
    Args actions;
    // The split hands over only "--p", since "x" and "install" went to the actions; the refusal
    // thus concerns the prefix and not a stray word.
    EXPECT_EQ(p.parse(split_action(p, {"--p", "x", "install"}, actions), out, err).exit_status, 2);
    EXPECT_NE(err.str().find("ambiguous option: --p could match --program-dir, --port, --peers"), std::string::npos)
        << err.str();
}

TEST(Parser, HelpLayout) {
    const std::string help = build_parser().format_help();
    // Usage first, then description, the general options in the order added, the data-sharing section and
    // the closing text last.
    std::vector<std::string> order = {
        "usage: orvane-installer [-h] [--headless] [--answers FILE] [--dry-run]\n                        [--log "
        "FILE]\n",
        t("installer.cli.description"),
        "\noptions:\n",
        "  -h, --help",
        "  --headless",
        "  --answers FILE",
        "  --dry-run",
        "  --log FILE",
        "  --action {install,upgrade,repair,uninstall}\n",
        "  --accept-licence",
        "  --install-dir INSTALL_DIR\n",
        "  --data-dir DATA_DIR\n",
        "  --tray",
        "  --no-tray",
        "  --install-chrony",
        "  --disable-timesyncd",
        "  --no-w32time",
        "  --remove-data",
        "  --port PORT\n",
        "  --lan\n",
        "  --user USER",
        "  --no-start\n",
        "  --keep-on-failure",
        "  --payload PAYLOAD",
        "\n" + telemetry::heading() + ":\n",
        "  --crash-reports",
        "  --no-crash-reports",
        "  --usage-statistics",
        "  --no-usage-statistics",
        "  --clock-data",
        "  --no-clock-data",
        "  --gear-photos",
        "  --no-gear-photos",
        windows_scripting(),
    };
    std::size_t last = 0;
    // Every search starts at the beginning of the help, so the pieces must not match too early.
    // The two leading spaces keep an option's entry apart from the usage, where names stand in
    // brackets, and a closing newline demands that nothing follows on that line.
    for (const auto& what : order) {
        std::size_t pos = at(help, what);
        EXPECT_GE(pos, last) << "out of order: " << what;
        last = pos;
    }
    // For a closing text of n characters this takes the last n + 1, so the help must end with that
    // text and exactly one newline after it.
    EXPECT_EQ(help.substr(help.size() - windows_scripting().size() - 1), windows_scripting() + "\n");
    // The group's description stands as written, indented with the group.
    std::string description =
        t("installer.cli.sharing_description",
          {{"lead", telemetry::lead()}, {"link_text", telemetry::link_text()}, {"url", telemetry::INFO_URL}});
    // Looked up line by line because the indent comes before each line, so the description as a
    // whole would not be found. The newlines on both sides show that no line was wrapped again.
    std::istringstream lines(description);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) at(help, "\n  " + line + "\n");
    // Option help texts are wrapped to the help's width.
    std::istringstream all(help);
    // Selects lines where an option's name is followed by its help: the search for two spaces
    // starts at 4, past the leading "  --". A line such as "  --port PORT" has no such gap and is
    // skipped, as are continuation lines.
    for (std::string line; std::getline(all, line);)
        if (line.rfind("  --", 0) == 0 && line.find("  ", 4) != std::string::npos) {
            EXPECT_LE(line.size(), 78u) << line;
        }
}

TEST(Parser, HelpTextsOfTheSharingPairs) {
    ArgumentParser p = build_parser();
    for (const auto& [field, kind] : CONSENT_FIELDS) {
        SCOPED_TRACE(field);
        // Holds pointers to the parser's options, so p has to outlive it.
        std::vector<const ArgumentParser::Option*> pair;
        for (const auto& o : p.options())
            if (o.dest == field) pair.push_back(&o);
        // Guards the indexing below. The two options share one destination, and the order matters:
        // the one that switches sharing on was added first.
        ASSERT_EQ(pair.size(), 2u) << field;
        EXPECT_TRUE(pair[0]->constant);
        EXPECT_FALSE(pair[1]->constant);
        EXPECT_EQ(pair[0]->group, pair[1]->group);
        EXPECT_NE(pair[0]->group, 0u);
        std::string label = telemetry::labels().at(std::string(kind));
        // The switch-on help carries the label and the full consent text, the switch-off help the
        // label alone.
        EXPECT_EQ(pair[0]->help, t("installer.cli.help_sharing_on",
                                   {{"label", label}, {"text", telemetry::texts().at(std::string(kind))}}));
        EXPECT_EQ(pair[1]->help, t("installer.cli.help_sharing_off", {{"label", label}}));
    }
}

// ---- Layering: defaults, then the answers file, then the command line ------------------------------------

class Layering : public orvane::testing::TempDirTest {
protected:
    fs::path file(const std::string& text) {
        fs::path p = root / "answers.toml";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before anyone loads it. A second call in the same test would overwrite the
        // first text.
        std::ofstream(p) << text;
        return p;
    }
};

TEST_F(Layering, OptionsOverrideTheFileFieldByField) {
    fs::path p = file("tray = true\nw32time = false\naccept_licence = true\nport = 9000\nuser = \"alice\"\n");
    // Loaded once and const: every call below starts again from these values, so --no-tray in one
    // line leaves tray true in the next.
    const Answers base = load_toml(p);
    EXPECT_EQ(answers_of({"--no-tray"}, base).tray(), false);
    EXPECT_EQ(answers_of({}, base).tray(), true);
    EXPECT_EQ(answers_of({}, base).w32time(), false);  // no option turns it back on
    EXPECT_TRUE(answers_of({"--no-start"}, base).accept_licence());
    EXPECT_EQ(answers_of({"--port", "80"}, base).port(), 80);
    EXPECT_EQ(answers_of({}, base).port(), 9000);
    // An empty text on the command line is a value, not an absence, and replaces "alice"; the port
    // from the file stays.
    EXPECT_EQ(answers_of({"--user", ""}, base).user(), "");
    EXPECT_EQ(answers_of({"--user", ""}, base).port(), 9000);
    EXPECT_EQ(parse({"--w32time"}).result.exit_status, 2);
}

// Shows which stage refuses what. The parser lets all of these words through; an empty install_dir
// or payload is refused while the Answers are built, and a port of -5 or a relative directory only
// when validate() is called.
TEST_F(Layering, EmptyTextsAndLaterRefusals) {
    EXPECT_EQ(refusal([] {
                  answers_of({"--install-dir", ""});
              }),
              t("installer.answers.not_text", {{"key", "install_dir"}, {"got", "''"}}));
    EXPECT_EQ(refusal([] { answers_of({"--payload="}); }),
              t("installer.answers.not_text", {{"key", "payload"}, {"got", "''"}}));
    // Both this and the relative path come with --accept-licence, so a missing acceptance cannot
    // be the refusal that is reported.
    Answers a = answers_of({"--port", "-5", "--accept-licence"});
    EXPECT_EQ(a.port(), -5);
    EXPECT_EQ(refusal([&] { a.validate(); }), t("installer.answers.bad_port", {{"got", "-5"}}));
    Answers rel = answers_of({"--install-dir", "relative", "--accept-licence"});
    EXPECT_EQ(rel.install_dir(), fs::path("relative"));
    EXPECT_EQ(refusal([&] { rel.validate(); }),
              t("installer.answers.not_absolute", {{"name", "install_dir"}, {"got", "'relative'"}}));
    // An uninstall passes validation without --accept-licence.
    EXPECT_NO_THROW(answers_of({"--action", "uninstall", "--remove-data"}).validate());
}

}  // namespace
}  // namespace orvane::install
