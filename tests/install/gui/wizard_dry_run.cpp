// The setup wizard's real window with this system's real backend and plan executor, running its install
// as a dry run with the payload unpacked in the background from a built archive, as the installer does
// for a wizard run. Whoever starts it drives the window with key events (tests/install/gui/
// wizard_dry_run_test.sh does, through the X server); it prints "page NAME" each time another page shows
// and "exit CODE" at the end, and ends with the wizard's exit code.
//   orvane_wizard_dry_run ARCHIVE LOG-FILE FOLDER [HOLD-FILE]
// FOLDER is where the form's folders point; with HOLD-FILE the run waits at its end until that file
// exists, so the progress page can be looked at.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "orvane/install/gui/qt_bootstrap.hpp"
#include "orvane/install/gui/wizard_window.hpp"
#include "orvane/install/installer_main/payload.hpp"
#include "orvane/install/routine/backend_factories.hpp"
#include "orvane/install/routine/executor.hpp"

namespace fs = std::filesystem;
using namespace orvane::install;

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: orvane_wizard_dry_run ARCHIVE LOG-FILE FOLDER [HOLD-FILE]\n";
        return 2;
    }
    const fs::path archive = argv[1], folder = argv[3];
    const std::optional<fs::path> hold = argc == 5 ? std::optional<fs::path>(argv[4]) : std::nullopt;
    if (!gui::application()) {
        std::cerr << "no display\n";
        return 2;
    }
    routine::Log log{fs::path(argv[2])};
    routine::BackendBasics basics;
    basics.is_elevated = [] { return false; };
    std::unique_ptr<routine::Backend> backend = routine::backend_for({}, routine::BackendArgs(basics));
    backend->set_log(log);
    backend->cmd.out = [&log](const std::string& text) { log.info(text); };

    installer_main::LazyPayload payload(archive, log);
    payload.start();

    // Set once the page watch below has reported the progress page.
    std::atomic<bool> progress_reported{false};
    gui::WizardDeps deps;
    deps.run = [hold, &progress_reported](const Answers& a, routine::Backend& b, routine::Log& l,
                                          const routine::RunOptions& o) {
        routine::RunOptions dry = o;
        dry.dry_run = true;
        const routine::RunResult result = routine::run(a, b, l, dry);
        // A dry run only lists its steps: the progress page would be gone before anyone saw it, or before
        // the page watch of a loaded machine came round to it.
        for (int waited = 0; waited < 1200 && !progress_reported; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int waited = 0; hold && waited < 1200 && !fs::exists(*hold); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return result;
    };
    const Answers base = Answers().with_install_dir(folder / "app").with_data_dir(folder / "data");
    int code = 1;
    {
        gui::Wizard w(
            base, *backend, log, [&payload] { return payload.get(); }, deps);
        gui::set_icon(w.root(), log);
        std::string shown;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (w.closed() || w.page() == shown) return;
            shown = w.page();
            std::cout << "page " << shown << std::endl;
            if (shown == "progress") progress_reported = true;
        });
        watch.start(20);
        QEventLoop loop;
        w.on_closed([&loop] { loop.quit(); });
        if (!w.closed()) loop.exec();
        watch.stop();
        w.join_worker();
        code = w.exit_code();
    }
    payload.close();
    log.close();
    std::cout << "exit " << code << std::endl;
    return code;
}
