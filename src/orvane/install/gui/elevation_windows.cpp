#include "orvane/install/gui/elevation_windows.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "orvane/install/gui/qt_bootstrap.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::gui {

namespace {

QString qt(const std::string& s) { return QString::fromStdString(s); }
QString text_of(const char* key) { return qt(t(key)); }

// The frame every elevation window is built in: padding 18, a fixed size, the installer's title.
QVBoxLayout* framed(QDialog* w) {
    w->setWindowTitle(window_title());
    w->setObjectName(QString::fromLatin1(WINDOW_CLASS));
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(0);
    layout->setSizeConstraint(QLayout::SetFixedSize);  // cannot be resized
    return layout;
}

// A width in characters of the widget's font, as the toolkits measure it: the width of "0".
int chars(const QWidget* w, int n) { return QFontMetrics(w->font()).horizontalAdvance(QLatin1Char('0')) * n; }

// Overwrites a string's characters where they are stored, which is also where a shared copy keeps them.
void wipe_in_place(const QString& s) {
    if (s.isEmpty()) return;
    auto* data = const_cast<QChar*>(s.constData());
    std::fill(data, data + s.size(), QChar(u'\0'));
}

}  // namespace

const QString& window_title() {
    static const QString title = text_of("installer.wizard.window_title");
    return title;
}

std::string first_paragraph(const std::string& message) { return message.substr(0, message.find("\n\n")); }

PasswordWindow::PasswordWindow(bool retry, QWidget* parent) : QDialog(parent) {
    QVBoxLayout* layout = framed(this);
    label_ = new QLabel(text_of(retry ? "installer.elevate.password_retry" : "installer.elevate.password_prompt"));
    label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(label_, 0, Qt::AlignLeft);
    layout->addSpacing(10);

    entry_ = new QLineEdit;
    entry_->setEchoMode(QLineEdit::Password);
    entry_->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));  // "•"
    entry_->setMinimumWidth(chars(entry_, 32) + 8);
    entry_->setContextMenuPolicy(Qt::NoContextMenu);
    layout->addWidget(entry_);
    layout->addSpacing(14);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    cancel_ = new QPushButton(text_of("installer.wizard.cancel"));
    ok_ = new QPushButton(text_of("installer.wizard.ok"));
    ok_->setDefault(true);
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    buttons->addWidget(ok_);
    layout->addLayout(buttons);

    connect(ok_, &QPushButton::clicked, this, &PasswordWindow::ok);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);  // as Escape and the close button
    entry_->setFocus();
}

PasswordWindow::~PasswordWindow() { wipe_entry(); }

void PasswordWindow::wipe_entry() {
    wipe_in_place(entry_->text());
    entry_->clear();
}

void PasswordWindow::ok() {
    const QString typed = entry_->text();
    QByteArray bytes = typed.toUtf8();
    answer_ = bytes.isEmpty() ? std::nullopt : std::optional<elevate::Secret>(elevate::Secret(bytes.toStdString()));
    elevate::wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    wipe_entry();
    accept();
}

std::optional<elevate::Secret> PasswordWindow::take_answer() {
    std::optional<elevate::Secret> out = std::move(answer_);
    answer_.reset();
    return out;
}

CommandWindow::CommandWindow(const std::string& message, const std::string& command, QWidget* parent)
    : QDialog(parent), command_(qt(command)) {
    QVBoxLayout* layout = framed(this);
    message_ = new QLabel(qt(first_paragraph(message)));
    message_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    message_->setWordWrap(true);
    // Wrapped at 520 pixels: as wide as the text needs, up to that.
    const int natural = QFontMetrics(message_->font())
                            .boundingRect(QRect(0, 0, 520, 100000), Qt::TextWordWrap, message_->text())
                            .width();
    message_->setFixedWidth(std::max(1, std::min(520, natural)));
    layout->addWidget(message_, 0, Qt::AlignLeft);
    layout->addSpacing(10);

    box_ = new QPlainTextEdit;
    box_->setPlainText(command_);
    box_->setReadOnly(true);
    box_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box_->setWordWrapMode(QTextOption::WordWrap);
    box_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box_->setTabChangesFocus(true);
    {
        QFontMetrics fm(box_->font());
        const int frame = 2 * box_->frameWidth() + 2 * static_cast<int>(box_->document()->documentMargin());
        box_->setFixedSize(chars(box_, 64) + frame, fm.lineSpacing() * 3 + frame);
    }
    layout->addWidget(box_);
    layout->addSpacing(10);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    note_ = new QLabel;
    buttons->addWidget(note_);
    buttons->addStretch(1);
    copy_ = new QPushButton(text_of("installer.wizard.copy"));
    close_ = new QPushButton(text_of("installer.wizard.close"));
    close_->setDefault(true);
    copy_->setAutoDefault(false);
    buttons->addWidget(copy_);
    buttons->addWidget(close_);
    layout->addLayout(buttons);

    connect(copy_, &QPushButton::clicked, this, &CommandWindow::copy);
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
    // Return does nothing anywhere in this window, also on a focused button.
    for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
    installEventFilter(this);
    close_->setFocus();
}

bool CommandWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            event->accept();
            return event->type() == QEvent::KeyPress;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CommandWindow::copy() {
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(command_);  // the whole command, not the shown paragraph
    QCoreApplication::processEvents();
    note_->setText(text_of("installer.wizard.copied"));
}

std::optional<elevate::Secret> ask_password(bool retry) {
    if (!application()) return std::nullopt;
    PasswordWindow window(retry);
    try {
        window.exec();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return window.take_answer();
}

void show_command(const std::string& message, const std::string& command) {
    if (!application()) return;
    CommandWindow window(message, command);
    try {
        window.exec();
    } catch (const std::exception&) {
        // The command stands on standard error already.
    }
}

void error_box(const std::string& message) {
    if (!application()) return;
    QMessageBox box(QMessageBox::Critical, window_title(), qt(message), QMessageBox::Ok);
    box.exec();
}

}  // namespace orvane::install::gui
