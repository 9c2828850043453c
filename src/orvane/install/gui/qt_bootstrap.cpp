#include "orvane/install/gui/qt_bootstrap.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QString>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace orvane::install::gui {

namespace {

std::optional<std::string> real_getenv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool real_unix_socket_answers(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = 0;
    if (path.size() >= sizeof addr.sun_path) return false;
    if (!path.empty() && path[0] == '@') {
        // An abstract socket: a NUL, then the name, and the address length tells where it ends.
        std::memcpy(addr.sun_path + 1, path.data() + 1, path.size() - 1);
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    } else {
        std::memcpy(addr.sun_path, path.data(), path.size());
        len = static_cast<socklen_t>(sizeof addr);
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

bool real_tcp_answers(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
    bool ok = false;
    for (addrinfo* a = res; a && !ok; a = a->ai_next) {
        Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (fd.get() < 0) continue;
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
            break;
        }
        if (errno != EINPROGRESS) continue;
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, 2000) == 1) {
            int err = 0;
            socklen_t n = sizeof err;
            ok = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0;
        }
    }
    ::freeaddrinfo(res);
    return ok;
}

bool real_has_plugin(const std::string& name) {
    std::filesystem::path dir = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString();
    std::error_code ec;
    return std::filesystem::exists(dir / "platforms" / ("libq" + name + ".so"), ec);
}

// An X display name "[host]:number[.screen]": whether its server answers.
bool x_server_answers(const std::string& display, const DisplayDeps& d) {
    std::size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = display.substr(0, colon);
    std::string rest = display.substr(colon + 1);
    std::string number = rest.substr(0, rest.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5)
        return false;
    auto unix_ok = d.unix_socket_answers ? d.unix_socket_answers : real_unix_socket_answers;
    auto tcp_ok = d.tcp_answers ? d.tcp_answers : real_tcp_answers;
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        return unix_ok(path) || unix_ok("@" + path);
    }
    if (host.find('/') != std::string::npos) return unix_ok(host);  // a socket path such as launchd's
    return tcp_ok(host, 6000 + std::stoi(number));
}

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

std::optional<std::string> usable_platform(const DisplayDeps& d) {
    auto env = d.getenv ? d.getenv : real_getenv;
    auto plugin = d.has_plugin ? d.has_plugin : real_has_plugin;
    const std::string display = env("DISPLAY").value_or("");
    auto usable = [&](const std::string& name) {
        if (!plugin(name)) return false;
        if (needs_no_display(name)) return true;
        if (name == "xcb") return !display.empty() && x_server_answers(display, d);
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
            std::string name = entry.substr(0, entry.find(':'));
            if (!name.empty() && usable(name)) return entry;
            if (end == std::string::npos) break;
            start = end + 1;
        }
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
    return usable_platform().has_value();
}

QApplication* application() {
    std::lock_guard lock(app_mutex());
    if (auto* existing = qobject_cast<QApplication*>(QApplication::instance())) return existing;
    if (QApplication::instance()) return nullptr;  // a non-widget application of someone else's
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
    return app;
}

}  // namespace orvane::install::gui
