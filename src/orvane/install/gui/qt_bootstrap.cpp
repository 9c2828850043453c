/*
 * Finds out whether a Qt platform can start here and makes the process's one QApplication when it
 * can. usable_platform goes by the environment, the installed plugins and a trial connection to
 * the display server; application() writes its choice back to the environment, builds the
 * application under a mutex and applies a handed-down dark palette. The check and the construction
 * share XProbe, which keeps the trial X connection open until the application has its own.
 */
#include "orvane/install/gui/qt_bootstrap.hpp"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QColor>
#include <QLibraryInfo>
#include <QPalette>
#include <QStyleFactory>
#include <QString>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "orvane/install/elevate/base.hpp"
#include "orvane/posix/unique_fd.hpp"

namespace orvane::install::gui {

namespace {

std::optional<std::string> real_getenv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool real_unix_socket_answers(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = 0;
    // On Linux sun_path holds 108 bytes, so a path of up to 107 characters passes and the zeroed
    // struct supplies its closing NUL. A longer one would overrun the array.
    if (path.size() >= sizeof addr.sun_path) return false;
    if (!path.empty() && path[0] == '@') {
        // An abstract socket: a NUL, then the name, and the address length tells where it ends.
        std::memcpy(addr.sun_path + 1, path.data() + 1, path.size() - 1);
        // The '@' is counted for the NUL that replaces it: "@bus" gives the offset 2 plus 4, so 6
        // on Linux. With the full struct size the zeros after the name would become part of it.
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    } else {
        std::memcpy(addr.sun_path, path.data(), path.size());
        len = static_cast<socklen_t>(sizeof addr);
    }
    posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    // Connecting is the test, not the file's existence: a socket file left behind by a server that
    // has ended still exists but refuses the connection.
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

// The X client library, loaded only for this question: the platform plugin links it, so it is there
// wherever that plugin is. The answering connection stays open until the application has made its own:
// a server whose last client leaves resets itself, and would then turn the application away.
class XProbe {
public:
    struct Connection;
    static XProbe& instance() {
        static XProbe probe;
        return probe;
    }
    bool answers(const std::string& display) {
        std::lock_guard lock(mu_);
        if (!load()) return false;
        Connection* c = connect_(display.c_str(), nullptr);
        if (!c) return false;
        // xcb_connect reports a failure inside the connection it returns, so a non-null pointer
        // alone does not mean that the server accepted this process.
        if (has_error_(c) != 0) {
            disconnect_(c);  // also frees a connection that failed
            return false;
        }
        // At most one connection is held. The new one is already open when the old one goes, so a
        // second check does not leave the server without a client in between.
        if (held_) disconnect_(held_);
        held_ = c;
        return true;
    }
    void release() {
        std::lock_guard lock(mu_);
        if (held_) disconnect_(held_);
        held_ = nullptr;
    }

private:
    using Connect = Connection* (*)(const char*, int*);
    using HasError = int (*)(Connection*);
    using Disconnect = void (*)(Connection*);
    // Looks the three functions up on first use, with mu_ held by the caller. connect_ doubles as
    // the "loaded" mark, so it goes back to null when any of the three is missing; otherwise the
    // next call would take the library as ready and call a null pointer.
    bool load() {
        if (connect_) return true;
        void* lib = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return false;
        connect_ = reinterpret_cast<Connect>(::dlsym(lib, "xcb_connect"));
        has_error_ = reinterpret_cast<HasError>(::dlsym(lib, "xcb_connection_has_error"));
        disconnect_ = reinterpret_cast<Disconnect>(::dlsym(lib, "xcb_disconnect"));
        if (connect_ && has_error_ && disconnect_) return true;
        connect_ = nullptr;
        return false;  // the library stays loaded: the plugin would load it anyway
    }
    std::mutex mu_;
    Connect connect_ = nullptr;
    HasError has_error_ = nullptr;
    Disconnect disconnect_ = nullptr;
    Connection* held_ = nullptr;
};

bool real_x_server_answers(const std::string& display) { return XProbe::instance().answers(display); }

bool real_has_plugin(const std::string& name) {
    for (const auto& dir : detail::plugin_folders()) {
        std::error_code ec;
        // The name becomes part of a file name: "xcb" is looked up as platforms/libqxcb.so in each
        // folder. Thanks to the error_code overload a folder that cannot be read counts as one
        // without the plugin instead of throwing.
        if (std::filesystem::exists(dir / "platforms" / ("libq" + name + ".so"), ec)) return true;
    }
    return false;
}

// An absolute WAYLAND_DISPLAY is the socket path itself; any other name lies in the runtime
// folder, so "wayland-0" with XDG_RUNTIME_DIR "/run/user/1000" asks "/run/user/1000/wayland-0". A
// relative name without a runtime folder counts as no compositor.
bool wayland_answers(const DisplayDeps& d, const std::function<std::optional<std::string>(const char*)>& env) {
    std::string name = env("WAYLAND_DISPLAY").value_or("");
    if (name.empty()) return false;
    auto unix_ok = d.unix_socket_answers ? d.unix_socket_answers : real_unix_socket_answers;
    if (name[0] == '/') return unix_ok(name);
    std::string runtime = env("XDG_RUNTIME_DIR").value_or("");
    return !runtime.empty() && unix_ok(runtime + "/" + name);
}

// Platforms that show nothing on a screen and need no server.
bool needs_no_display(const std::string& name) {
    return name == "offscreen" || name == "minimal" || name == "vnc" || name == "linuxfb" || name == "eglfs" ||
           name == "minimalegl" || name == "vkkhrdisplay";
}

}  // namespace

namespace detail {

std::vector<std::filesystem::path> plugin_folders() {
    std::vector<std::filesystem::path> out;
    if (const char* given = std::getenv("QT_PLUGIN_PATH")) {
        std::string_view rest = given;
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            // Empty entries are skipped: "/a::/b" gives "/a", then finds a colon at 0, then gives
            // "/b". An empty path would make the plugin lookup relative to the current directory.
            if (colon != 0) out.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    out.emplace_back(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString());
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Where the link cannot be read, the program's folder is left out and the other folders still
    // count.
    if (!ec) out.push_back(exe.parent_path());
    return out;
}

}  // namespace detail

std::optional<std::string> usable_platform(const DisplayDeps& d) {
    auto env = d.getenv ? d.getenv : real_getenv;
    auto plugin = d.has_plugin ? d.has_plugin : real_has_plugin;
    auto x_answers = d.x_server_answers ? d.x_server_answers : real_x_server_answers;
    const std::string display = env("DISPLAY").value_or("");
    auto usable = [&](const std::string& name) {
        // The plugin comes first: a server that answers is of no use without it, and no connection
        // is tried for a platform that could not start.
        if (!plugin(name)) return false;
        if (needs_no_display(name)) return true;
        if (name == "xcb") return !display.empty() && x_answers(display);
        if (name.rfind("wayland", 0) == 0) return wayland_answers(d, env);
        return false;  // a platform this check does not know: Qt might end the process over it
    };
    const std::string asked = env("QT_QPA_PLATFORM").value_or("");
    if (!asked.empty()) {
        // A list ("wayland;xcb") is tried in order; options after a colon belong to the platform.
        std::size_t start = 0;
        while (start <= asked.size()) {
            std::size_t end = asked.find(';', start);
            std::string entry = asked.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // The name is what gets checked, the whole entry is what gets returned: for
            // "wayland;xcb:a=b" the second round has the entry "xcb:a=b" and the name "xcb", and
            // the options still reach Qt.
            std::string name = entry.substr(0, entry.find(':'));
            if (!name.empty() && usable(name)) return entry;
            if (end == std::string::npos) break;
            start = end + 1;
        }
        // A platform asked for by name is binding: when no entry of the list is usable, the
        // defaults below are not tried.
        return std::nullopt;
    }
    if (usable("xcb")) return std::string("xcb");
    if (usable("wayland")) return std::string("wayland");
    return std::nullopt;
}

namespace {

std::mutex& app_mutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

bool can_show_windows() {
    if (QApplication::instance()) return true;
    // This runs the real check, which may leave an X connection held in XProbe; application() lets
    // go of it once Qt is up.
    return usable_platform().has_value();
}

std::optional<QPalette> handed_down_palette(const std::optional<std::string>& theme) {
    // An unset theme compares unequal to "dark" as well, so it also ends here.
    if (theme != "dark") return std::nullopt;
    const QColor window(45, 45, 48), base(30, 30, 32), text(230, 230, 230), muted(130, 130, 130);
    const QColor accent(64, 128, 208);
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, muted);
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(110, 170, 240));
    p.setColor(QPalette::Light, QColor(70, 70, 74));
    p.setColor(QPalette::Midlight, QColor(60, 60, 64));
    p.setColor(QPalette::Mid, QColor(40, 40, 42));
    p.setColor(QPalette::Dark, QColor(25, 25, 27));
    p.setColor(QPalette::Shadow, Qt::black);
    // Must follow the calls above: setColor without a group sets the colour for all groups, the
    // disabled one included, and would overwrite these.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, muted);
    return p;
}

QApplication* application() {
    // Held for the whole function, so two first callers cannot both find no application and build
    // one each.
    std::lock_guard lock(app_mutex());
    if (auto* existing = qobject_cast<QApplication*>(QApplication::instance())) return existing;
    if (QApplication::instance()) return nullptr;  // a non-widget application of someone else's
    // The entry found here is put into QT_QPA_PLATFORM, replacing a list that may stand there, so
    // Qt starts the platform that was checked and does not choose again.
    std::optional<std::string> platform = usable_platform();
    if (!platform) return nullptr;
    ::setenv("QT_QPA_PLATFORM", platform->c_str(), 1);
    // Qt keeps argc and argv for the application's whole life.
    static int argc = 1;
    static char name[] = "orvane-setup";
    static char* argv[] = {name, nullptr};
    QApplication::setApplicationName(QString::fromLatin1(WINDOW_CLASS));
    QApplication::setDesktopFileName(QString::fromLatin1(WINDOW_CLASS));
    static QApplication* app = new QApplication(argc, argv);  // lives until the process ends
    if (auto palette = handed_down_palette(real_getenv(elevate::THEME_ENV.data()))) {
        // Fusion draws with the palette alone; other styles may keep their own colours.
        app->setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        app->setPalette(*palette);
    }
    XProbe::instance().release();
    return app;
}

}  // namespace orvane::install::gui
