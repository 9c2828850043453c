#include "orvane/install/gui/install.hpp"

#include "orvane/install/elevate/reexec.hpp"
#include "orvane/install/gui/elevation_windows.hpp"
#include "orvane/install/installer_main/main.hpp"

namespace orvane::install::gui {

void install() {
    installer_main::set_gui_hooks(error_box, show_command);
    elevate::set_password_prompt([](bool retry) { return ask_password(retry); });
}

}  // namespace orvane::install::gui
