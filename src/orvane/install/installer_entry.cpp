// The installer program: runs the installer's main flow and ends with its result as the exit status. On
// Windows the entry is wmain: its arguments arrive as UTF-16 and become UTF-8 here, once (the narrow main
// would give them in the code page). The program is linked with -municode there.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "orvane/install/elevate/child.hpp"
#include "orvane/install/gui/install.hpp"
#include "orvane/install/installer_main/main.hpp"
#include "orvane/install/onefile.hpp"
#include "orvane/install/single_run.hpp"
#include "orvane/interruption.hpp"
#include "orvane/platform/console.hpp"
#if defined(_WIN32)
#include "orvane/platform/held_program.hpp"
#include "orvane/platform/utf8.hpp"
#endif

namespace {

int run(std::vector<std::string> args) {
    // Every message from here on reaches a console as text it shows right (on Windows).
    orvane::platform::route_standard_streams();
    // Before anything else can read it: a password sudo left in the elevated run's input.
    orvane::install::elevate::guard_elevated_stdin(args);
    orvane::install::onefile::adopt_environment();
    orvane::interruption::install_handlers();
    // Started by the single file's start-up program: this run ends, rolling back, when that program dies.
#if defined(__linux__)
    if (const auto single = orvane::install::onefile::program()) {
        const auto held = orvane::install::onefile::reopen_program();
        orvane::install::single_run::end_with_start_up_program(*single, held.get());
    }
#endif
    orvane::install::gui::install();
    orvane::install::installer_main::set_process_args(std::move(args));
    try {
        return orvane::install::installer_main::main();
    } catch (const std::exception& e) {
        std::cerr << "orvane-installer: " << e.what() << std::endl;
        return 1;
    } catch (const orvane::Interrupted& e) {
        std::cerr << "orvane-installer: interrupted (" << e.reason << ")" << std::endl;
        return 128 + (e.signal > 0 ? e.signal : 2);
    }
}

}  // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
    // First of all: the kept uninstaller is later copied from this held file, never from its name again.
    orvane::platform::hold_running_program();
    return run(orvane::platform::utf8_arguments(argc, argv));
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
