/*
 * Checks that the default Windows folders come from an environment lookup passed in as a function,
 * that the paths of an options record follow its fields, and which texts count as a SID. The
 * lookup is backed by a map, so the results do not depend on the variables of the machine that
 * runs the tests.
 */
#include "orvane/install/routine/windows/options.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace orvane::install::routine::windows_os;

namespace {

// The returned function holds its own copy of the map and so outlives the temporary passed in. A
// name missing from the map gives nullopt, the sign of an unset variable, on which the folders
// fall back to drive C.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace

TEST(WindowsOptions, DefaultFoldersFollowTheEnvironment) {
    EXPECT_EQ(detail::_default_program_dir(env_of({{"ProgramFiles", "D:\\Apps"}})), "D:\\Apps\\Orvane");
    EXPECT_EQ(detail::_default_program_dir(env_of({})), "C:\\Program Files\\Orvane");
    EXPECT_EQ(detail::_default_data_dir(env_of({})), "C:\\ProgramData\\Orvane");
    EXPECT_EQ(detail::_default_data_dir(env_of({{"ProgramData", "E:\\PD"}})), "E:\\PD\\Orvane");
    EXPECT_EQ(start_menu_dir(env_of({})), "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
}

TEST(WindowsOptions, DerivedPathsFollowTheFields) {
    Options o;
    o.program_dir = "D:\\Apps\\Orvane";
    o.data_dir = "C:\\ProgramData\\Orvane";
    EXPECT_EQ(o.app_dir(), "D:\\Apps\\Orvane\\app");
    EXPECT_EQ(o.service_dir(), "D:\\Apps\\Orvane\\service");
    EXPECT_EQ(o.winsw_exe(), "D:\\Apps\\Orvane\\service\\OrvaneService.exe");
    EXPECT_EQ(o.icon(), "D:\\Apps\\Orvane\\Orvane.ico");
    EXPECT_EQ(o.icon_png(), "D:\\Apps\\Orvane\\Orvane.png");
    EXPECT_EQ(o.config(), "C:\\ProgramData\\Orvane\\config.toml");
    EXPECT_EQ(o.runtime_exe(), "D:\\Apps\\Orvane\\.venv\\Scripts\\python.exe");
    EXPECT_EQ(o.runtime_exe_windowless(), "D:\\Apps\\Orvane\\.venv\\Scripts\\pythonw.exe");
    o.dev_source = "C:\\src\\orvane";
    EXPECT_EQ(o.app_dir(), "C:\\src\\orvane");
    EXPECT_EQ(o.env_dir(), "D:\\Apps\\Orvane\\.venv");  // only the app folder follows the checkout
    // Changing a field after paths were read shows that they are worked out at each call:
    // service_dir() moves to F:\O\service at once.
    o.program_dir = "F:\\O";
    EXPECT_EQ(o.service_dir(), "F:\\O\\service");
    EXPECT_EQ(o.port, 3600);
    EXPECT_TRUE(o.w32time && o.tray && o.start);
    EXPECT_FALSE(o.lan || o.defender);
    EXPECT_EQ(o.peers, "time.windows.com,0x8 pool.ntp.org,0x8");
}

TEST(WindowsOptions, SidForm) {
    struct Case {
        const char* text;
        bool sid;
    };
    // The prefix S-1- must have a capital S and be followed by at least two numbers: S-1-5 stops
    // one short, S-1-5-19 passes, and a trailing space is enough to fail it.
    const Case cases[] = {{"S-1-5-19", true}, {"S-1-5-21-1-2-3-1001", true}, {"S-1-5", false},   {"S-1-", false},
                          {"S-1-5-", false},  {"s-1-5-19", false},           {"S-1-5-x", false}, {"S-1-5-19 ", false},
                          {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_sid(c.text), c.sid) << c.text;
    }
}
