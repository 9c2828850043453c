// Shows both elevation windows and the error box the way the installer does and says what came back;
// run without a display, every call must return at once.
#include <iostream>

#include "orvane/install/gui/elevation_windows.hpp"
#include "orvane/install/gui/qt_bootstrap.hpp"

int main() {
    using namespace orvane::install::gui;
    auto pw = ask_password(false);
    std::cout << "password=" << (pw ? "given" : "none") << "\n";
    show_command("message", "sudo /opt/x");
    std::cout << "command window returned\n";
    error_box("message");
    std::cout << "error box returned\n";
    std::cout << "windows=" << (can_show_windows() ? "yes" : "no") << std::endl;
    return 0;
}
