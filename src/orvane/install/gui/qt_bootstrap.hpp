#pragma once
// The one Qt application of the installer's windows. It is made on first use only, so a run that never
// shows a window never starts Qt, and only after a check that a display can be reached: Qt ends the
// process when its platform cannot start, and a run without a display must get an answer instead.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QApplication;
class QPalette;

namespace orvane::install::gui {

// The window class name the installer's windows carry.
inline constexpr const char* WINDOW_CLASS = "orvane-setup";

// What the display check reads; every empty member means the real facility.
struct DisplayDeps {
    std::function<std::optional<std::string>(const char*)> getenv;
    // Whether the X server of a display name accepts this process as a client (its authorisation
    // included), asked through the X client library the platform plugin itself uses.
    std::function<bool(const std::string& display)> x_server_answers;
    // Whether a local socket (a path, or "@name" for an abstract one) accepts a connection.
    std::function<bool(const std::string&)> unix_socket_answers;
    // Whether Qt's platform plugin of that name is installed.
    std::function<bool(const std::string&)> has_plugin;
};

// The Qt platform to start, or none when no display can be reached: the one QT_QPA_PLATFORM names when
// its plugin is there (a display-less one such as "offscreen" needs nothing more; "xcb" needs an X server
// that lets this process in, "wayland" a compositor), else X when DISPLAY names such a server, else
// Wayland.
std::optional<std::string> usable_platform(const DisplayDeps& deps = {});

namespace detail {

// Where Qt looks for its plugins, in its order: the folders of QT_PLUGIN_PATH, Qt's own plugin folder,
// and the folder of the running program, where the single-file release carries them.
std::vector<std::filesystem::path> plugin_folders();

}  // namespace detail

// Whether windows can be shown: the application exists already, or a platform is usable.
bool can_show_windows();

// The colours for a theme handed down to the elevated run (ORVANE_INSTALLER_THEME): a dark palette for
// "dark"; none for anything else, which keeps the style's own. The elevated run cannot read the
// person's desktop settings, so without it an installer started from a dark desktop would come up light.
std::optional<QPalette> handed_down_palette(const std::optional<std::string>& theme);

// The application, made once (with the platform the check chose); nullptr when no display can be reached.
// Call on the thread that shows the windows.
QApplication* application();

}  // namespace orvane::install::gui
