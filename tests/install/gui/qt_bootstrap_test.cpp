/*
 * Checks how the Qt start-up chooses a platform, lists plugin folders, turns a handed-down theme
 * into a palette and gives up when there is no display. The platform table runs on made-up
 * machines whose DisplayDeps answer from plain sets, so the result doesn't depend on the sockets,
 * X servers or plugins of the computer running it. The folder and palette tests call the real
 * functions in this process. The last test starts a separate probe program and compares its whole
 * output, so an abort inside Qt shows up as a failed comparison instead of ending this test
 * program.
 */
#include "orvane/install/gui/qt_bootstrap.hpp"

#include <gtest/gtest.h>

#include <QPalette>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "support/probe.hpp"
#include "support/scoped_env.hpp"

namespace orvane::install::gui {
namespace {

struct Machine {
    std::map<std::string, std::string> env;
    std::set<std::string> sockets;    // local sockets that answer
    std::set<std::string> x_servers;  // display names whose X server lets this process in
    std::set<std::string> plugins{"xcb", "offscreen", "minimal"};
    // The functions returned here hold a pointer to this Machine and read its sets at each call,
    // so the Machine must outlive them and must not be moved while they are in use.
    DisplayDeps deps() const {
        DisplayDeps d;
        d.getenv = [this](const char* n) -> std::optional<std::string> {
            auto it = env.find(n);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        d.unix_socket_answers = [this](const std::string& p) { return sockets.count(p) > 0; };
        d.x_server_answers = [this](const std::string& display) { return x_servers.count(display) > 0; };
        d.has_plugin = [this](const std::string& n) { return plugins.count(n) > 0; };
        return d;
    }
};

Machine machine(std::map<std::string, std::string> env, std::set<std::string> sockets = {},
                std::set<std::string> x_servers = {}, std::optional<std::set<std::string>> plugins = std::nullopt) {
    Machine m;
    m.env = std::move(env);
    m.sockets = std::move(sockets);
    m.x_servers = std::move(x_servers);
    // A given set replaces the default plugins instead of adding to them: the row with
    // {{"wayland"}} has no xcb plugin any more.
    if (plugins) m.plugins = *plugins;
    return m;
}

TEST(UsablePlatform, Table) {
    struct Row {
        const char* name;
        Machine m;
        std::optional<std::string> want;
    } rows[] = {
        {"nothing at all", machine({}), std::nullopt},
        {"local X server", machine({{"DISPLAY", ":0"}}, {}, {":0"}), "xcb"},
        {"X server that does not let us in", machine({{"DISPLAY", ":5"}}), std::nullopt},
        {"remote X server", machine({{"DISPLAY", "box:2"}}, {}, {"box:2"}), "xcb"},
        {"no X plugin", machine({{"DISPLAY", ":0"}}, {}, {":0"}, {{"offscreen"}}), std::nullopt},
        {"offscreen asked", machine({{"QT_QPA_PLATFORM", "offscreen"}}), "offscreen"},
        {"xcb asked without a server", machine({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":3"}}), std::nullopt},
        {"a list tries in order", machine({{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":0"}}, {}, {":0"}), "xcb"},
        {"wayland without its plugin",
         machine({{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1"}}, {"/run/user/1/wayland-0"}),
         std::nullopt},
        {"wayland with its plugin",
         machine({{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/run/user/1"}}, {"/run/user/1/wayland-0"}, {},
                 {{"wayland"}}),
         "wayland"},
        {"an unknown platform asked", machine({{"QT_QPA_PLATFORM", "cocoa"}}, {}, {}, {{"cocoa"}}), std::nullopt},
    };
    // For "wayland;xcb" the machine has no wayland plugin, so the second name is tried; display :0
    // answers and the xcb plugin is there, which gives "xcb".
    for (const auto& r : rows) EXPECT_EQ(usable_platform(r.m.deps()), r.want) << r.name;
}

std::string run_probe(const std::string& env_prefix, double* seconds) {
    auto start = std::chrono::steady_clock::now();
    // Standard error is folded into the output, so one stray Qt warning is enough to break the
    // exact comparison in the caller.
    const std::string out = orvane::testing::run_without_display(ORVANE_GUI_PROBE, env_prefix, " 2>&1");
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

TEST(PluginFolders, TheVariableThenQtsOwnThenTheProgramsFolder) {
    // The empty part between the two colons must not become a folder. Four entries are left: /a,
    // /b, Qt's own folder and the program's folder. Qt's own differs between machines, so entry 2
    // is covered by the count alone.
    const orvane::testing::ScopedEnv plugins("QT_PLUGIN_PATH", "/a::/b");
    const std::vector<std::filesystem::path> got = detail::plugin_folders();
    plugins.restore();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "/a");
    EXPECT_EQ(got[1], "/b");
    // The single file carries platforms/ beside the program.
    EXPECT_EQ(got[3], std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

TEST(HandedDownTheme, DarkGivesADarkPaletteAndAnythingElseKeepsTheStyles) {
    auto dark = handed_down_palette("dark");
    ASSERT_TRUE(dark);
    // Lightness runs from 0 to 255, so these two bounds keep more than 100 steps between window
    // and text.
    EXPECT_LT(dark->color(QPalette::Window).lightness(), 80);
    EXPECT_GT(dark->color(QPalette::WindowText).lightness(), 180);
    EXPECT_GT(dark->color(QPalette::Text).lightness(), dark->color(QPalette::Base).lightness() + 100);
    EXPECT_LT(dark->color(QPalette::Disabled, QPalette::ButtonText).lightness(),
              dark->color(QPalette::ButtonText).lightness());
    // The capital in "Dark" shows that the match is exact; a missing value and an empty one are
    // both treated as no dark theme.
    for (const auto& other : {std::optional<std::string>("light"), std::optional<std::string>(),
                              std::optional<std::string>("Dark"), std::optional<std::string>("")})
        EXPECT_FALSE(handed_down_palette(other)) << other.value_or("(none)");
}

TEST(NoDisplay, BothWindowsReturnAtOnceWithoutAborting) {
    const std::string want = "password=none\ncommand window returned\nerror box returned\nwindows=no\nexit=0\n";
    for (const std::string& env : {std::string(), std::string("DISPLAY=:97"), std::string("QT_QPA_PLATFORM=xcb")}) {
        double seconds = 0;
        EXPECT_EQ(run_probe(env, &seconds), want) << env;
        // A wide limit that leaves room for a slow machine but still catches a probe that waits
        // for a display.
        EXPECT_LT(seconds, 10.0) << env;
    }
}

}  // namespace
}  // namespace orvane::install::gui
