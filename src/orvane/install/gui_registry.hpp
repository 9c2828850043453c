#pragma once
// The one place where the graphical part of the installer (the orvane_gui library) hands its windows to
// the rest of the installer.
//
// The installer's program entry calls gui::install() (orvane/install/gui/install.hpp) by name: a static
// library drops an object file nothing references, so a registration from a static initialiser would
// silently never happen. gui::install() registers every window of the graphical part here, in one
// register_windows call. A window left empty means "no such window": its caller keeps to standard error
// and the terminal.
#include <functional>
#include <string>

#include "orvane/install/elevate/reexec.hpp"
#include "orvane/install/wizard.hpp"

namespace orvane::install::gui_registry {

struct Windows {
    // The setup wizard; empty: the entry that explains that no window can be opened.
    wizard::Entry wizard;
    // A message box with an error that standard error has received already.
    std::function<void(const std::string& message)> error_box;
    // The window with a command to run by hand, shown when no elevation route exists.
    std::function<void(const std::string& message, const std::string& command)> command_window;
    // The password window of the graphical sudo route (its argument: the last password was wrong).
    elevate::PasswordPrompt password_prompt;
};

// Replaces all registered windows (gui::install does this once; tests reset with an empty record).
void register_windows(Windows windows);

// A copy of the registered windows; any thread may call it while another registers.
Windows registered();

}  // namespace orvane::install::gui_registry
