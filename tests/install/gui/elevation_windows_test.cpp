/*
 * Drives the password window and the command window through simulated keys and clicks, then checks
 * what they show, what they hand back and how they close. The window tests share one fixture that
 * needs a running Qt application, while the message-cutting function is tested on plain strings.
 * Expected texts come from the same catalogue the windows use. Tests that construct a window call
 * show() and inspect it directly, but the two blocking calls, ask_password and show_command, need
 * a timer queued beforehand to act on the window from inside.
 */
#include "orvane/install/gui/elevation_windows.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "orvane/install/gui/qt_bootstrap.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::gui {
namespace {

// Looking the text up by key keeps the expectations right when the catalogue's wording changes.
QString text_of(const char* key) { return QString::fromStdString(t(key)); }

class WindowTest : public ::testing::Test {
protected:
    // Qt cannot build a widget without an application object. A fatal failure here makes
    // GoogleTest skip the test body, so no window is constructed after a failed start.
    void SetUp() override { ASSERT_NE(application(), nullptr) << "the offscreen platform starts"; }
};

// Turns a missing answer into "(none)", so a comparison can tell it from an empty string. The
// answer is taken from the window, so call this after the other checks on it.
std::string answer_of(PasswordWindow& w) {
    auto a = w.take_answer();
    return a ? std::string(a->view()) : "(none)";
}

TEST_F(WindowTest, PasswordReturnAndOkGiveTheTypedTextAndEmptyTheEntry) {
    for (bool by_return : {true, false}) {
        SCOPED_TRACE(by_return ? "closed by Return" : "closed by Escape");
        PasswordWindow w(false);
        w.show();
        QTest::keyClicks(w.entry(), "  secret pw ");
        if (by_return)
            QTest::keyClick(w.entry(), Qt::Key_Return);
        else
            QTest::mouseClick(w.ok_button(), Qt::LeftButton);
        EXPECT_EQ(w.result(), QDialog::Accepted);
        // Checked before the answer is taken, which shows that closing the window empties the
        // entry and that taking the answer is not what does it.
        EXPECT_TRUE(w.entry()->text().isEmpty()) << "the entry is emptied before the window closes";
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(answer_of(w), "  secret pw ") << "no trimming";
    }
}

// An empty entry closes the window but counts as no answer, just like the ways of giving up. Those
// rows type "pw" first, so "(none)" proves that typed text is dropped and not merely that there
// was none.
TEST_F(WindowTest, PasswordWindowEndingsThatGiveNothing) {
    struct Row {
        const char* name;
        std::function<void(PasswordWindow&)> end;
    } rows[] = {
        {"OK with an empty entry", [](PasswordWindow& w) { QTest::mouseClick(w.ok_button(), Qt::LeftButton); }},
        {"Return with an empty entry", [](PasswordWindow& w) { QTest::keyClick(w.entry(), Qt::Key_Return); }},
        {"Cancel",
         [](PasswordWindow& w) {
             QTest::keyClicks(w.entry(), "pw");
             QTest::mouseClick(w.cancel_button(), Qt::LeftButton);
         }},
        {"Escape",
         [](PasswordWindow& w) {
             QTest::keyClicks(w.entry(), "pw");
             QTest::keyClick(w.entry(), Qt::Key_Escape);
         }},
        {"closed by the window manager",
         [](PasswordWindow& w) {
             QTest::keyClicks(w.entry(), "pw");
             w.close();
         }},
    };
    for (const auto& r : rows) {
        PasswordWindow w(false);
        w.show();
        r.end(w);
        EXPECT_FALSE(w.isVisible()) << r.name;
        EXPECT_EQ(answer_of(w), "(none)") << r.name;
    }
}

TEST_F(WindowTest, PasswordWindowLooks) {
    PasswordWindow first(false), retry(true);
    EXPECT_EQ(first.label()->text(), text_of("installer.elevate.password_prompt"));
    EXPECT_EQ(retry.label()->text(), text_of("installer.elevate.password_retry"));
    EXPECT_EQ(first.windowTitle(), text_of("installer.wizard.window_title"));
    EXPECT_EQ(first.entry()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(first.ok_button()->isDefault());
    EXPECT_EQ(first.ok_button()->text(), text_of("installer.wizard.ok"));
    EXPECT_EQ(first.cancel_button()->text(), text_of("installer.wizard.cancel"));
    // Positions, sizes and focus are settled only once the window is shown and its events have
    // run, so the checks on them come after this.
    first.show();
    QApplication::processEvents();
    EXPECT_EQ(first.minimumSize(), first.maximumSize()) << "cannot be resized";
    EXPECT_LT(first.cancel_button()->x(), first.ok_button()->x()) << "Cancel stands left of OK";
    EXPECT_EQ(QApplication::focusWidget(), first.entry());
    EXPECT_EQ(QApplication::applicationName(), "orvane-setup");
}

// ask_password blocks until its window closes. The zero-delay timer is queued first and fires in
// the window's own event loop, where that window is the active modal widget. The second pass calls
// with true and must find a new, working window.
TEST_F(WindowTest, AskPasswordRunsItsOwnWindowEachTime) {
    for (int i = 0; i < 2; ++i) {
        QTimer::singleShot(0, [] {
            auto* w = qobject_cast<PasswordWindow*>(QApplication::activeModalWidget());
            ASSERT_NE(w, nullptr);
            QTest::keyClicks(w->entry(), "pw");
            QTest::keyClick(w->entry(), Qt::Key_Return);
        });
        auto a = ask_password(i > 0);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->view(), "pw");
    }
}

// The message is cut at the last place the command occurs, then trimmed at both ends. In "Run sudo
// x now, then sudo x again." that place is index 21, and dropping the space before it leaves "Run
// sudo x now, then". A message without the command, or an empty command, keeps its whole text
// apart from the trimming.
TEST(Explanation, EveryParagraphBeforeTheCommand) {
    struct Row {
        const char* message;
        const char* command;
        const char* want;
    } rows[] = {
        {"Needs rights.\n\nOpen a terminal and run:\nsudo x\n", "sudo x", "Needs rights.\n\nOpen a terminal and run:"},
        {"one\ntwo\n\nthree", "sudo x", "one\ntwo\n\nthree"},
        {"\n\nafter", "c", "after"},
        {"Run sudo x now, then sudo x again.", "sudo x", "Run sudo x now, then"},
        {"sudo x", "sudo x", ""},
        {"  whole text \n", "", "whole text"},
    };
    for (const auto& r : rows) EXPECT_EQ(explanation(r.message, r.command), r.want) << r.message;
}

// The no-route window as the installer opens it: the catalogue's explanation, heading and instruction,
// with the command in the box below and not twice.
TEST_F(WindowTest, NoRouteWindowShowsTheInstructionAboveTheCommand) {
    const std::string cmd = "sudo /home/u/orvane-installer";
    const std::string friendly = t("installer.elevate.friendly", {{"command", cmd}});
    CommandWindow w(friendly, cmd);
    const std::string shown = w.message_label()->text().toStdString();
    // Works out the expected text separately from explanation(): everything before the last
    // occurrence of the command, with the trailing newlines dropped below.
    const std::string paragraphs = friendly.substr(0, friendly.rfind(cmd));
    ASSERT_NE(paragraphs.find("\n\n"), std::string::npos) << "the catalogue text has a heading and an instruction";
    EXPECT_EQ(shown, paragraphs.substr(0, paragraphs.find_last_not_of("\n") + 1));
    EXPECT_EQ(shown.find(cmd), std::string::npos);
    EXPECT_EQ(w.command_box()->toPlainText().toStdString(), cmd);
    w.show();
    QApplication::processEvents();
    EXPECT_GE(w.message_label()->height(), w.message_label()->heightForWidth(w.message_label()->width()))
        << "every line of the explanation has room";
}

TEST_F(WindowTest, CommandWindowShowsTheExplanationAndTheWholeCommand) {
    // The quoted path with a space in it shows that the command reaches the box unchanged.
    const std::string cmd = "sudo /home/u/orvane-installer --answers '/home/u/my answers.toml'";
    CommandWindow w("Needs rights.\n\nOpen a terminal:\n" + cmd, cmd);
    EXPECT_EQ(w.message_label()->text(), "Needs rights.\n\nOpen a terminal:");
    EXPECT_EQ(w.command_box()->toPlainText().toStdString(), cmd);
    EXPECT_TRUE(w.command_box()->isReadOnly());
    EXPECT_TRUE(w.note()->text().isEmpty());
    EXPECT_TRUE(w.close_button()->isDefault());
    EXPECT_EQ(w.windowTitle(), text_of("installer.wizard.window_title"));
    w.show();
    QApplication::processEvents();
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_LE(w.message_label()->width(), 520);
    EXPECT_LT(w.copy_button()->x(), w.close_button()->x());
    EXPECT_LT(w.note()->x(), w.copy_button()->x());
    // Typing changes nothing in the box.
    w.command_box()->setFocus();
    QTest::keyClicks(w.command_box(), "xyz");
    EXPECT_EQ(w.command_box()->toPlainText().toStdString(), cmd);

    // This message does not contain the command, yet the box still shows it, so the box is filled
    // from the second argument and not from the message.
    CommandWindow empty_first("\n\nrest", cmd);
    EXPECT_EQ(empty_first.message_label()->text(), "rest");
    EXPECT_EQ(empty_first.command_box()->toPlainText().toStdString(), cmd);
}

// The clipboard starts with other text, so a match can only come from Copy. Two clicks must leave
// a single copy of the command, which means the second replaces the first and does not add to it.
TEST_F(WindowTest, CopyPutsTheExactCommandOnTheClipboardOnce) {
    const std::string cmd = "sudo '/opt/my installer' --headless";
    CommandWindow w("Shown paragraph.\n\nmore", cmd);
    w.show();
    QApplication::clipboard()->setText("before");
    QTest::mouseClick(w.copy_button(), Qt::LeftButton);
    EXPECT_EQ(w.note()->text(), text_of("installer.wizard.copied"));
    QTest::mouseClick(w.copy_button(), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), cmd);
}

// Close is the default button, which Return would normally press in a Qt dialog, so keys go to
// Close, the window and Copy in turn to show that none reacts. The empty note shows that Return on
// Copy copied nothing.
TEST_F(WindowTest, CommandWindowKeys) {
    CommandWindow w("m", "c");
    w.show();
    QApplication::processEvents();
    QTest::keyClick(w.close_button(), Qt::Key_Return);
    QTest::keyClick(&w, Qt::Key_Enter);
    QTest::keyClick(w.copy_button(), Qt::Key_Return);
    EXPECT_TRUE(w.isVisible()) << "Return does nothing";
    EXPECT_TRUE(w.note()->text().isEmpty());
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());

    CommandWindow by_close("m", "c");
    by_close.show();
    QTest::mouseClick(by_close.close_button(), Qt::LeftButton);
    EXPECT_FALSE(by_close.isVisible());
}

// Returning at all is the main check, since show_command blocks until the Escape sent by the timer
// closes its window.
TEST_F(WindowTest, ShowCommandReturnsWhenTheWindowCloses) {
    QTimer::singleShot(0, [] {
        QWidget* w = QApplication::activeModalWidget();
        ASSERT_NE(qobject_cast<CommandWindow*>(w), nullptr);
        QTest::keyClick(w, Qt::Key_Escape);
    });
    show_command("m", "c");
}

}  // namespace
}  // namespace orvane::install::gui
