// What the entry hands to the elevated re-run: the parser's own option table for the vetting of the
// arguments, and the desktop's theme.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "orvane/install/elevate/plan.hpp"
#include "orvane/install/installer_main/main.hpp"
#include "orvane/install/installer_main/parser.hpp"
#include "support/scoped_env.hpp"

namespace orvane::install::installer_main {
namespace {

using Args = std::vector<std::string>;

// The arguments as the elevated re-run receives them from a run started in /home/u/work.
Args handed_on(const Args& raw) {
    // The table comes from the entry's own options rather than from a copy in the test, so the
    // rows below exercise what a real hand-over would use.
    const elevate::ReexecOptions o = detail::reexec_options();
    EXPECT_TRUE(o.plan_options.syntax);
    return elevate::detail::vet_args(raw, "/home/u/work", "linux", *o.plan_options.syntax);
}

// An elevated process may start in another folder, where a relative path would name a different
// file. The value alone is rewritten: "--lo=l.log" keeps its short spelling and its equals sign
// and becomes "--lo=/home/u/work/l.log". The folder is put in front without tidying, so "../opt"
// becomes "/home/u/work/../opt".
TEST(ElevationHandoff, EveryPathOptionIsMadeAbsoluteInEverySpellingTheParserTakes) {
    struct Row {
        const char* name;
        Args raw;
        Args want;
    } rows[] = {
        {"full names",
         {"--answers", "a.toml", "--log", "l.log"},
         {"--answers", "/home/u/work/a.toml", "--log", "/home/u/work/l.log"}},
        {"abbreviations",
         {"--ans", "a.toml", "--lo=l.log"},
         {"--ans", "/home/u/work/a.toml", "--lo=/home/u/work/l.log"}},
        {"payload and folders",
         {"--pay", "p", "--install-d", "../opt", "--data-dir=d"},
         {"--pay", "/home/u/work/p", "--install-d", "/home/u/work/../opt", "--data-dir=/home/u/work/d"}},
        {"a value that looks like an option", {"--log", "-x.log"}, {"--log", "/home/u/work/-x.log"}},
        {"absolute and empty values stay",
         {"--log", "/var/l.log", "--answers="},
         {"--log", "/var/l.log", "--answers="}},
        {"other values stay",
         {"--port", "8080", "--user", "alice", "--action", "install"},
         {"--port", "8080", "--user", "alice", "--action", "install"}},
        {"a switch takes no value", {"--headless", "rel"}, {"--headless", "rel"}},
        {"the marker is dropped",
         {"--headless", "--elevated-reexec", "--log", "l"},
         {"--headless", "--log", "/home/u/work/l"}},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
    // tells which spelling broke.
    for (const auto& r : rows) EXPECT_EQ(handed_on(r.raw), r.want) << r.name;
}

TEST(ElevationHandoff, TheTableFollowsTheParser) {
    const ArgumentParser parser = build_parser();
    const elevate::ArgSyntax syntax = detail::elevation_syntax(parser);
    EXPECT_TRUE(syntax.abbreviations);
    // Written out by hand on purpose: an option flagged as a path but absent here, or listed here
    // but not flagged, fails the test.
    const Args paths{"--answers", "--log", "--payload", "--install-dir", "--data-dir"};
    for (const auto& o : parser.options()) {
        auto it = std::find_if(syntax.options.begin(), syntax.options.end(),
                               [&](const elevate::ArgSyntax::Option& s) { return s.name == o.name; });
        // ASSERT, because the next lines dereference the iterator and must not run on end().
        ASSERT_NE(it, syntax.options.end()) << o.name;
        EXPECT_EQ(it->takes_value, o.kind != ArgumentParser::Kind::Switch) << o.name;
        EXPECT_EQ(it->is_path, std::find(paths.begin(), paths.end(), o.name) != paths.end()) << o.name;
    }
}

// The theme variables for one test, put back afterwards.
class ThemeEnv : public ::testing::Test {
protected:
    // Tells an unset variable (no value) from one that is set but empty, which the rows expecting
    // nothing to cross depend on.
    static std::optional<std::string> theme() {
        const char* v = std::getenv("ORVANE_INSTALLER_THEME");
        return v ? std::optional<std::string>(v) : std::nullopt;
    }

    // Each row sets both variables again, so no row sees what the previous one left behind.
    orvane::testing::ScopedEnv gtk{"GTK_THEME"}, given{"ORVANE_INSTALLER_THEME"};
};

// An accepted choice in ORVANE_INSTALLER_THEME wins over the desktop: "dark" stays although
// GTK_THEME is the light "Adwaita". A refused name is replaced by what GTK_THEME implies, so
// "solarized" with "Adwaita:dark" gives "dark"; with no desktop theme the variable is removed. On
// macOS even a refused name is left as it is.
TEST_F(ThemeEnv, TheDesktopThemeCrossesAsLightOrDark) {
    const std::optional<std::string> none;
    struct Row {
        const char* name;
        std::optional<std::string> gtk, given;
        const char* platform;
        std::optional<std::string> want;
    } rows[] = {
        {"a dark variant by colon", "Adwaita:dark", none, "linux", "dark"},
        {"a dark theme by name, any case", "Yaru-Dark", none, "linux", "dark"},
        {"a light theme", "Adwaita", none, "linux", "light"},
        {"no desktop theme: nothing crosses", none, none, "linux", none},
        {"the person's own choice stays", "Adwaita", "dark", "linux", "dark"},
        {"a name the re-run refuses is replaced", "Adwaita:dark", "solarized", "linux", "dark"},
        {"a name the re-run refuses goes", none, "../../x", "linux", none},
        {"Windows as Linux", "Adwaita:dark", none, "win32", "dark"},
        {"macOS leaves everything alone", "Adwaita:dark", "solarized", "darwin", "solarized"},
    };
    for (const auto& r : rows) {
        gtk.set(r.gtk);
        given.set(r.given);
        // Works on this process's environment in place, so the result is read back from the
        // variable and not from a return value.
        detail::_hand_down_theme(platform::Platform(r.platform));
        EXPECT_EQ(theme(), r.want) << r.name;
    }
}

}  // namespace
}  // namespace orvane::install::installer_main
