/*
 * Drives the setup wizard's window through its pages with simulated clicks and keys and checks
 * what it shows, asks and hands to the run. The fixture supplies a faked backend and a WizardDeps
 * whose functions read and write the fixture's own members: a test sets an answer, a folder
 * problem or a faked run, acts on the window, and then reads what was recorded. The run happens on
 * a worker thread, so a test that starts one must keep the event loop turning until the finish
 * page shows and join the worker before it reads what the run wrote.
 */
#include "orvane/install/gui/wizard_window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <fstream>
#include <future>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include "orvane/install/gui/qt_bootstrap.hpp"
#include "orvane/install/gui_registry.hpp"
#include "orvane/install/gui/install.hpp"
#include "orvane/install/routine/folder_checks.hpp"
#include "orvane/install/routine/linux/timesync.hpp"
#include "orvane/install/wizard_logic/finish.hpp"
#include "orvane/telemetry/consent.hpp"
#include "orvane/text/text.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::gui {
namespace {

using orvane::testing::FakeBackend;
using wizard_logic::ChronyPlan;

class InstalledBackend : public FakeBackend {
public:
    bool has_install = false;
    bool is_installed(const Answers& a) override {
        // The base class is still called for its own part in this, but the answer comes from
        // has_install.
        FakeBackend::is_installed(a);
        return has_install;
    }
    // An install the backend finds in other folders than the answers resolve to.
    std::optional<routine::Folders> elsewhere;
    // Separate from has_install: a value here counts as a found install even while is_installed
    // says no.
    std::optional<routine::Folders> found_elsewhere(const Answers& a) override {
        calls.push_back("found_elsewhere");
        (void)a;
        return elsewhere;
    }
    std::optional<std::string> refusal;
    std::optional<std::string> folder_refusal(const routine::Folders& f) override {
        // Noted whether or not there is a refusal, so the last entry is the pair of folders
        // checked most recently.
        refused_folders.push_back(f);
        return refusal;
    }
    std::vector<routine::Folders> refused_folders;
};

// What the faked message boxes were given and what they answer. The answer starts as No, so a test
// that wants the window to close must say so. during_question runs while a question counts as
// open, which lets a test send further requests or throw at that moment.
struct Recorded {
    std::vector<std::string> infos;
    std::vector<std::string> questions;
    bool answer = false;
    std::function<void()> during_question;
};

class WizardTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so the tests can build windows
    // without checking for the application again.
    void SetUp() override { ASSERT_NE(application(), nullptr) << "the offscreen platform starts"; }

    // The functions made here keep a pointer to the fixture and read its members when called. A
    // test can therefore change problem, chosen or opener_result between two clicks on the same
    // window.
    WizardDeps deps(ScreenFacts screen = {}) {
        WizardDeps d;
        d.chrony_plan = []() -> ChronyPlan { throw std::runtime_error("no probe in tests"); };
        d.screen = [screen] { return screen; };
        d.info_box = [this](QWidget*, const std::string&, const std::string& text) { rec.infos.push_back(text); };
        d.ask_yes_no = [this](QWidget*, const std::string&, const std::string& text) {
            // Recorded before the hook runs, so a question still counts when the hook throws.
            rec.questions.push_back(text);
            if (rec.during_question) rec.during_question();
            return rec.answer;
        };
        d.choose_folder = [this](QWidget*, const std::string&) { return chosen; };
        // Called on the worker thread. The answers are recorded before fake_run is entered, so
        // they are there even when it throws; an empty ran_with means the run was not reached at
        // all. Without a fake_run the result is code 0.
        d.run = [this](const Answers& a, routine::Backend& b, routine::Log& l, const routine::RunOptions& o) {
            ran_with.push_back(a);
            return routine::RunResult{fake_run ? fake_run(a, b, l, o) : 0, run_outcome};
        };
        // Shares the list with the yes/no box but has its own answer, so a roll-back test does not
        // have to touch rec.answer.
        d.ask_roll_back = [this](QWidget*, const std::string&, const std::string& text) {
            rec.questions.push_back(text);
            return rollback_yes;
        };
        d.open_url = [this](const std::string& url) {
            opened.push_back(url);
            return opener_result;
        };
        d.folder_problem = [this](const std::filesystem::path&,
                                  const std::filesystem::path&) -> std::optional<std::string> { return problem; };
        return d;
    }

    std::unique_ptr<Wizard> make(Answers a = Answers(), ScreenFacts screen = {}, wizard::PayloadSource source = {}) {
        return std::make_unique<Wizard>(std::move(a), backend, log, std::move(source), deps(screen));
    }

    // Walks a repair or uninstall through to the progress page and waits for the finish page.
    void run_to_finish(Wizard& w) {
        w.set_var("accept", true);
        // At most ten steps, so a page that refuses to go on makes the test fail instead of
        // looping for ever. "finish" ends the loop too, because a short run can be over before the
        // page is looked at again.
        for (int guard = 0; guard < 10 && w.page() != "progress" && w.page() != "finish"; ++guard) w.next();
        // Up to about 5 seconds (500 times 10 ms). A plain sleep would not do: the page changes
        // only while events are handled.
        for (int k = 0; k < 500 && w.page() != "finish"; ++k) {
            QTest::qWait(10);
        }
        // After the join the worker writes no more, so ran_with and the other recorded values can
        // be read without a lock.
        w.join_worker();
        // An ASSERT in a helper leaves only the helper; the calling test goes on after it.
        ASSERT_EQ(w.page(), "finish");
    }

    std::vector<Answers> ran_with;
    std::function<int(const Answers&, routine::Backend&, routine::Log&, const routine::RunOptions&)> fake_run;
    routine::RunOutcome run_outcome;  // what the faked run's steps found out
    bool rollback_yes = true;
    std::vector<std::string> opened;
    bool opener_result = false;

    InstalledBackend backend;
    routine::Log log{routine::Log::NoFile{}};
    Recorded rec;
    std::string chosen;
    std::optional<std::string> problem;
};

// The first screen number is pixels per point, so 96 dpi is 96/72 and counts as scale 1. At 192
// dpi every size doubles, 760 to 1520 for example. A screen 600 pixels high lowers just one
// number, 640 to 520, and 72 dpi stays at scale 1 instead of shrinking the window.
TEST_F(WizardTest, GeometryFollowsTheScreen) {
    struct Row {
        const char* name;
        ScreenFacts screen;
        WindowGeometry want;
    } rows[] = {
        {"full HD at 96 dpi", {96.0 / 72, 1920, 1080}, {1.0, 760, 640, 480, 360, 20, 14, 24}},
        {"short screen", {96.0 / 72, 800, 600}, {1.0, 760, 520, 480, 360, 20, 14, 24}},
        {"scale 2", {192.0 / 72, 3840, 2160}, {2.0, 1520, 1280, 960, 720, 40, 28, 48}},
        {"below 96 dpi", {72.0 / 72, 1920, 1080}, {1.0, 760, 640, 480, 360, 20, 14, 24}},
    };
    for (const auto& r : rows) EXPECT_EQ(window_geometry(r.screen), r.want) << r.name;
}

// The results fit a quarter more with the fraction dropped: 10 gives 12.5 and so 12, 13 gives
// 16.25 and so 16. Size 0 gets the same heading as size 10, and a negative size keeps its sign,
// -12 becoming -15.
TEST_F(WizardTest, HeadingSizes) {
    EXPECT_EQ(heading_size(10), 12);
    EXPECT_EQ(heading_size(13), 16);
    EXPECT_EQ(heading_size(0), 12);
    EXPECT_EQ(heading_size(-12), -15);
}

// The width loses the padding on both sides, 2 pixels more and the indent: 760 - 40 - 2 = 718, and
// 688 with an indent of 30. For a width of 150 that would leave 108 or 78, so the floor of 120
// takes over.
TEST_F(WizardTest, WrapLengthHasAFloor) {
    EXPECT_EQ(wrap_length(760, 20, 0), 718);
    EXPECT_EQ(wrap_length(760, 20, 30), 688);
    EXPECT_EQ(wrap_length(150, 20, 0), 120);
    EXPECT_EQ(wrap_length(150, 20, 30), 120);
}

TEST_F(WizardTest, WindowStartsSizedAndOnTheLicencePage) {
    auto w = make();
    EXPECT_EQ(w->root()->width(), 760);
    // Only a lower bound, since the page's contents may ask for more height than the 640 of the
    // geometry.
    EXPECT_GE(w->root()->height(), 640);
    EXPECT_EQ(w->root()->minimumWidth(), 480);
    EXPECT_EQ(w->root()->windowTitle().toStdString(), t("installer.wizard.window_title"));
    EXPECT_EQ(w->page(), "licence");
    // The code is 1 before any run has ended, so a window closed early does not report success.
    EXPECT_EQ(w->exit_code(), 1);
    EXPECT_TRUE(w->heading_font().bold());
    EXPECT_FALSE(w->back_button()->isEnabled()) << "first page";
    EXPECT_FALSE(w->next_button()->isEnabled()) << "licence not yet accepted";
    EXPECT_FALSE(wizard_logic::truth(w->var("accept")));
    auto* box = w->body()->findChild<QPlainTextEdit*>("licence_text");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isReadOnly());
    EXPECT_FALSE(box->toPlainText().isEmpty());
}

// The agreement can be read and copied with the keyboard, and Tab leaves it for the accept switch.
TEST_F(WizardTest, LicenceTextWorksWithTheKeyboard) {
    auto w = make();
    auto* box = w->body()->findChild<QPlainTextEdit*>("licence_text");
    auto* accept = w->body()->findChild<QCheckBox*>();
    ASSERT_TRUE(box && accept);
    EXPECT_TRUE(box->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    box->setFocus();
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    // Sizes are compared, not texts, because Qt puts a paragraph separator where the plain text
    // has a line break. The clipboard check below can compare the text itself.
    EXPECT_EQ(box->textCursor().selectedText().size(), box->toPlainText().size());
    QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), box->toPlainText());
    // Tab must move the focus out of the text box; otherwise someone using the keyboard alone
    // could not get to the accept switch.
    QTest::keyClick(box, Qt::Key_Tab);
    EXPECT_EQ(w->root()->focusWidget(), accept);
    EXPECT_EQ(box->toPlainText().count('\t'), 0) << "Tab typed nothing";
}

// Agreement has to be given in the window itself: an accept_licence that came with the answers
// neither ticks the switch nor turns Next on.
TEST_F(WizardTest, LicenceStartsUntickedEvenWhenTheAnswersAccept) {
    auto w = make(Answers({.accept_licence = true}));
    EXPECT_FALSE(wizard_logic::truth(w->var("accept")));
    EXPECT_FALSE(w->next_button()->isEnabled());
}

TEST_F(WizardTest, AcceptGatesNextAndNavigationSetsButtons) {
    auto w = make();
    auto* accept = w->body()->findChild<QCheckBox*>();
    ASSERT_NE(accept, nullptr);
    // The window's own focus widget, which it keeps while another window is active too; with the window
    // active it has the keyboard focus.
    EXPECT_EQ(w->root()->focusWidget(), accept);
    if (w->root()->isActiveWindow()) {
        EXPECT_TRUE(accept->hasFocus());
    }
    // On, off and on again: Next follows the switch in both directions, and the third click leaves
    // it ticked for the step to the folders page.
    accept->click();
    EXPECT_TRUE(w->next_button()->isEnabled());
    accept->click();
    EXPECT_FALSE(w->next_button()->isEnabled());
    accept->click();
    w->next_button()->click();
    EXPECT_EQ(w->page(), "folders");
    EXPECT_TRUE(w->back_button()->isEnabled());
    EXPECT_TRUE(w->cancel_button()->isEnabled());
    w->back_button()->click();
    EXPECT_EQ(w->page(), "licence");
    EXPECT_TRUE(w->next_button()->isEnabled()) << "the accepted agreement stays accepted";
}

TEST_F(WizardTest, FoldersPageRefusesAnEmptyFolderAndClearsTheMessageOnEdit) {
    auto w = make();
    w->set_var("accept", true);
    w->next();
    ASSERT_EQ(w->page(), "folders");
    auto edits = w->body()->findChildren<QLineEdit*>();
    // The two entries come in the order they were made, the program folder first and the data
    // folder second.
    ASSERT_EQ(edits.size(), 2);
    edits[0]->clear();
    w->next();
    EXPECT_EQ(w->page(), "folders");
    ASSERT_NE(w->error_label(), nullptr);
    std::string msg = w->error_label()->text().toStdString();
    ASSERT_FALSE(msg.empty());
    // The checks write their messages to be used inside a sentence, with a small first letter; the
    // page raises it, as the "the program folder" example further down shows.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(msg[0]))) << msg;
    QTest::keyClicks(edits[0], "/");
    EXPECT_TRUE(w->error_label()->text().isEmpty());

    // The text is acceptable now, so what stops the next step is the message from the folder check
    // alone. Once that is reset, the same text gets through.
    edits[0]->setText("/opt/orvane");
    problem = "the program folder is a file.";
    w->next();
    EXPECT_EQ(w->page(), "folders");
    EXPECT_EQ(w->error_label()->text().toStdString(), "The program folder is a file.");
    problem.reset();
    w->next();
    EXPECT_EQ(w->page(), "options");
}

TEST_F(WizardTest, BrowseCancelledKeepsTheTextAndClearsTheMessage) {
    auto w = make();
    w->set_var("accept", true);
    w->next();
    auto edits = w->body()->findChildren<QLineEdit*>();
    std::string before = edits[0]->text().toStdString();
    w->error_label()->setText("old message");
    QPushButton* browse = nullptr;
    // Keeps the first button found, which belongs to the program folder's entry.
    for (auto* b : w->body()->findChildren<QPushButton*>()) browse = browse ? browse : b;
    ASSERT_NE(browse, nullptr);
    // An empty path stands for a cancelled folder dialog. The old message goes away all the same,
    // while the entry keeps its text.
    chosen.clear();
    browse->click();
    EXPECT_EQ(edits[0]->text().toStdString(), before);
    EXPECT_TRUE(w->error_label()->text().isEmpty());
    chosen = "/srv/elsewhere";
    browse->click();
    // Read through the variable, not the entry, to show that a chosen folder reaches the value the
    // answers are made from.
    EXPECT_EQ(std::get<std::string>(w->var("install_dir")), "/srv/elsewhere");
}

// Return has two meanings to keep apart: on a focused button it presses that button, and elsewhere
// it acts as Next, but only while Next is enabled.
TEST_F(WizardTest, ReturnActsOnTheFocusedButtonOrOnNext) {
    auto w = make();
    w->root()->activateWindow();
    w->set_var("accept", true);
    w->next();
    ASSERT_EQ(w->page(), "folders");
    // Return in the entry acts as Next.
    auto edits = w->body()->findChildren<QLineEdit*>();
    edits[0]->setFocus();
    QTest::keyClick(edits[0], Qt::Key_Return);
    EXPECT_EQ(w->page(), "options");
    // Return on a focused Back goes back.
    w->back_button()->setFocus();
    QTest::keyClick(w->back_button(), Qt::Key_Return);
    EXPECT_EQ(w->page(), "folders");
    // From folders back to licence, where taking the agreement away turns Next off again for the
    // last check.
    w->back();
    // Return on the licence page before it is accepted does nothing.
    w->set_var("accept", false);
    w->show();
    ASSERT_EQ(w->page(), "licence");
    auto* box = w->body()->findChild<QPlainTextEdit*>("licence_text");
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(w->page(), "licence");
}

// Return, pressed page after page in an active window, goes forward and never lands on Cancel.
TEST_F(WizardTest, ReturnPageAfterPageKeepsGoingForward) {
    auto w = make(Answers({.install_dir = "/x/prog", .data_dir = "/x/data"}));
    w->root()->activateWindow();
    // QApplication::focusWidget() gives null unless one of the program's windows is active, so the
    // window is made active and the events are handled before any key is sent.
    QApplication::setActiveWindow(w->root());
    QApplication::processEvents();
    auto press = [&] {
        // Where no widget has the focus the key goes to the window itself, whose own handling must
        // then act as Next.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : w->root();
        QTest::keyClick(target, Qt::Key_Return);
        QApplication::processEvents();
    };
    ASSERT_EQ(w->page(), "licence");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(wizard_logic::truth(w->var("accept"))) << "the accept switch has the focus";
    std::vector<std::string> seen;
    // Four presses stop at the summary; a fifth would start the run.
    for (int k = 0; k < 4; ++k) {
        press();
        seen.push_back(w->page());
        EXPECT_NE(QApplication::focusWidget(), w->cancel_button()) << w->page();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"folders", "options", "sharing", "summary"}));
    EXPECT_TRUE(rec.questions.empty());
}

// A question box runs its own event loop, so further close requests can arrive while it is open.
// The hook sends two of them, a cancel and an Escape, and the count must stay at one.
TEST_F(WizardTest, CancelAsksWithNoAndIgnoresASecondRequestMeanwhile) {
    auto w = make();
    bool closed = false;
    w->on_closed([&] { closed = true; });
    rec.during_question = [&] {
        w->cancel();
        QTest::keyClick(w->root(), Qt::Key_Escape);
    };
    rec.answer = false;
    w->cancel();
    EXPECT_EQ(rec.questions.size(), 1u) << "a second close request while asking does nothing";
    EXPECT_FALSE(closed);
    EXPECT_FALSE(w->asking());
    rec.during_question = nullptr;
    rec.answer = true;
    // Closing the window itself takes the same way through the question as Cancel, so there are
    // two questions by now.
    w->root()->close();
    EXPECT_EQ(rec.questions.size(), 2u) << "the close button asks too";
    EXPECT_TRUE(closed);
    EXPECT_EQ(w->exit_code(), 1) << "closed before any run";
}

// While the asking flag is set, close requests are ignored. If an exception left it set, the
// window could no longer be closed through Cancel.
TEST_F(WizardTest, CancelFailureClearsAsking) {
    auto w = make();
    rec.during_question = [] { throw std::runtime_error("box failed"); };
    EXPECT_THROW(w->cancel(), std::runtime_error);
    EXPECT_FALSE(w->asking());
}

// Form values count only for actions whose pages offer them. An upgrade keeps the folders of its
// base answers and drops remove_data, even though the form variables say otherwise; an uninstall
// takes remove_data from the form.
TEST_F(WizardTest, ValuesFollowTheAction) {
    auto base = Answers({.install_dir = "/base/prog", .data_dir = "/base/data", .install_chrony = false});
    {
        auto w = make(base.with_action("upgrade"));
        w->set_var("install_dir", std::string("/form/prog"));
        w->set_var("remove_data", true);
        w->set_var("chrony", true);
        Answers a = w->values();
        EXPECT_EQ(a.install_dir(), std::filesystem::path("/base/prog"));
        EXPECT_EQ(a.data_dir(), std::filesystem::path("/base/data"));
        EXPECT_FALSE(a.remove_data());
        EXPECT_EQ(a.consent_by(), "installer-wizard");
        // No plan exists here because the probe throws, so there is no switch of its own for
        // timesyncd; with chrony turned on, turning timesyncd off comes along.
        EXPECT_TRUE(a.disable_timesyncd()) << "without a separate switch it follows chrony";
    }
    {
        auto w = make(base.with_action("uninstall"));
        EXPECT_EQ(w->page(), "summary");
        w->set_var("remove_data", true);
        Answers a = w->values();
        // An uninstall opens on the summary and shows no licence page, so the answers carry the
        // acceptance without a tick.
        EXPECT_TRUE(a.accept_licence());
        EXPECT_TRUE(a.remove_data());
        EXPECT_EQ(a.action(), "uninstall");
    }
}

TEST_F(WizardTest, WelcomePageChoosesTheAction) {
    backend.has_install = true;
    backend.folders = routine::Folders{"/opt/orvane", "/var/lib/orvane"};
    auto w = make();
    EXPECT_TRUE(w->found_install());
    EXPECT_EQ(w->page(), "welcome");
    EXPECT_EQ(w->action(), "upgrade") << "the preselected choice";
    auto radios = w->body()->findChildren<QRadioButton*>();
    ASSERT_EQ(radios.size(), 3);
    // The third choice is the removal. Choosing it shortens the page list at once: licence,
    // folders, options and sharing drop out.
    radios[2]->click();
    EXPECT_EQ(w->action(), "uninstall");
    EXPECT_EQ(w->pages(), (std::vector<std::string>{"welcome", "summary", "progress", "finish"}));
}

TEST_F(WizardTest, AnInstallFoundInOtherFoldersIsTheOneShownAndChanged) {
    backend.folders = routine::Folders{"/opt/orvane", "/var/lib/orvane"};
    // is_installed still says no here, so the install is found through found_elsewhere alone.
    backend.elsewhere = routine::Folders{"/opt/My Orvane", "/srv/Orvane Data"};
    auto w = make();
    EXPECT_TRUE(w->found_install());
    ASSERT_EQ(w->page(), "welcome");
    bool named = false;
    // The heading has no name to search for, so the labels of the page are gone through for the
    // exact text.
    for (auto* l : w->body()->findChildren<QLabel*>())
        named = named || l->text().toStdString() == t("installer.welcome.installed_in", {{"where", "/opt/My Orvane"}});
    EXPECT_TRUE(named) << "the heading names the folder the install was found in";
    EXPECT_EQ(std::get<std::string>(w->var("install_dir")), "/opt/My Orvane");
    EXPECT_EQ(std::get<std::string>(w->var("data_dir")), "/srv/Orvane Data");
    // Each of the three choices must keep the found folders; falling back to the resolved
    // /opt/orvane would change or remove the wrong install.
    for (int choice : {0, 1, 2}) {
        w->body()->findChildren<QRadioButton*>()[choice]->click();
        const Answers a = w->values();
        EXPECT_EQ(a.install_dir(), std::filesystem::path("/opt/My Orvane")) << a.action();
        EXPECT_EQ(a.data_dir(), std::filesystem::path("/srv/Orvane Data")) << a.action();
    }
    // Folders given in the answers win over a found install, so the later choice of an action must
    // not replace them.
    auto named_folders = make(Answers({.install_dir = std::filesystem::path("/srv/x")}));
    named_folders->body()->findChildren<QRadioButton*>()[0]->click();
    EXPECT_EQ(named_folders->values().install_dir(), std::filesystem::path("/srv/x")) << "folders answered stay";
}

TEST_F(WizardTest, TheFoldersPageShowsTheBackendsRefusal) {
    WizardDeps d = deps();
    // With this function empty the wizard uses its own check, which asks the backend for a
    // refusal.
    d.folder_problem = {};
    auto w = std::make_unique<Wizard>(Answers(), backend, log, wizard::PayloadSource{}, d);
    w->set_var("accept", true);
    w->next();
    ASSERT_EQ(w->page(), "folders");
    w->body()->findChildren<QLineEdit*>()[0]->setText("/root/orv");
    backend.refusal = "the service runs as the orvane account, which cannot reach the program folder /root/orv.";
    w->next();
    EXPECT_EQ(w->page(), "folders");
    EXPECT_EQ(w->error_label()->text().toStdString(),
              "The service runs as the orvane account, which cannot reach the program folder /root/orv.");
    ASSERT_FALSE(backend.refused_folders.empty());
    // The backend was asked about the folder typed into the entry, not the one the page opened
    // with.
    EXPECT_EQ(backend.refused_folders.back().install_dir, std::filesystem::path("/root/orv"));
    backend.refusal.reset();
    w->next();
    EXPECT_EQ(w->page(), "options");
}

// A folder that cannot be read gets the check's own refusal on the folders page; any other error the Next
// handler meets is shown there too, never only logged.
TEST_F(WizardTest, TheFoldersPageShowsAnUnreadableFolderAndAnyErrorOfItsHandler) {
    orvane::testing::TempDir tmp;
    // 300 characters are more than the 255 a file name may usually have, so looking at the path
    // gives an error whatever the rights of the user running the test.
    const std::filesystem::path unreadable = tmp.path() / std::string(300, 'x');  // ENAMETOOLONG, even for root
    WizardDeps d = deps();
    bool fails = false;
    // The real folder check runs first and returns its refusal as text. After fails is set the
    // same click meets an exception instead, so both ways an error can reach the page are covered
    // with one window.
    d.folder_problem = [&](const std::filesystem::path& install, const std::filesystem::path& data) {
        if (fails) throw std::runtime_error("the disk went away");
        return routine::folder_problem(install, data);
    };
    auto w = std::make_unique<Wizard>(Answers(), backend, log, wizard::PayloadSource{}, d);
    w->set_var("accept", true);
    w->next();
    ASSERT_EQ(w->page(), "folders");
    w->body()->findChildren<QLineEdit*>()[0]->setText(QString::fromStdString(unreadable.string()));
    w->next_button()->click();
    EXPECT_EQ(w->page(), "folders");
    const std::string refusal = t("installer.routine.folder_unreadable",
                                  {{"what", t("installer.folders.what_program")},
                                   {"path", unreadable},
                                   {"error", std::error_code(ENAMETOOLONG, std::generic_category()).message()}});
    // The expected text is the refusal with its first letter raised, as the page shows it. The
    // handler's own error further down is compared unchanged.
    EXPECT_EQ(w->error_label()->text().toStdString(), "T" + refusal.substr(1));
    fails = true;
    w->next_button()->click();
    EXPECT_EQ(w->page(), "folders");
    EXPECT_EQ(w->error_label()->text().toStdString(),
              t("installer.wizard.handler_failed", {{"error", "the disk went away"}}));
    EXPECT_TRUE(rec.infos.empty()) << "the page's own error line says it";
}

TEST_F(WizardTest, NonInstallActionsNeverLookForAnInstallation) {
    // An install is there to be found, so the checks below fail if a repair looks for one.
    backend.has_install = true;
    backend.folders = routine::Folders{"/opt/orvane", "/var/lib/orvane"};
    auto w = make(Answers({.action = "repair"}));
    EXPECT_FALSE(w->found_install());
    EXPECT_FALSE(backend.called("is_installed"));
    EXPECT_TRUE(backend.called("resolve")) << "the tray default still looks up the program folder";
}

// The fixture's probe throws while the wizard is being built. The window must open all the same,
// only without a plan.
TEST_F(WizardTest, ProbeFailureIsAWarningAndLeavesNoPlan) {
    auto w = make();
    EXPECT_FALSE(w->plan().has_value());
}

TEST_F(WizardTest, FinishPageHidesCancelAndBack) {
    std::promise<void> release;
    auto released = release.get_future().share();
    // Holds the run open until the test has looked at the progress page; without it the finish
    // page could come before the first check.
    fake_run = [released](const Answers&, routine::Backend&, routine::Log&, const routine::RunOptions&) {
        released.wait();
        return 0;
    };
    auto w = make(Answers({.action = "uninstall"}));
    // summary -> progress -> finish
    w->next();
    EXPECT_EQ(w->page(), "progress");
    EXPECT_FALSE(w->cancel_button()->isEnabled());
    EXPECT_FALSE(w->back_button()->isEnabled());
    rec.infos.clear();
    // The argument marks the request as coming from Escape, which is ignored without a word during
    // a run. Closing the window, tested next, shows the busy message instead, and neither of them
    // ends the window.
    w->cancel(true);
    EXPECT_TRUE(rec.infos.empty()) << "Escape does nothing while running";
    w->root()->close();
    EXPECT_EQ(rec.infos.size(), 1u) << "the close button shows the busy message";
    EXPECT_FALSE(w->closed());
    EXPECT_FALSE(w->next_button()->isEnabled());
    // The checks since the run began are EXPECTs, which go on after a failure, so this line is
    // reached and the worker does not stay blocked.
    release.set_value();
    for (int k = 0; k < 500 && w->page() != "finish"; ++k) QTest::qWait(10);
    ASSERT_EQ(w->page(), "finish");
    // Nothing is left to cancel or go back to, so both buttons are hidden, not just turned off,
    // and Next becomes Close.
    EXPECT_TRUE(w->cancel_button()->isHidden());
    EXPECT_TRUE(w->back_button()->isHidden());
    EXPECT_EQ(w->next_button()->text().toStdString(), t("installer.wizard.close"));
}

TEST_F(WizardTest, ProgressShowsStepsAndTheBarThenFinishes) {
    std::vector<int> bar_values;
    fake_run = [](const Answers&, routine::Backend&, routine::Log&, const routine::RunOptions& o) {
        o.progress(1, 3, "installer.steps.copy_files", "copy_files");
        o.progress(2, 3, "installer.steps.copy_files", "copy_files");
        o.progress(3, 3, "installer.steps.copy_files", "copy_files");
        return 0;
    };
    auto w = make(Answers({.action = "repair"}));
    run_to_finish(*w);
    EXPECT_EQ(w->exit_code(), 0);
    ASSERT_EQ(ran_with.size(), 1u);
    EXPECT_EQ(ran_with[0].action(), "repair");
    EXPECT_EQ(ran_with[0].consent_by(), "installer-wizard");
    // The callback is set after the run, so it can only be called by the Escape that follows.
    bool closed = false;
    w->on_closed([&] { closed = true; });
    QTest::keyClick(w->root(), Qt::Key_Escape);
    EXPECT_TRUE(closed) << "Escape on the finish page closes without asking";
    EXPECT_EQ(w->exit_code(), 0);
}

// An exception that leaves the run must not end the program from the worker thread. It is caught,
// its text becomes the log's last error, and the finish page comes with exit code 1.
TEST_F(WizardTest, AnEscapingErrorEndsTheRunAsAFailure) {
    fake_run = [](const Answers&, routine::Backend&, routine::Log&, const routine::RunOptions&) -> int {
        throw std::runtime_error("backend exploded");
    };
    auto w = make(Answers({.action = "repair"}));
    run_to_finish(*w);
    EXPECT_EQ(w->exit_code(), 1);
    EXPECT_EQ(log.last_error(), std::optional<std::string>("backend exploded"));
    EXPECT_FALSE(w->body()->findChild<QLabel*>("link")) << "no link after a failure";
}

// The worker fetches the payload before it calls the run. A failure there ends like a failed run,
// but ran_with stays empty because no step was started.
TEST_F(WizardTest, AFailingPayloadSourceStopsBeforeTheRun) {
    auto source = []() -> std::filesystem::path { throw std::runtime_error("archive damaged"); };
    auto w = make(Answers({.action = "repair"}), {}, source);
    run_to_finish(*w);
    EXPECT_EQ(w->exit_code(), 1);
    EXPECT_TRUE(ran_with.empty());
    EXPECT_EQ(log.last_error(), std::optional<std::string>("archive damaged"));
}

TEST_F(WizardTest, PayloadSourceFolderGoesIntoTheRunAnswersButNotForUninstall) {
    int calls = 0;
    auto source = [&calls]() -> std::filesystem::path {
        ++calls;
        return "/tmp/unpacked";
    };
    {
        auto w = make(Answers({.action = "repair"}), {}, source);
        run_to_finish(*w);
        ASSERT_EQ(ran_with.size(), 1u);
        EXPECT_EQ(ran_with[0].payload(), std::filesystem::path("/tmp/unpacked"));
        // The unpacked folder goes into a copy made for the run, so the answers fixed at the
        // summary stay as they were.
        EXPECT_FALSE(w->final_answers()->payload().has_value()) << "the fixed answers are not changed";
    }
    ran_with.clear();
    auto w = make(Answers({.action = "uninstall"}), {}, source);
    run_to_finish(*w);
    // The one call is from the repair above; the uninstall added none.
    EXPECT_EQ(calls, 1) << "an uninstall never calls the payload source";
}

TEST_F(WizardTest, RollBackQuestionRoundTrip) {
    std::vector<bool> answers;
    fake_run = [&answers](const Answers&, routine::Backend&, routine::Log&, const routine::RunOptions& o) {
        o.progress(1, 2, "installer.steps.copy_files", "copy_files");
        // The worker waits here while the window asks its question, and gets the user's choice as
        // the return value. The faked run then fails either way, so the exit code is 1 whatever
        // was answered.
        answers.push_back(o.ask("Copying", "disk full"));
        return 1;
    };
    for (bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "answered yes" : "answered no");
        rollback_yes = yes;
        rec.questions.clear();
        auto w = make(Answers({.action = "repair"}));
        run_to_finish(*w);
        ASSERT_EQ(rec.questions.size(), 1u);
        EXPECT_EQ(rec.questions[0], wizard_logic::failure_question("repair", "Copying", "disk full"));
        EXPECT_EQ(w->exit_code(), 1);
    }
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
}

TEST_F(WizardTest, FinishLinkUsesTheConfiguredPort) {
    orvane::testing::TempDir dir;
    // The data folder's config.toml says 8000 and the answers say 8123. The link must show the
    // port from the file, because that is the one the installed service reads its settings from.
    std::filesystem::create_directories(dir.path() / "data");
    { std::ofstream(dir.path() / "data" / "config.toml") << "[server]\nport = 8000\n"; }
    backend.folders = routine::Folders{dir.path() / "prog", dir.path() / "data"};
    auto w = make(Answers({.action = "repair", .port = 8123}));
    run_to_finish(*w);
    auto* link = w->body()->findChild<QLabel*>("link");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->text().toStdString(), "http://localhost:8000");

    // Copy is exact.
    auto* copy = w->body()->findChild<QPushButton*>("copy");
    ASSERT_NE(copy, nullptr);
    copy->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "http://localhost:8000");
    EXPECT_EQ(w->body()->findChild<QLabel*>("copy_note")->text().toStdString(), t("installer.wizard.copied"));

    // Opening fails once: one warning line and the note; a second failure adds nothing.
    opener_result = false;
    // Opening is tried once with the mouse and once with the space bar, and both tries fail. Two
    // addresses are recorded, but the note about the missing browser stays a single one.
    QTest::mouseClick(link, Qt::LeftButton);
    link->setFocus();
    QTest::keyClick(link, Qt::Key_Space);
    EXPECT_EQ(opened.size(), 2u) << "Space opens too";
    EXPECT_EQ(w->body()->findChildren<QLabel*>("no_browser").size(), 1);
    EXPECT_EQ(w->body()->findChild<QLineEdit*>("address"), nullptr) << "the bare address is shown already";
}

TEST_F(WizardTest, FinishWithoutAResolvedDataFolderUsesTheAnswersPort) {
    // No folders are set on the backend, so there is no config file to read and the port from the
    // answers is what is left.
    auto w = make(Answers({.action = "repair", .port = 8123}));
    run_to_finish(*w);
    auto* link = w->body()->findChild<QLabel*>("link");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->text().toStdString(), "http://localhost:8123");
}

// What the run found out reaches the finish page through its result, read once the run has ended.
TEST_F(WizardTest, TheFinishPageSaysWhatTheRunFoundOut) {
    struct Row {
        routine::RunOutcome outcome;
        const char* key;
    };
    const Row rows[] = {
        {{}, "installer.finish.open_in_browser"},
        {{.opened_browser = true, .service_ready = true}, "installer.finish.will_open"},
        {{.opened_browser = false, .service_ready = false}, "installer.finish.still_starting"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        // The faked run copies this into its result, so it has to be set before the run starts.
        run_outcome = row.outcome;
        auto w = make(Answers({.action = "repair"}));
        run_to_finish(*w);
        std::vector<std::string> texts;
        for (const auto* l : w->body()->findChildren<QLabel*>()) texts.push_back(l->text().toStdString());
        EXPECT_NE(std::find(texts.begin(), texts.end(), t(row.key)), texts.end());
    }
}

TEST_F(WizardTest, NoLinkForUninstallOrStartOff) {
    {
        auto w = make(Answers({.action = "uninstall"}));
        run_to_finish(*w);
        EXPECT_EQ(w->body()->findChild<QLabel*>("link"), nullptr);
    }
    // With start off the run leaves no started service behind, so a link to it would lead nowhere.
    auto w = make(Answers({.action = "repair", .start = false}));
    run_to_finish(*w);
    EXPECT_EQ(w->body()->findChild<QLabel*>("link"), nullptr);
}

TEST_F(WizardTest, SharingLinkWithItsOwnTextShowsTheAddressFieldOnFailure) {
    opener_result = true;
    auto w = make(Answers({.action = "upgrade"}));
    // Licence, options, sharing: two steps reach the page with the link.
    w->set_var("accept", true);
    w->next();
    w->next();
    auto* link = w->body()->findChild<QLabel*>("link");
    QTest::mouseClick(link, Qt::LeftButton);
    EXPECT_EQ(w->body()->findChildren<QLabel*>("no_browser").size(), 0) << "a started browser shows nothing";
    opener_result = false;
    QTest::mouseClick(link, Qt::LeftButton);
    // This link shows words instead of its address, so after a failure a field with the address
    // appears for copying. The finish page's link shows the address itself and needs no such
    // field.
    ASSERT_NE(w->body()->findChild<QLineEdit*>("address"), nullptr);
    EXPECT_EQ(w->body()->findChild<QLineEdit*>("address")->text().toStdString(), telemetry::INFO_URL);
}

TEST_F(WizardTest, PackButtonsPutsAllThreeBack) {
    auto w = make();
    w->cancel_button()->hide();
    w->back_button()->hide();
    w->pack_buttons();
    EXPECT_FALSE(w->cancel_button()->isHidden());
    EXPECT_FALSE(w->back_button()->isHidden());
    // The + 1 lets equal positions pass, so the check holds even while the layout has not moved
    // the buttons yet.
    EXPECT_LT(w->cancel_button()->x(), w->back_button()->x() + 1);
}

TEST_F(WizardTest, ABurstOfResizesSchedulesOneFit) {
    auto w = make();
    QApplication::processEvents();
    // The first call plans one fit for the next turn of the event loop. The two that follow only
    // change the width it will use, so the last one, 600, counts.
    w->rewrap(700);
    EXPECT_TRUE(w->fitting());
    w->rewrap(650);
    w->rewrap(600);
    EXPECT_EQ(w->width(), 600);
    EXPECT_EQ(w->wrap(), 600 - 40 - 2);
    // An indented label gets a smaller wrap, but indent and wrap together come to the same 558
    // pixels, so the right edges line up.
    for (auto& [l, indent] : w->labels()) EXPECT_EQ(l->maximumWidth(), indent + w->wrap(indent));
    QApplication::processEvents();
    EXPECT_FALSE(w->fitting());
}

// Gives the switch texts in the order the switches were made, so comparing with a list checks
// their order as well as their wording.
std::vector<std::string> check_texts(Wizard& w) {
    std::vector<std::string> out;
    for (auto* c : w.body()->findChildren<QCheckBox*>()) out.push_back(c->text().toStdString());
    return out;
}

TEST_F(WizardTest, OptionsPerPlatform) {
    struct Row {
        const char* name;
        bool windows, macos;
        std::vector<std::string> want;
    } rows[] = {
        {"windows", true, false, {t("installer.options.windows_time"), t("installer.options.tray")}},
        {"macos", false, true, {t("installer.options.mac_time"), t("installer.options.tray")}},
        {"linux without a plan", false, false, {t("installer.options.install_chrony"), t("installer.options.tray")}},
    };
    for (const auto& r : rows) {
        // Set before the window is built, because the page takes its switches from the backend's
        // platform. The Linux row has no plan, as the probe throws, and still offers chrony.
        backend.is_windows = r.windows;
        backend.is_macos = r.macos;
        auto w = make(Answers({.action = "repair"}));
        w->set_var("accept", true);
        w->next();
        ASSERT_EQ(w->page(), "options") << r.name;
        EXPECT_EQ(check_texts(*w), r.want) << r.name;
    }
}

// The options page from the plan the real time-sync check makes of a machine's answers.
TEST_F(WizardTest, OptionsFromARealChronyPlan) {
    namespace ts = routine::timesync_linux;
    struct Row {
        const char* name;
        std::optional<std::string> package_manager;
        bool chrony_installed, chrony_running, timesyncd_running;
        std::string text;
        std::vector<std::string> switches;
        bool install_chrony, disable_timesyncd;  // the answers of the page's first values
    } rows[] = {
        {"chrony missing, timesyncd running",
         "apt",
         false,
         false,
         true,
         t("installer.options.time_offer"),
         {t("installer.options.install_chrony"), t("installer.options.tray")},
         true,
         true},
        {"chrony ready, timesyncd off",
         "apt",
         true,
         true,
         false,
         t("installer.options.time_chrony_ready"),
         {t("installer.options.tray")},
         false,
         false},
        {"chrony ready, timesyncd still running",
         "apt",
         true,
         true,
         true,
         t("installer.options.time_two_services"),
         {t("installer.options.turn_off_timesyncd"), t("installer.options.tray")},
         false,
         false},
        {"chrony installed but stopped",
         "apt",
         true,
         false,
         false,
         t("installer.options.time_offer"),
         {t("installer.options.install_chrony"), t("installer.options.tray")},
         true,
         true},
        {"a distribution without a known package manager",
         std::nullopt,
         false,
         false,
         true,
         t("installer.options.time_unsupported"),
         {t("installer.options.tray")},
         false,
         false},
    };
    for (const auto& r : rows) {
        // Each row is turned into the answers a real machine would give, and the real chrony_plan
        // decides from them. This way the page is tested with plans that can really occur.
        ts::Distro distro;
        distro.id = r.package_manager ? "debian" : "someos";
        distro.package_manager = r.package_manager;
        ts::PlanDeps pd;
        pd.which = [&r](const std::string& name) -> std::optional<std::string> {
            if (name == "chronyd" && r.chrony_installed) return "/usr/sbin/chronyd";
            return std::nullopt;
        };
        // With no fixed paths to try, whether chrony counts as installed depends on which() alone
        // and not on the machine running the test.
        pd.chronyd_paths = {};
        pd.probe = [&r](const std::vector<std::string>& argv) {
            // The unit is the last argument. Exit code 0 means running and 3 means not running, as
            // systemctl reports it; any unit other than timesyncd is answered for chrony.
            const std::string& unit = argv.back();
            if (unit == ts::TIMESYNCD) return r.timesyncd_running ? 0 : 3;
            return r.chrony_running ? 0 : 3;
        };
        pd.sources = std::filesystem::path("/nonexistent/orvane-chrony-pair");
        pd.read_text = [](const std::filesystem::path&) { return std::optional<std::string>(); };
        pd.chronyd_print = [] { return std::optional<std::string>(); };
        WizardDeps d = deps();
        d.chrony_plan = [distro, pd] { return ts::chrony_plan(distro, pd); };
        Wizard w(Answers({.action = "repair"}), backend, log, {}, d);
        ASSERT_TRUE(w.plan()) << r.name;
        w.set_var("accept", true);
        w.next();
        ASSERT_EQ(w.page(), "options") << r.name;
        EXPECT_EQ(check_texts(w), r.switches) << r.name;
        bool shown = false;
        for (auto* l : w.body()->findChildren<QLabel*>()) shown |= l->text().toStdString() == r.text;
        EXPECT_TRUE(shown) << r.name << ": " << r.text;
        // The page's switches are left as they first appear. With chrony stopped,
        // disable_timesyncd is true although timesyncd is not running, because it follows the
        // chrony switch. With both running it has a switch of its own, which starts off.
        const Answers a = w.values();
        EXPECT_EQ(a.install_chrony(), r.install_chrony) << r.name;
        EXPECT_EQ(a.disable_timesyncd(), r.disable_timesyncd) << r.name;
    }
}

// A hint line starts where its switch's text starts, not a few pixels left of it.
TEST_F(WizardTest, HintLinesLineUpWithTheirSwitchText) {
    auto w = make(Answers({.action = "upgrade"}));
    w->set_var("accept", true);
    w->next();
    w->next();
    ASSERT_EQ(w->page(), "sharing");
    w->root()->resize(760, 900);
    QApplication::processEvents();
    int hints = 0;
    for (auto* l : w->body()->findChildren<QLabel*>()) {
        // A hint label carries its switch in this property; labels without it give a null pointer
        // and are skipped.
        auto* box = qobject_cast<QCheckBox*>(l->property("hint_for").value<QObject*>());
        if (!box) continue;
        ++hints;
        QStyleOptionButton opt;
        opt.initFrom(box);
        opt.text = box->text();
        // The style is asked where the text begins, since the box and the gap before the text
        // differ between styles. The hint's own start counts its margins too.
        const int text_x = box->x() + box->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, box).left();
        const int hint_x = l->x() + l->contentsMargins().left() + l->margin();
        EXPECT_EQ(hint_x, text_x) << l->text().toStdString();
    }
    // Guards against a loop that found nothing: one hint is expected for each of the four sharing
    // switches.
    EXPECT_EQ(hints, 4);
}

TEST_F(WizardTest, SharingSwitchesInOrderAndTheirHintsToggleThem) {
    auto w = make(Answers({.action = "upgrade"}));
    w->set_var("accept", true);
    w->next();
    w->next();
    ASSERT_EQ(w->page(), "sharing");
    std::vector<std::string> want;
    // The expected order comes from KINDS, so a kind added there without a switch on the page
    // fails here.
    for (auto kind : telemetry::KINDS) want.push_back(telemetry::labels().at(std::string(kind)));
    EXPECT_EQ(check_texts(*w), want);
    QLabel* hint = nullptr;
    for (auto* l : w->body()->findChildren<QLabel*>())
        if (l->text().toStdString() == telemetry::texts().at("usage")) hint = l;
    ASSERT_NE(hint, nullptr);
    bool before = wizard_logic::truth(w->var("usage"));
    // A click on the hint has to work like one on its switch. Only the change is checked, so the
    // test does not depend on what the switch starts with.
    QTest::mouseClick(hint, Qt::LeftButton);
    EXPECT_NE(wizard_logic::truth(w->var("usage")), before);
    // Leaving the page and coming back builds its switches again, and they must show the kept
    // value, not the first one.
    w->back();
    w->next();
    EXPECT_NE(wizard_logic::truth(w->var("usage")), before) << "kept across pages";
}

TEST_F(WizardTest, SharingLinkFailureWarnsOnceAndShowsTheAddress) {
    auto w = make(Answers({.action = "upgrade"}));
    w->set_var("accept", true);
    w->next();
    w->next();
    auto* link = w->body()->findChild<QLabel*>("link");
    ASSERT_NE(link, nullptr);
    QTest::mouseClick(link, Qt::LeftButton);
    // The link is clicked twice with the opener failing, and still one address field is expected.
    QTest::mouseClick(link, Qt::LeftButton);
    int fields = 0;
    for (auto* e : w->body()->findChildren<QLineEdit*>())
        if (e->text().toStdString() == telemetry::INFO_URL) ++fields;
    EXPECT_EQ(fields, 1) << "a second failure adds nothing";
}

TEST_F(WizardTest, SummaryRelabelsNextAndBackResetsIt) {
    auto w = make(Answers({.action = "upgrade"}));
    w->set_var("accept", true);
    w->next();
    w->next();
    // The third step, after options and sharing, reaches the summary, where Next starts the work
    // and is named after the action.
    w->next();
    ASSERT_EQ(w->page(), "summary");
    EXPECT_EQ(w->next_button()->text().toStdString(), t("installer.wizard.upgrade"));
    w->back();
    EXPECT_EQ(w->next_button()->text().toStdString(), t("installer.wizard.next"));
}

TEST_F(WizardTest, UninstallSummaryOffersTheDataFolder) {
    backend.folders = routine::Folders{"/opt/orvane", "/var/lib/orvane"};
    auto w = make(Answers({.action = "uninstall"}));
    ASSERT_EQ(w->page(), "summary");
    EXPECT_EQ(w->next_button()->text().toStdString(), t("installer.wizard.remove"));
    // The folder is named in the text, so the user sees what would be deleted before ticking it.
    EXPECT_EQ(check_texts(*w),
              (std::vector<std::string>{t("installer.summary.delete_data", {{"folder", "/var/lib/orvane"}})}));
}

// Every check and radio button of a page, at the window's narrowest width, has room for its whole text:
// at least as many lines as the text needs at the width its text is given, and no part outside the
// window.
void expect_switch_texts_whole(Wizard& w, int& seen) {
    w.root()->resize(w.root()->minimumWidth(), w.root()->height());
    // Handling the resize can plan a further fit, which runs only in a later turn of the event
    // loop; several turns let the layout settle before anything is measured.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    ASSERT_EQ(w.root()->width(), w.root()->minimumWidth());
    for (QAbstractButton* b : w.body()->findChildren<QAbstractButton*>()) {
        const bool radio = qobject_cast<QRadioButton*>(b) != nullptr;
        if (!radio && !qobject_cast<QCheckBox*>(b)) continue;
        if (!b->isVisible()) continue;
        // Counted so that the caller can tell a page whose switches all fit from one where none
        // were found.
        ++seen;
        SCOPED_TRACE(w.page() + ": " + b->text().toStdString());
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = b->text();
        const int left =
            b->style()
                ->subElementRect(radio ? QStyle::SE_RadioButtonContents : QStyle::SE_CheckBoxContents, &opt, b)
                .left();
        const int room = b->width() - left;
        ASSERT_GT(room, 0);
        const QFontMetrics fm(b->font());
        // Rounds up: a text 500 pixels wide in 200 pixels of room gives (500 + 199) / 200 = 3
        // lines. Breaking between words can need more, so this is the least height to ask for.
        const int lines = (fm.horizontalAdvance(b->text()) + room - 1) / room;
        EXPECT_GE(b->height(), lines * fm.lineSpacing()) << lines << " lines in " << room << " pixels";
        // The lower right corner in window coordinates, so the two checks below hold for the whole
        // window and not just for the button's parent.
        const QPoint right = b->mapTo(w.root(), QPoint(b->width(), b->height()));
        EXPECT_LE(right.x(), w.root()->width());
        EXPECT_LE(right.y(), w.root()->height());
        QWidget* holder = b->parentWidget();
        EXPECT_LE(b->x() + b->width(), holder->width()) << "not cut off by the page area";
    }
}

TEST_F(WizardTest, EverySwitchTextWrapsWholeAtTheNarrowestWidth) {
    const std::string data = "/srv/a-rather-long-folder-name-for-the-data/of-the-clock-listening-service/kept-here";
    int seen = 0;
    {
        backend.is_windows = true;  // the Windows time switch has a long text and a hint
        auto w = make(Answers({.action = "install"}));
        expect_switch_texts_whole(*w, seen);  // licence
        w->set_var("accept", true);
        for (const char* page : {"folders", "options", "sharing"}) {
            w->next();
            ASSERT_EQ(w->page(), page);
            expect_switch_texts_whole(*w, seen);
        }
        backend.is_windows = false;
    }
    {
        backend.folders = routine::Folders{"/opt/orvane", data};
        auto w = make(Answers({.action = "uninstall"}));
        ASSERT_EQ(w->page(), "summary");
        expect_switch_texts_whole(*w, seen);
        auto* box = w->body()->findChild<QCheckBox*>();
        ASSERT_NE(box, nullptr);
        EXPECT_NE(box->text().toStdString().find(data), std::string::npos);
        EXPECT_GE(box->height(), 2 * QFontMetrics(box->font()).lineSpacing()) << "the folder goes on a line of its own";
        // A click on the second line toggles it, as on the first.
        const bool before = box->isChecked();
        // Three pixels above the lower edge lies within the last line of text. A switch that took
        // clicks only on its first line would not change here.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(box->width() / 2, box->height() - 3));
        EXPECT_NE(box->isChecked(), before);
    }
    {
        backend.has_install = true;
        backend.folders = routine::Folders{"/opt/orvane", "/var/lib/orvane"};
        auto w = make();
        ASSERT_EQ(w->page(), "welcome");
        expect_switch_texts_whole(*w, seen);
    }
    EXPECT_GE(seen, 1 + 2 + 4 + 1 + 3) << "accept, options, sharing, delete data, three choices";
}

TEST_F(WizardTest, RegisteredAsTheEntrysWizard) {
    // Fills a registry shared by the whole program, so it is emptied again at the end to keep the
    // windows out of later tests.
    install();
    EXPECT_TRUE(static_cast<bool>(gui_registry::registered().wizard));
    gui_registry::register_windows({});
}

// Where each page puts the keyboard focus once the window is active, and that Return there acts as Next:
// a page whose builder names no widget leaves the focus with the window itself, never on Cancel.
TEST_F(WizardTest, EveryPageFocusesWhereReturnActsAsNext) {
    // Each flow lists the pages up to progress in the order they must come; finish is checked
    // after the loop, once the run has been let go.
    struct Flow {
        const char* name;
        bool installed;
        std::string choice;  // the welcome page's choice, when it is shown
        std::vector<std::string> pages;
    };
    const Flow flows[] = {
        {"fresh install", false, "", {"licence", "folders", "options", "sharing", "summary", "progress"}},
        {"upgrade from the welcome page",
         true,
         "upgrade",
         {"welcome", "licence", "options", "sharing", "summary", "progress"}},
        {"removal from the welcome page", true, "uninstall", {"welcome", "summary", "progress"}},
    };
    for (const auto& flow : flows) {
        SCOPED_TRACE(flow.name);
        backend.has_install = flow.installed;
        // Each flow has its own promise, since one can be fulfilled only once. It keeps the run
        // waiting, so the window is surely still on the progress page when the loop gets there.
        std::promise<void> go;
        auto started = go.get_future().share();
        fake_run = [started](const Answers&, routine::Backend&, routine::Log&, const routine::RunOptions&) {
            started.wait();
            return 0;
        };
        auto w = make(Answers({.install_dir = "/x/prog", .data_dir = "/x/data"}));
        QApplication::setActiveWindow(w->root());
        w->root()->activateWindow();
        QApplication::processEvents();
        bool closed = false;
        w->on_closed([&] { closed = true; });
        // The widget each page's builder names, or the window itself.
        auto expected = [&](const std::string& page) -> QWidget* {
            if (page == "licence") return w->body()->findChild<QCheckBox*>();
            if (page == "folders") return w->body()->findChildren<QLineEdit*>().value(0);
            if (page == "summary" && flow.choice == "uninstall") return w->body()->findChild<QCheckBox*>();
            if (page == "finish") return w->next_button();
            return w->root();
        };
        for (std::size_t k = 0; k < flow.pages.size(); ++k) {
            const std::string page = flow.pages[k];
            SCOPED_TRACE(page);
            ASSERT_EQ(w->page(), page);
            QWidget* focus = QApplication::focusWidget();
            EXPECT_EQ(focus, expected(page));
            EXPECT_NE(focus, w->cancel_button());
            if (page == "welcome") {
                w->set_var("choice", flow.choice);
                // Setting the variable alone does not change the action; pick() takes the choice
                // over, and with it the list of pages that Return walks through.
                w->pick();
            }
            // Return would do nothing here while the licence is not accepted, so the switch is
            // ticked first.
            if (page == "licence") QTest::keyClick(focus, Qt::Key_Space);  // the switch takes the space bar
            QTest::keyClick(focus ? focus : w->root(), Qt::Key_Return);
            QApplication::processEvents();
            // Progress is the last page in every flow, so this branch also keeps k + 1 from
            // reading past the end of the list.
            if (page == "progress")
                EXPECT_EQ(w->page(), "progress") << "Next is off while the run goes";
            else
                EXPECT_EQ(w->page(), flow.pages[k + 1]) << "Return acted as Next";
        }
        EXPECT_TRUE(rec.questions.empty()) << "Return never asked to quit";
        // Lets the worker go on only after Return has been shown to do nothing during the run.
        go.set_value();
        for (int k = 0; k < 500 && w->page() != "finish"; ++k) QTest::qWait(10);
        w->join_worker();
        ASSERT_EQ(w->page(), "finish");
        QApplication::processEvents();
        EXPECT_EQ(QApplication::focusWidget(), expected("finish"));
        // Next has the focus and is now the Close button, so the same key that led through the
        // pages also ends the window.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w->root(), Qt::Key_Return);
        EXPECT_TRUE(closed) << "Return on Close closes";
    }
}

}  // namespace
}  // namespace orvane::install::gui
