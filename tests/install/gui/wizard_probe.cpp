// Runs the setup wizard the way the installer entry does and prints its exit code; without a display it
// must return at once.
#include <iostream>

#include "orvane/install/gui/wizard_window.hpp"
#include "support/fake_backend.hpp"

int main() {
    orvane::testing::FakeBackend backend;
    orvane::install::routine::Log log{orvane::install::routine::Log::NoFile{}};
    int code = orvane::install::gui::run_wizard(orvane::install::Answers(), backend, log);
    std::cout << "code=" << code << std::endl;
    return 0;
}
