/*
 * Checks that the installer's entry points use the windows registered last and fall back to text
 * when none are. A test registers a set of callbacks, calls run_wizard, tell_user or
 * _show_command, and looks at the returned code or at what the callbacks noted down. The
 * registration outlives the call that made it, so a Reset at the top of each test clears it when
 * the test ends, even after a failed check.
 */
#include "orvane/install/gui_registry.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "orvane/install/installer_main/main.hpp"
#include "orvane/install/routine/constants.hpp"
#include "support/fake_backend.hpp"

namespace orvane::install::gui_registry {
namespace {

// Callbacks here may capture a test's locals by reference; left registered, they would point at
// dead objects in the next test.
struct Reset {
    ~Reset() { register_windows({}); }
};

TEST(GuiRegistry, WithoutRegisteredWindowsTheTextFallbacksRun) {
    Reset reset;
    register_windows({});
    EXPECT_FALSE(registered().wizard);
    EXPECT_FALSE(registered().error_box);
    EXPECT_FALSE(registered().command_window);
    EXPECT_FALSE(registered().password_prompt);
    // The wizard of a build without windows refuses with the answers' exit code.
    orvane::testing::FakeBackend backend;
    routine::Log log(routine::Log::NoFile{});
    EXPECT_EQ(wizard::run_wizard()(Answers{}, backend, log, {}), routine::EXIT_BAD_ANSWERS);
}

TEST(GuiRegistry, RegisteredWindowsAreWhatTheInstallerUses) {
    Reset reset;
    std::vector<std::string> shown;
    Windows w;
    w.wizard = [](const Answers&, routine::Backend&, routine::Log&, const wizard::PayloadSource&) { return 42; };
    w.error_box = [&](const std::string& message) { shown.push_back("box: " + message); };
    w.command_window = [&](const std::string& message, const std::string& command) {
        shown.push_back("command: " + message + " | " + command);
    };
    register_windows(w);

    orvane::testing::FakeBackend backend;
    routine::Log log(routine::Log::NoFile{});
    EXPECT_EQ(wizard::run_wizard()(Answers{}, backend, log, {}), 42);
    installer_main::tell_user("no space left");
    installer_main::detail::_show_command("run this by hand", "sudo ./orvane-installer");
    EXPECT_EQ(shown,
              (std::vector<std::string>{"box: no space left", "command: run this by hand | sudo ./orvane-installer"}));
}

TEST(GuiRegistry, AFailingErrorBoxChangesNothing) {
    Reset reset;
    Windows w;
    // Stands for a window that cannot open. tell_user has to swallow the exception, since a failed
    // message must not end the run.
    w.error_box = [](const std::string&) { throw std::runtime_error("no display"); };
    register_windows(w);
    EXPECT_NO_THROW(installer_main::tell_user("message"));
}

}  // namespace
}  // namespace orvane::install::gui_registry
