// Walks the setup wizard through an install with a stand-in backend and saves each page as a PNG file
// (scripts/wizard_screenshots.sh runs it on a virtual X display).
#include <sys/stat.h>

#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>

#include "orvane/install/gui/qt_bootstrap.hpp"
#include "orvane/install/gui/wizard_window.hpp"
#include "orvane/install/routine/linux/program_folder.hpp"
#include "orvane/text/text.hpp"
#include "support/fake_backend.hpp"

namespace {

using namespace orvane::install;

// A backend whose two flags decide what the wizard finds at its start. Set them before the Wizard
// is built, because the first page is already chosen by then.
class Backend : public orvane::testing::FakeBackend {
public:
    bool installed = false;
    bool leftovers = false;
    bool is_installed(const Answers&) override { return installed; }
    bool only_leftovers(const Answers&) override { return leftovers; }
};

bool save(gui::Wizard& w, const std::filesystem::path& out, const std::string& name) {
    // Lets the event loop run for 150 ms so that pending layout work is done before the picture is
    // taken. The grab draws the widget itself, so another window lying over it does not matter.
    QTest::qWait(150);
    QPixmap shot = w.root()->grab();
    // The output folder has to exist already, since saving does not create it. A failure is
    // reported and returned, and the walk goes on to the other pages.
    bool ok = shot.save(QString::fromStdString((out / (name + ".png")).string()), "PNG");
    if (!ok) std::cerr << "could not save " << name << "\n";
    return ok;
}

// `outcome`: what the run reports at its end.
gui::WizardDeps deps(std::shared_future<void> released, routine::RunOutcome outcome = {}) {
    gui::WizardDeps d;
    // The throw leaves the wizard without a time-sync plan, so the pictures do not depend on which
    // time services this machine runs.
    d.chrony_plan = []() -> wizard_logic::ChronyPlan { throw std::runtime_error("not probed here"); };
    d.folder_problem = [](const std::filesystem::path&, const std::filesystem::path&) {
        return std::optional<std::string>();
    };
    d.open_url = [](const std::string&) { return false; };
    // Stops after step 2 of 3 until the future is ready, which holds the progress page still for
    // its picture. The shared future is captured by value, so the function keeps its own hold on
    // the state it waits for.
    d.run = [released, outcome](const Answers&, routine::Backend&, routine::Log&, const routine::RunOptions& o) {
        o.progress(1, 3, orvane::t("installer.steps.copy_files"), "copy_files");
        o.progress(2, 3, orvane::t("installer.steps.copy_files"), "copy_files");
        released.wait();
        o.progress(3, 3, orvane::t("installer.steps.copy_files"), "copy_files");
        return routine::RunResult{0, outcome};
    };
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: orvane_wizard_shots OUTPUT-DIR\n";
        return 2;
    }
    std::filesystem::path out = argv[1];
    if (!gui::application()) {
        std::cerr << "no display\n";
        return 2;
    }
    routine::Log log{routine::Log::NoFile{}};
    // The &= keeps an earlier failure while still calling save for the next page. Where a page
    // check stands before && save, a window on the wrong page is not saved under that name.
    bool ok = true;
    {
        Backend backend;
        backend.installed = true;
        backend.folders = routine::Folders{"/opt/orvane", "/var/lib/orvane"};
        // This promise is not fulfilled because the window stays on its first page and no run ever
        // waits for it.
        std::promise<void> never;
        gui::Wizard w(Answers(), backend, log, {}, deps(never.get_future().share()));
        ok &= save(w, out, "welcome");
    }
    {
        // What an uninstall that stopped halfway left: only its removal is offered.
        Backend backend;
        // Both flags together stand for an install that is found but of which only leftovers
        // remain.
        backend.installed = backend.leftovers = true;
        backend.folders = routine::Folders{"/opt/orvane", "/var/lib/orvane"};
        std::promise<void> never;
        gui::Wizard w(Answers(), backend, log, {}, deps(never.get_future().share()));
        ok &= save(w, out, "welcome_leftovers");
        w.next();
        ok &= save(w, out, "welcome_leftovers_summary");
    }
    {
        // At the narrowest width: the uninstall summary's switch names a long data folder, and the
        // data-sharing page's switches are bold with a hint under each.
        Backend backend;
        backend.installed = true;
        backend.folders =
            routine::Folders{"/opt/orvane", "/srv/a-rather-long-folder-name-for-the-data/of-the-clock-service/kept"};
        std::promise<void> never;
        gui::Wizard w(Answers({.action = "uninstall"}), backend, log, {}, deps(never.get_future().share()));
        w.root()->resize(w.root()->minimumWidth(), w.root()->height());
        ok &= save(w, out, "uninstall_narrow");
    }
    {
        Backend backend;
        std::promise<void> never;
        gui::Wizard w(Answers({.action = "upgrade"}), backend, log, {}, deps(never.get_future().share()));
        // The licence page lets nobody on without this. An upgrade has no folders page, so the two
        // steps lead from licence to options and from options to sharing.
        w.set_var("accept", true);
        w.next();
        w.next();
        w.root()->resize(w.root()->minimumWidth(), w.root()->height());
        ok &= save(w, out, "sharing_narrow");
    }
    {
        // The folders page refusing a program folder in a user's home, with the text the Linux backend gives.
        Backend backend;
        std::promise<void> never;
        gui::WizardDeps d = deps(never.get_future().share());
        d.folder_problem = [](const std::filesystem::path& install, const std::filesystem::path&) {
            routine::TrustDeps trust;
            // Made-up folder facts for the real trust check: / and /home belong to root, the home
            // folder below belongs to user 1000, and the program folder itself does not exist yet.
            // The refusal text is therefore the same on every machine, whatever its real accounts
            // are.
            trust.lstat = [](const std::filesystem::path& p) -> std::optional<routine::FolderStat> {
                if (p == "/home/dave") return routine::FolderStat{1000, 1000, S_IFDIR | 0755};
                if (p == "/" || p == "/home") return routine::FolderStat{0, 0, S_IFDIR | 0755};
                return std::nullopt;
            };
            trust.user_name = [](uid_t) { return std::optional<std::string>("dave"); };
            return routine::program_trust_problem(install, trust);
        };
        gui::Wizard w(Answers(), backend, log, {}, d);
        w.set_var("accept", true);
        w.set_var("install_dir", std::string("/home/dave/orv"));
        // The first step leaves the licence page; the second runs the folder check, which refuses,
        // so the window stays on the folders page.
        w.next();
        w.next();
        ok &= w.page() == "folders" && save(w, out, "folders_refused");
    }
    {
        // The folders page of a Windows run with a program folder the checks cannot read, and the Next
        // handler's own error.
        Backend backend;
        backend.is_windows = true;
        std::promise<void> never;
        gui::WizardDeps d = deps(never.get_future().share());
        // Read by reference inside the check, so one window can show both cases: first a refusal
        // returned as text, then, once the flag is set, an exception.
        bool fails = false;
        d.folder_problem = [&fails](const std::filesystem::path& install, const std::filesystem::path&) {
            if (fails) throw std::runtime_error("the device is not ready");
            return std::optional<std::string>(
                orvane::t("installer.routine.folder_unreadable", {{"what", orvane::t("installer.folders.what_program")},
                                                                  {"path", install},
                                                                  {"error", "Permission denied"}}));
        };
        gui::Wizard w(Answers(), backend, log, {}, d);
        w.set_var("accept", true);
        w.set_var("install_dir", std::string("D:\\Orvane"));
        w.set_var("data_dir", std::string("C:\\ProgramData\\Orvane"));
        w.next();
        // A real click takes the path through the button's handler, whose own error message is
        // what the second picture shows.
        w.next_button()->click();
        ok &= w.page() == "folders" && save(w, out, "folders_unreadable");
        fails = true;
        w.next_button()->click();
        ok &= w.page() == "folders" && save(w, out, "folders_handler_failed");
    }
    Backend backend;
    std::promise<void> release;
    gui::Wizard w(Answers(), backend, log, {}, deps(release.get_future().share()));
    ok &= save(w, out, "licence");
    w.set_var("accept", true);
    w.show();
    // The fifth step starts the run, which then blocks on the promise, so the progress page is
    // saved with two of three steps reported.
    for (const char* page : {"folders", "options", "sharing", "summary", "progress"}) {
        w.next();
        ok &= save(w, out, page);
    }
    release.set_value();
    // Waits at most about 3 seconds (300 times 10 ms). The wait has to keep the event loop
    // running, or the window could not change to the finish page.
    for (int i = 0; i < 300 && w.page() != "finish"; ++i) QTest::qWait(10);
    w.join_worker();
    ok &= w.page() == "finish" && save(w, out, "finish");
    {
        // A Windows install that could keep no copy of the installer: the finish page says how to uninstall.
        Backend windows;
        windows.is_windows = true;
        std::promise<void> done;
        // Fulfilled before the window exists, so this run does not stop halfway and may be over
        // before the loop below looks at the page. That is why the loop accepts "finish" in place
        // of "progress".
        done.set_value();
        routine::RunOutcome outcome;
        outcome.kept_uninstaller = false;
        gui::Wizard wf(Answers(), windows, log, {}, deps(done.get_future().share(), outcome));
        wf.set_var("accept", true);
        wf.show();
        for (const char* page : {"folders", "options", "sharing", "summary", "progress"}) {
            wf.next();
            QTest::qWait(50);
            if (wf.page() != page && wf.page() != "finish") std::cerr << "at " << wf.page() << ", not " << page << "\n";
        }
        // Up to about 15 seconds here. A page that still has not come is named on standard error
        // and makes the program return 1.
        for (int i = 0; i < 1500 && wf.page() != "finish"; ++i) QTest::qWait(10);
        wf.join_worker();
        if (wf.page() != "finish") std::cerr << "the finish page did not come; at " << wf.page() << "\n";
        ok &= wf.page() == "finish" && save(wf, out, "finish_no_uninstaller");
    }
    return ok ? 0 : 1;
}
