#pragma once
// The two small windows of elevation: the sudo password prompt, and the command to run by hand when the
// installer cannot ask for administrator rights itself. Each call builds its own window, waits until it
// is gone and returns; without a display both return at once.
#include <QDialog>
#include <optional>
#include <string>

#include "orvane/install/elevate/secret.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace orvane::install::gui {

// The installer's window title ("installer.wizard.window_title"), looked up once.
const QString& window_title();

// The password prompt. OK and Return take the typed text; Cancel, Escape and the window's close button
// give nothing. The entry is emptied before the window closes.
class PasswordWindow : public QDialog {
    Q_OBJECT
public:
    explicit PasswordWindow(bool retry, QWidget* parent = nullptr);
    ~PasswordWindow() override;

    // The typed text when OK took a non-empty one; none otherwise. Taken once.
    std::optional<elevate::Secret> take_answer();

    QLabel* label() const { return label_; }
    QLineEdit* entry() const { return entry_; }
    QPushButton* ok_button() const { return ok_; }
    QPushButton* cancel_button() const { return cancel_; }

public slots:
    void ok();

private:
    void wipe_entry();

    QLabel* label_;
    QLineEdit* entry_;
    QPushButton* ok_;
    QPushButton* cancel_;
    std::optional<elevate::Secret> answer_;
};

// The command to run by hand: the explanation above the command, the command in a box that can be
// selected but not edited, Copy (the whole command onto the clipboard) and Close. Escape closes; Return
// does nothing.
class CommandWindow : public QDialog {
    Q_OBJECT
public:
    CommandWindow(const std::string& message, const std::string& command, QWidget* parent = nullptr);

    QLabel* message_label() const { return message_; }
    QPlainTextEdit* command_box() const { return box_; }
    QLabel* note() const { return note_; }
    QPushButton* copy_button() const { return copy_; }
    QPushButton* close_button() const { return close_; }

public slots:
    void copy();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString command_;
    QLabel* message_;
    QPlainTextEdit* box_;
    QLabel* note_;
    QPushButton* copy_;
    QPushButton* close_;
};

// What the command window says above the command: every paragraph of `message` before the command
// (which the box below shows), or all of it when it does not hold the command; without the blanks and
// line ends around it.
std::string explanation(const std::string& message, const std::string& command);

// Asks for the sudo password (retry: the label after a rejected one). None when the window gave none or
// cannot be shown.
std::optional<elevate::Secret> ask_password(bool retry = false);

// Shows the command to run by hand until the window is closed; returns at once when no window can be shown.
void show_command(const std::string& message, const std::string& command);

// An error box with the window title; returns at once when no window can be shown.
void error_box(const std::string& message);

}  // namespace orvane::install::gui
