/*
 * Fills one table with callables for the wizard, the error box, the command window and the
 * password prompt, and moves it into the registry; no window or Qt application is made until one
 * of them is called.
 */
#include "orvane/install/gui/install.hpp"

#include "orvane/install/gui/elevation_windows.hpp"
#include "orvane/install/gui/wizard_window.hpp"
#include "orvane/install/gui_registry.hpp"

namespace orvane::install::gui {

void install() {
    gui_registry::Windows windows;
    windows.wizard = [](const Answers& base, routine::Backend& backend, routine::Log& log,
                        const wizard::PayloadSource& source) { return run_wizard(base, backend, log, source); };
    windows.error_box = error_box;
    windows.command_window = show_command;
    windows.password_prompt = [](bool retry) { return ask_password(retry); };
    gui_registry::register_windows(std::move(windows));
}

}  // namespace orvane::install::gui
