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

// Longer passwords than this are cut by the entry.
constexpr int PASSWORD_CAPACITY = 1024;

// Overwrites a string's characters where they are stored, which is also where a shared copy keeps them.
// The whole allocation goes, not only the characters in use: an insertion at the front may have moved
// them within it and left an older copy beside them.
void wipe_in_place(const QString& s) {
    auto& d = const_cast<QString&>(s).data_ptr();
    if (!d.isMutable()) return;  // static or raw data: no typed text is kept there
    char16_t* begin = d.data() - d.freeSpaceAtBegin();
    elevate::wipe(begin, static_cast<std::size_t>(d.constAllocatedCapacity()) * sizeof(char16_t));
}

}  // namespace

const QString& window_title() {
    static const QString title = text_of("installer.wizard.window_title");
    return title;
}

std::string explanation(const std::string& message, const std::string& command) {
    std::string shown = message;
    if (!command.empty()) {
        if (std::size_t at = message.rfind(command); at != std::string::npos) shown = message.substr(0, at);
    }
    const std::size_t first = shown.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return shown.substr(first, shown.find_last_not_of(" \t\r\n") + 1 - first);
}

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
    entry_->setDragEnabled(false);
    entry_->setAcceptDrops(false);
    // The entry's own text lives in one buffer that is big enough from the start: growing it while the
    // person types would free shorter copies of the password that nobody wipes.
    entry_->setMaxLength(PASSWORD_CAPACITY);
    {
        QString room;
        room.reserve(PASSWORD_CAPACITY + 1);
        entry_->setText(room);
    }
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
    {
        // A shared copy of the entry's own text: converted straight into the secret, then wiped where
        // both keep it.
        const QString typed = entry_->text();
        if (!typed.isEmpty())
            answer_ = elevate::Secret::from_utf16(
                std::u16string_view(reinterpret_cast<const char16_t*>(typed.constData()), typed.size()));
        wipe_in_place(typed);
    }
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
    message_ = new QLabel(qt(explanation(message, command)));
    message_->setTextFormat(Qt::PlainText);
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
