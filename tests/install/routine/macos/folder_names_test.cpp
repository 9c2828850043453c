// Folders with blanks, quotes, "$", "*", dots or a line break in their names: the launcher script, the
// tray pattern and the configuration text either mean exactly that folder or are refused.
#include <gtest/gtest.h>

#include <regex>
#include <toml++/toml.h>

#include "install/routine/macos/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/macos/texts.hpp"

namespace orvane::install::routine::macos_os::testing {
namespace {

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
            EXPECT_THROW(b.plan(a), AnswersError) << label;
        else
            EXPECT_EQ(b.plan(a).size(), 7u) << label;
    }
}

}  // namespace
}  // namespace orvane::install::routine::macos_os::testing
