/*
 * Checks which backend is built for a platform name and how a backend's commands follow its log.
 * Labelled factories stand in for the real ones and note each build, so the choice can be seen
 * without a real platform. Other cases use an empty set of factories, or the default one. The last
 * test works on a fake backend alone and replaces its log after construction.
 */
#include "orvane/install/routine/backend_factories.hpp"

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_exec.hpp"
#include "support/temp_root.hpp"

namespace fs = std::filesystem;
using namespace orvane::install::routine;
using orvane::testing::FakeBackend;
using orvane::testing::FakeExec;

namespace {

// The factories keep a reference to the list, so it must outlive them. They are returned in the
// order Linux, Windows, macOS.
BackendFactories labelled(std::vector<std::string>& made) {
    auto make = [&made](std::string which, bool win, bool mac) {
        // The label and the flags are copied, since they are parameters of the outer call and gone
        // once it returns; only the list is shared.
        return [&made, which, win, mac](const BackendBasics& args) -> std::unique_ptr<Backend> {
            made.push_back(which);
            auto b = std::make_unique<FakeBackend>(args.execute);
            b->is_windows = win;
            b->is_macos = mac;
            b->payload = args.payload;
            return b;
        };
    };
    return {make("linux", false, false), make("windows", true, false), make("mac", false, true)};
}

}  // namespace

TEST(BackendFor, PicksByPlatformName) {
    struct Case {
        std::optional<std::string_view> platform;
        const char* expected;
    };
    // Only the exact names win32 and darwin choose another backend than Linux. The match heeds
    // case, so Win32 gives Linux, as do an empty name and none at all.
    const Case cases[] = {
        {"win32", "windows"}, {"darwin", "mac"},  {"linux", "linux"},      {"freebsd", "linux"},
        {"", "linux"},        {"Win32", "linux"}, {std::nullopt, "linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform ? std::string(*c.platform) : std::string("(no platform)"));
        std::vector<std::string> made;
        BackendBasics basics;
        basics.payload = "/srv/payload";
        auto b = backend_for(c.platform, BackendArgs(basics), labelled(made));
        // One entry means that the other two factories were not even called.
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0], c.expected);
        EXPECT_EQ(b->payload, fs::path("/srv/payload"));
    }
}

TEST(BackendFor, BackendsNotInTheBuildAreRefused) {
    // An empty factory is refused with a LoadError; there is no fall back to Linux.
    EXPECT_THROW(backend_for("win32", {}, BackendFactories{}), orvane::LoadError);
    EXPECT_THROW(backend_for("darwin", {}, BackendFactories{}), orvane::LoadError);
}

TEST(BackendFor, DarwinBuildsTheMacBackend) {
    auto b = backend_for("darwin");
    EXPECT_TRUE(b->macos());
    EXPECT_FALSE(b->windows());
}

TEST(Backend, PlaceholderLogUntilTheRunsLogIsHanded) {
    FakeExec fake;
    FakeBackend backend(fake.execute());
    // The placeholder writes nowhere: no file, not even in the temporary folder.
    EXPECT_FALSE(backend.log().is_open());
    EXPECT_TRUE(backend.log().path().empty());
    EXPECT_FALSE(backend.log().has_echo());
    EXPECT_FALSE(backend.macos());

    orvane::testing::TempRoot root;
    std::vector<std::string> shown;
    Log run_log(root / "run.log", [&](const std::string& s) { shown.push_back(s); });
    backend.set_log(run_log);
    // The command runner was made before set_log, yet its echo reaches the new log. It must
    // therefore look up the log at each call and not keep the first one.
    backend.cmd.run({"systemctl", "daemon-reload"});
    EXPECT_EQ(shown, std::vector<std::string>{"  > systemctl daemon-reload"}) << "the echo follows the current log";
    EXPECT_EQ(fake.lines(), std::vector<std::string>{"systemctl daemon-reload"});
}
