// Shows each elevation window on the display it is given and saves what the screen shows of it as PNG
// files in the folder named by its argument: the password prompt (first and retry, with a typed
// password), and the command window (before and after Copy).
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <functional>
#include <iostream>

#include "orvane/install/gui/elevation_windows.hpp"
#include "orvane/install/gui/qt_bootstrap.hpp"
#include "orvane/text/text.hpp"

namespace {

using namespace orvane::install::gui;

bool shoot(QWidget& w, const QString& file, const std::function<void()>& before = {}) {
    w.show();
    if (!QTest::qWaitForWindowExposed(&w, 5000)) return false;
    if (before) before();
    QTest::qWait(300);  // let the window system draw it
    QPixmap shot = w.screen()->grabWindow(w.winId());
    if (shot.isNull()) shot = w.grab();
    bool ok = shot.save(file, "PNG");
    w.hide();
    std::cout << file.toStdString() << (ok ? "" : " (not saved)") << "\n";
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " OUTPUT-FOLDER\n";
        return 2;
    }
    if (!application()) {
        std::cerr << "no display\n";
        return 1;
    }
    QDir out(QString::fromLocal8Bit(argv[1]));
    out.mkpath(".");
    bool ok = true;
    {
        PasswordWindow w(false);
        ok &= shoot(w, out.filePath("password.png"));
    }
    {
        PasswordWindow w(true);
        ok &= shoot(w, out.filePath("password_retry.png"), [&w] { QTest::keyClicks(w.entry(), "hunter2"); });
    }
    const std::string command = "sudo /home/u/orvane-installer --headless --answers '/home/u/my answers.toml'";
    const std::string message = orvane::t("installer.elevate.friendly", {{"command", command}});
    {
        CommandWindow w(message, command);
        ok &= shoot(w, out.filePath("command.png"));
    }
    {
        CommandWindow w(message, command);
        ok &= shoot(w, out.filePath("command_copied.png"), [&w] { w.copy(); });
    }
    return ok ? 0 : 1;
}
