// Folders with blanks, quotes, "$", "*", dots or a line break in their names: the launcher script, the
// tray pattern and the configuration text either mean exactly that folder or are refused.
#include <gtest/gtest.h>

#include <regex>
#include <toml++/toml.h>

#include "install/routine/macos/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/executor.hpp"
#include "orvane/install/routine/macos/texts.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::macos_os::testing {
namespace {

// Each name means something special to at least one of the shell, a regular expression or TOML, so
// text pasted in without quoting would point to another folder or fail to parse. Every test below
// walks the whole list.
const std::vector<std::pair<const char*, std::string>> NAMES = {
    {"blanks", "with  two blanks"},
    {"single quote", "it's"},
    {"double quotes", "say \"hi\""},
    {"dollar", "$HOME and ${x}"},
    {"star", "*"},
    {"dots", "..."},
    {"dot name", "a.b"},
    {"backquote", "`id`"},
    {"backslash", "back\\slash"},
    {"line break", "new\nline"},
};

bool has_line_break(const std::string& s) { return s.find('\n') != std::string::npos; }

TEST(MacFolderNames, LauncherScriptRunsExactlyThatFolder) {
    for (const auto& [label, name] : NAMES) {
        TempDir tmp;
        Options o;
        o.frozen = true;
        o.program_dir = tmp / name / "orvane";
        const fs::path exe = o.app_dir() / "orvane-core";
        // Stands in for the program and prints its working folder, its own path and each argument,
        // all ended by "|". The output therefore shows that the script changed to the app folder
        // and passed exactly "tray" and "--open-ui". A line break is allowed here, since shell
        // quoting can carry it.
        put(exe, "#!/bin/sh\nprintf '%s|' \"$PWD\" \"$0\" \"$@\"\n", 0755);
        const fs::path script = tmp / "Orvane";
        write_file(script, launcher_script(o));
        EXPECT_EQ(check_with({"sh"}, script), o.app_dir().string() + "|" + exe.string() + "|tray|--open-ui|") << label;
    }
}

TEST(MacFolderNames, TrayPatternMatchesOnlyThatProgram) {
    for (const auto& [label, name] : NAMES) {
        const std::string exe = "/opt/" + name + "/app/orvane-core";
        if (has_line_break(name)) {
            // The pattern cannot express a line break, so the name is refused instead of matching
            // something else.
            EXPECT_THROW(tray_pattern({exe}), ValueError) << label;
            continue;
        }
        std::regex re(tray_pattern({exe}), std::regex::extended);
        EXPECT_TRUE(std::regex_search(exe + " tray", re)) << label;
        EXPECT_TRUE(std::regex_search(exe + " tray --open-ui", re)) << label;
        EXPECT_FALSE(std::regex_search(exe + " trays", re)) << label;
        EXPECT_FALSE(std::regex_search("/x" + exe + " tray", re)) << label;
        EXPECT_FALSE(std::regex_search("/opt/" + name + "X/app/orvane-core tray", re)) << label;
    }
}

TEST(MacFolderNames, ConfigurationTextNamesThatFolder) {
    for (const auto& [label, name] : NAMES) {
        Options o;
        o.frozen = true;
        o.data_dir = "/srv/" + name;
        if (has_line_break(name)) {
            EXPECT_THROW(config_text(o), ValueError) << label;
            continue;
        }
        // Parsed back instead of compared as text, so any valid TOML quoting passes as long as the
        // value is the same folder. plugins_dir has to follow the data folder.
        auto doc = toml::parse(config_text(o));
        EXPECT_EQ(doc["paths"]["data_dir"].value<std::string>(), o.data_dir.string()) << label;
        EXPECT_EQ(doc["paths"]["plugins_dir"].value<std::string>(), (o.data_dir / "plugins").string()) << label;
    }
}

TEST(MacFolderNames, PlanRefusesALineBreakAndAcceptsTheRest) {
    for (const auto& [label, name] : NAMES) {
        Scene s;
        auto& b = s.b();
        Answers a = s.answers({.install_dir = s.tmp / name / "orvane"});
        if (has_line_break(name))
            EXPECT_THROW(plan_of(b, a), AnswersError) << label;
        else
            EXPECT_EQ(plan_of(b, a).size(), 7u) << label;
    }
}

// A folder name that XML cannot carry would pass the early steps and break the property-list step with
// no undo; the whole run is refused before the first command instead.
TEST(MacFolderNames, RunRefusesWhatAPropertyListCannotCarryBeforeAnyStep) {
    // The first two literals are split because a hex escape takes in every hex digit after it:
    // "\xBEchar" would read the "c" as part of the number. The surrogates are code points written
    // as UTF-8 bytes, which valid UTF-8 does not allow, and \xE9 opens a sequence that never
    // continues.
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"U+FFFE",
         "non\xEF\xBF\xBE"
         "char"},
        {"U+FFFF",
         "non\xEF\xBF\xBF"
         "char"},
        {"lone high surrogate", "half\xED\xA0\x80pair"},
        {"lone low surrogate", "half\xED\xBF\xBFpair"},
        {"byte that is not UTF-8", "latin\xE9"},
    };
    // Both folders are tried, so a check on just one of them would fail half of the rows.
    for (const bool in_data : {false, true}) {
        for (const auto& [label, name] : bad) {
            const std::string where = std::string(label) + (in_data ? " in the data folder" : " in the install folder");
            Scene s;
            auto& b = s.b();
            const fs::path folder = (in_data ? s.tmp / name / "data" : s.tmp / name / "orvane");
            Answers a = in_data ? s.answers({.accept_licence = true, .data_dir = folder})
                                : s.answers({.accept_licence = true, .install_dir = folder});
            // Goes through the whole run, not just the plan, because the point is what has not
            // happened afterwards: no command, no step heading, no system folder and no folder of
            // that name.
            EXPECT_EQ(run(a, b, *s.log).code, EXIT_BAD_ANSWERS) << where;
            EXPECT_TRUE(s.exec.calls().empty()) << where << ": " << ::testing::PrintToString(s.commands());
            EXPECT_FALSE(s.logged_part("[1/")) << where;
            EXPECT_FALSE(fs::exists(s.sys)) << where;
            EXPECT_FALSE(fs::exists(s.tmp / name)) << where;
            // The refusal names the folder, readable even where its bytes are not UTF-8.
            EXPECT_TRUE(s.logged("error: " + t("installer.macos.folder_not_xml",
                                               {{"path", text_forms::decode_utf8_replace(folder.string())}})))
                << where << ": " << ::testing::PrintToString(s.echoed);
        }
    }
    // The same folders made of characters XML does carry pass.
    Scene s;
    // A two-byte letter and a four-byte character beyond U+FFFF, so the check must not refuse
    // everything outside ASCII or above the two refused code points.
    EXPECT_EQ(plan_of(s.b(), s.answers({.install_dir = s.tmp / "caf\xC3\xA9 \xF0\x9F\x98\x80" / "orvane"})).size(), 7u);
}

}  // namespace
}  // namespace orvane::install::routine::macos_os::testing
