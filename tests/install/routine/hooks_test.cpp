// The settling services that `run` uses by default.
#include <gtest/gtest.h>

#include "orvane/install/routine/executor.hpp"
#include "support/temp_root.hpp"

namespace fs = std::filesystem;
using namespace orvane::install::routine;
using orvane::install::Answers;
using orvane::install::AnswersFields;
using orvane::testing::TempRoot;
using orvane::testing::write_file;

// The recorded choice counts only when the tray is unanswered, the action is not an uninstall and
// a folder is given; otherwise the tray stays true.
TEST(DefaultHooks, TrayFollowsTheManifest) {
    TempRoot root;
    RunHooks h = default_run_hooks();
    Answers a(AnswersFields{.accept_licence = true});
    EXPECT_EQ(h.settle_tray(a, root / "none").tray(), true) << "no manifest";
    write_file(root / "opt" / "install.json", R"({"format": "orvane-install", "tray": false})");
    EXPECT_EQ(h.settle_tray(a, root / "opt").tray(), false);
    EXPECT_EQ(h.settle_tray(a.with_tray(true), root / "opt").tray(), true) << "an answered tray is kept";
    EXPECT_EQ(h.settle_tray(a.with_action("uninstall"), root / "opt").tray(), true);
    EXPECT_EQ(h.settle_tray(a, std::nullopt).tray(), true);
    // The number 0 is not taken for false: a recorded tray that is not a JSON boolean is ignored.
    write_file(root / "opt" / "install.json", R"({"format": "orvane-install", "tray": 0})");
    EXPECT_EQ(h.settle_tray(a, root / "opt").tray(), true);
    // A manifest of another format is treated as no manifest, even though its tray is a proper
    // boolean.
    write_file(root / "opt" / "install.json", R"({"format": "other", "tray": false})");
    EXPECT_EQ(h.settle_tray(a, root / "opt").tray(), true);
}

TEST(DefaultHooks, PortOfAnExistingConfiguration) {
    struct Case {
        const char* name;
        std::optional<std::string> config;
        std::string action;
        std::int64_t port;
        bool pin;
    };
    // The answers always bring port 4000, so 4000 in a row means that the configuration changed
    // nothing. A readable configuration without a port settles on 8000 and asks for a pin, and an
    // empty file counts as one. A value that is present but unusable, such as 0 or the text
    // "8000", leaves the answer alone and pins nothing.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "upgrade", 4000, false},
        {"set", "[server]\nport = 3600\n", "upgrade", 3600, false},
        {"unset", "[server]\nhost = \"0.0.0.0\"\n", "upgrade", 8000, true},
        {"empty", "", "upgrade", 8000, true},
        {"bad port", "[server]\nport = 0\n", "upgrade", 4000, false},
        {"text port", "[server]\nport = \"8000\"\n", "upgrade", 4000, false},
        {"server not a table", "server = 3\n", "upgrade", 4000, false},
        {"broken toml", "[server\n", "upgrade", 4000, false},
        {"uninstall reads nothing", "", "uninstall", 4000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        if (c.config) write_file(root / "config.toml", *c.config);
        Answers a(AnswersFields{.action = c.action, .accept_licence = true, .port = 4000});
        auto [settled, pin] = default_run_hooks().settle_port(a, root.path());
        EXPECT_EQ(settled.port(), c.port);
        EXPECT_EQ(pin, c.pin);
    }
}
