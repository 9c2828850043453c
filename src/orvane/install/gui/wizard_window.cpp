/*
 * Runs the setup wizard in one window whose page area is rebuilt at each step. run_wizard spins a
 * local event loop; show() empties the page area and calls the builder for page i_, whose widgets
 * write into vars_, and values() turns vars_ into answers. From the progress page on, a worker
 * thread does the run: it posts messages to q_, which poll() reads on the window's thread, and
 * waits there for roll-back answers, both queues being guarded by mu_. Button and key actions pass
 * through WizardWindow::guarded, which reports their exceptions.
 */
#include "orvane/install/gui/wizard_window.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QPainter>
#include <QTextLayout>
#include <type_traits>
#include <QClipboard>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <unistd.h>

#include "orvane/install/gui/qt_bootstrap.hpp"
#include "orvane/interruption.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/wizard_logic/finish.hpp"
#include "orvane/install/routine/folder_checks.hpp"
#include "orvane/install/routine/invoking_user.hpp"
#include "orvane/install/routine/linux/session.hpp"
#include "orvane/install/routine/linux/timesync.hpp"
#include "orvane/install/routine/macos/utilities.hpp"
#include "orvane/install/wizard_logic/icons.hpp"
#include "orvane/install/wizard_logic/licence.hpp"
#include "orvane/install/wizard_logic/summary.hpp"
#include "orvane/telemetry/consent.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::gui {

namespace wl = wizard_logic;

// The top-level window: its close button asks the wizard first, and Return and Escape act wherever the
// keyboard focus is inside it.
class WizardWindow : public QWidget {
public:
    // The filter sits on the application because a key press goes to the focused child first, and
    // a child such as a text field may consume it before the window sees it. As a result events
    // for all widgets pass through here, hence the tests in eventFilter.
    explicit WizardWindow(Wizard& w) : wizard_(w) { qApp->installEventFilter(this); }
    ~WizardWindow() override { qApp->removeEventFilter(this); }

protected:
    void closeEvent(QCloseEvent* e) override {
        if (wizard_.closed_) {
            e->accept();
            return;
        }
        // Refused first, because cancel() decides whether the window goes and may have to ask.
        // When it ends in destroy(), closed_ is set and a later close event is accepted above.
        e->ignore();
        guarded([this] { wizard_.cancel(false); });
    }

    bool eventFilter(QObject* obj, QEvent* e) override {
        if (e->type() == QEvent::KeyPress && !wizard_.closed_) {
            auto* w = qobject_cast<QWidget*>(obj);
            // A message box or folder dialog is a window of its own, so this test leaves Return
            // and Escape there to the dialog.
            if (w && w->window() == this) {
                auto* k = static_cast<QKeyEvent*>(e);
                if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
                    guarded([this] { wizard_.enter(); });
                    // Reporting the key as handled keeps it from the focused widget too; otherwise
                    // one Return could act twice.
                    return true;
                }
                if (k->key() == Qt::Key_Escape) {
                    guarded([this] { wizard_.cancel(true); });
                    return true;
                }
            }
        }
        if (obj == wizard_.body_ && e->type() == QEvent::Resize) {
            // Labels and wrapping buttons get their maximum width from the page area's width, so
            // each change has to be passed on to them.
            int width = static_cast<QResizeEvent*>(e)->size().width();
            guarded([this, width] { wizard_.rewrap(width); });
        }
        return QWidget::eventFilter(obj, e);
    }

public:
    // A failing handler ends that handler only; the window stays on its page and says what went wrong.
    void guarded(const std::function<void()>& f) {
        // Qt does not support exceptions that pass through its event delivery, so a handler's
        // exception has to end here.
        try {
            f();
        } catch (const std::exception& e) {
            std::cerr << "orvane-installer: window callback failed: " << e.what() << std::endl;
            wizard_.log_.warn(std::string("window callback failed: ") + e.what());
            wizard_.show_failure(e.what());
        }
    }

private:
    Wizard& wizard_;
};

// Sizes are given for 96 dpi and scaled up, never down. At 144 dpi pixels_per_point is 2 and the
// scale 1.5, so on a 1920x1080 screen the window is 1140x960, its minimum 720x540 and its padding
// 30. On a 1024x600 screen at scale 1 the height is cut to 520, which leaves room for panels. The
// minimum is capped by the size itself, so the two cannot contradict each other.
WindowGeometry window_geometry(const ScreenFacts& screen) {
    WindowGeometry g;
    g.scale = std::max(1.0, screen.pixels_per_point * 72.0 / 96.0);
    auto scaled = [&](int v) { return static_cast<int>(std::trunc(v * g.scale)); };
    g.width = std::min(scaled(760), screen.width - 40);
    g.height = std::min(scaled(640), screen.height - 80);
    g.min_w = std::min(g.width, scaled(480));
    g.min_h = std::min(g.height, scaled(360));
    g.pad = scaled(20);
    g.gap = scaled(14);
    g.section = scaled(24);
    return g;
}

// A quarter larger, cut towards zero, with the sign kept because negative sizes are pixels: 10
// points give 12, and -13 gives -16. A result of 0 would be no usable size and becomes 12.
int heading_size(int default_size) {
    int size = static_cast<int>(std::trunc(default_size * 1.25));
    return size == 0 ? 12 : size;
}

// The width left for text: 760 wide with padding 20 and indent 24 gives 760 - 40 - 24 - 2 = 694.
// The floor of 120 keeps text readable in a very narrow area.
int wrap_length(int width, int pad, int indent) { return std::max(120, width - 2 * pad - indent - 2); }

namespace {

// Without a primary screen the defaults of ScreenFacts stand. At 96 dpi pixels_per_point is 96 /
// 72, which window_geometry turns back into a scale of 1.
ScreenFacts real_screen() {
    ScreenFacts s;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        s.pixels_per_point = screen->logicalDotsPerInch() / 72.0;
        s.width = screen->size().width();
        s.height = screen->size().height();
    }
    return s;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// The default font's size in points, or its pixel size as a negative number.
int font_size(const QFont& f) { return f.pointSize() > 0 ? f.pointSize() : -f.pixelSize(); }

// The reverse of font_size: a positive size is in points, a negative one in pixels. Zero must not
// come in here, and heading_size does not return it.
void set_font_size(QFont& f, int size) {
    if (size > 0)
        f.setPointSize(size);
    else
        f.setPixelSize(-size);
}

// Goes through QString so that a first letter outside ASCII is changed as a whole; changing the
// first byte alone would break its UTF-8 form.
std::string capitalised(std::string text) {
    if (!text.empty()) {
        QString s = q(text);
        s[0] = s[0].toUpper();
        text = s.toStdString();
    }
    return text;
}

// Where a check button's text starts: past the indicator and the style's spacing. An empty button's
// size hint stops short of that by the spacing, which left hint lines a few pixels left of the text.
int check_text_start() {
    QCheckBox probe(QStringLiteral("x"));
    QStyleOptionButton opt;
    opt.initFrom(&probe);
    opt.text = probe.text();
    opt.rect = QRect(QPoint(0, 0), probe.sizeHint());
    return std::max(0, probe.style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, &probe).left());
}

// Lays `layout` out in lines `width` pixels wide, breaking at word boundaries or, for a word longer than
// a line (a long folder path), anywhere; gives the height of all lines.
int lay_out(QTextLayout& layout, int width) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A button narrower than the start of its text would give a width of zero or less; one
        // pixel keeps the layout going, with very short lines.
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    // Rounded up, so a fraction of a pixel in the line heights does not cut the bottom of the last
    // line.
    return static_cast<int>(std::ceil(y));
}

// A check or radio button whose text wraps to the button's width as a label's does; the toolkit's own
// keeps one line and cuts off what does not fit, such as the end of a long folder path.
template <class Button>
class Wrapping final : public Button {
    // Picks the style's elements for the button type at compile time, so the same measuring and
    // painting code serves check boxes and radio buttons.
    static constexpr bool radio = std::is_same_v<Button, QRadioButton>;
    static constexpr QStyle::SubElement CONTENTS = radio ? QStyle::SE_RadioButtonContents : QStyle::SE_CheckBoxContents;
    static constexpr QStyle::SubElement INDICATOR =
        radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator;
    static constexpr QStyle::PrimitiveElement MARK =
        radio ? QStyle::PE_IndicatorRadioButton : QStyle::PE_IndicatorCheckBox;
    static constexpr QStyle::ContentsType SIZE = radio ? QStyle::CT_RadioButton : QStyle::CT_CheckBox;

public:
    Wrapping(const QString& text, QWidget* parent) : Button(text, parent) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        // Without this flag the layout would not ask heightForWidth, and a button whose text needs
        // a second line would keep the height of another width.
        policy.setHeightForWidth(true);
        this->setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }

    // Lays the text out in what remains right of the indicator, then lets the style turn that text
    // size into a button size, so the row also has room for the indicator. The rectangle's height
    // of 1 is a filler, as the option is used here for the horizontal start of the text.
    int heightForWidth(int width) const override {
        QStyleOptionButton opt = option(QRect(0, 0, width, 1));
        const int left = text_left(opt);
        QTextLayout layout(this->text(), this->font(), const_cast<Wrapping*>(this));
        const int text_height = lay_out(layout, width - left);
        return this->style()
            ->sizeFromContents(SIZE, &opt, QSize(std::max(1, width - left), text_height), this)
            .height();
    }

    QSize sizeHint() const override {
        // The toolkit's one-line width, capped by the maximum width that check(), page_welcome()
        // and rewrap() set. A long folder path therefore reaches the cap and wraps instead of
        // widening the window.
        const int width = std::min(Button::sizeHint().width(), this->maximumWidth());
        return {width, heightForWidth(width)};
    }

    QSize minimumSizeHint() const override {
        QStyleOptionButton opt = option(this->rect());
        // Room for the indicator and about four characters, so a long text does not stop the
        // window from being made narrower.
        const int width = text_left(opt) + 4 * this->fontMetrics().averageCharWidth();
        return {width, heightForWidth(width)};
    }

protected:
    // The whole button takes a click, also on its second line.
    bool hitButton(const QPoint& pos) const override { return this->rect().contains(pos); }

    // Draws the mark through the style but the text through the same lay_out call that
    // heightForWidth uses, so the painted lines match the measured height. In a button 40 high
    // with 34 of text, top is 3; with a first line of 17 and a mark of 13 the mark starts at 3 + 2
    // = 5.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QStyleOptionButton opt = option(this->rect());
        const int left = text_left(opt);
        QTextLayout layout(this->text(), this->font(), this);
        const int text_height = lay_out(layout, this->width() - left);
        const int top = std::max(0, (this->height() - text_height) / 2);
        // The mark stands level with the first line.
        QStyleOptionButton mark = opt;
        const QRect at = this->style()->subElementRect(INDICATOR, &opt, this);
        const int first = layout.lineCount() > 0 ? static_cast<int>(layout.lineAt(0).height()) : text_height;
        mark.rect = QRect(at.x(), top + (first - at.height()) / 2, at.width(), at.height());
        this->style()->drawPrimitive(MARK, &mark, &painter, this);
        // QTextLayout draws with the painter's pen and knows nothing of the button's state, so the
        // greyed colour of a disabled button has to be chosen here.
        painter.setPen(
            this->palette().color(this->isEnabled() ? QPalette::Normal : QPalette::Disabled, QPalette::WindowText));
        layout.draw(&painter, QPointF(left, top));
        if (opt.state & QStyle::State_HasFocus) {
            // The focus frame goes round the longest line, not the button's full width, so it hugs
            // the text as on an ordinary button.
            qreal widest = 0;
            for (int i = 0; i < layout.lineCount(); ++i) widest = std::max(widest, layout.lineAt(i).naturalTextWidth());
            QStyleOptionFocusRect focus;
            focus.initFrom(this);
            focus.rect = QRect(left - 1, top, static_cast<int>(std::ceil(widest)) + 2, text_height);
            focus.backgroundColor = this->palette().window().color();
            this->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
        }
    }

private:
    // initFrom fills in what all widgets share. The text, the checked state and the pressed state
    // belong to the button and must be added, or the style would draw the mark without them.
    QStyleOptionButton option(const QRect& rect) const {
        QStyleOptionButton opt;
        opt.initFrom(this);
        opt.text = this->text();
        opt.rect = rect;
        opt.state |= this->isChecked() ? QStyle::State_On : QStyle::State_Off;
        if (this->isDown()) opt.state |= QStyle::State_Sunken;
        return opt;
    }
    int text_left(const QStyleOptionButton& opt) const {
        // Measured from the option's own left edge, so callers may pass a rectangle that does not
        // start at 0.
        return this->style()->subElementRect(CONTENTS, &opt, this).left() - opt.rect.left();
    }
};

}  // namespace

Wizard::Wizard(Answers base, routine::Backend& backend, routine::Log& log, wizard::PayloadSource payload_source,
               WizardDeps deps)
    : base_(std::move(base)),
      backend_(backend),
      log_(log),
      deps_(std::move(deps)),
      exit_code_(routine::EXIT_FAILED),
      payload_source_(std::move(payload_source)) {
    // Each dependency the caller left empty gets the real facility here, before anything below
    // uses one; the rest of the class calls them without testing for empty.
    if (!deps_.chrony_plan) deps_.chrony_plan = [] { return routine::timesync_linux::chrony_plan(); };
    if (!deps_.screen) deps_.screen = real_screen;
    if (!deps_.info_box)
        deps_.info_box = [](QWidget* parent, const std::string& title, const std::string& text) {
            QMessageBox::information(parent, q(title), q(text));
        };
    if (!deps_.ask_yes_no)
        deps_.ask_yes_no = [](QWidget* parent, const std::string& title, const std::string& text) {
            QMessageBox box(QMessageBox::Warning, q(title), q(text), QMessageBox::Yes | QMessageBox::No, parent);
            // Return on this question keeps the setup open, so quitting takes a deliberate choice.
            // The roll-back question below has the opposite default.
            box.setDefaultButton(QMessageBox::No);
            return box.exec() == QMessageBox::Yes;
        };
    if (!deps_.choose_folder)
        deps_.choose_folder = [](QWidget* parent, const std::string& initial) {
            return QFileDialog::getExistingDirectory(parent, QString(), q(initial)).toStdString();
        };
    if (!deps_.folder_problem)
        deps_.folder_problem = [this](const std::filesystem::path& install, const std::filesystem::path& data) {
            return backend_.folder_refusal(routine::Folders{install, data});
        };
    if (!deps_.ask_roll_back)
        deps_.ask_roll_back = [](QWidget* parent, const std::string& title, const std::string& text) {
            QMessageBox box(QMessageBox::Warning, q(title), q(text), QMessageBox::Yes | QMessageBox::No, parent);
            box.setDefaultButton(QMessageBox::Yes);
            return box.exec() == QMessageBox::Yes;
        };
    if (!deps_.run)
        deps_.run = [](const Answers& a, routine::Backend& b, routine::Log& l, const routine::RunOptions& o) {
            return routine::run(a, b, l, o);
        };
    if (!deps_.open_url) {
        bool win = backend.windows(), mac = backend.macos();
        deps_.open_url = [win, mac](const std::string& url) {
            if (win) return false;  // no default-browser opener on this build
            if (mac) return routine::macos_os::open_url(url, routine::default_invoking_user());
            routine::session_linux::Environ env;
            for (char** e = environ; e && *e; ++e) {
                std::string_view kv(*e);
                // Split at the first '=' only: "A=b=c" is the name "A" with the value "b=c". An
                // entry without one is left out.
                auto eq = kv.find('=');
                if (eq != std::string_view::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
            }
            return routine::session_linux::open_url(url, env, routine::default_invoking_user());
        };
    }

    windows_ = backend_.windows();
    macos_ = backend_.macos();
    std::string platform_name = windows_ ? "win32" : macos_ ? "darwin" : "linux";

    if (linux_host()) {
        try {
            // A failed check costs a warning, not the wizard: an empty plan_ reaches the functions
            // below and the options page as a null plan.
            plan_ = deps_.chrony_plan();
        } catch (const std::exception& e) {
            log_.warn(std::string("could not check the time sync state: ") + e.what());
            plan_.reset();
        }
    }
    action_ = base_.action();

    // The install may live in another folder than the answers resolve to (Linux finds it through its
    // service); then that one is shown and its folders are the form's.
    bool elsewhere = false;
    if (base_.action() == "install") {
        try {
            // The place the answers point to is asked first, and other places only when nothing is
            // installed there. The local elsewhere steers this constructor, while found_elsewhere_
            // stays for values(), which must aim an upgrade or uninstall at the same folders.
            found_install_ = backend_.is_installed(base_);
            std::optional<routine::Folders> at = backend_.resolve(base_);
            if (!found_install_)
                if (auto other = backend_.found_elsewhere(base_)) {
                    log_.info("Found the install in " + other->install_dir.string() + ".");
                    found_install_ = elsewhere = found_elsewhere_ = true;
                    at = other;
                }
            // This is filled from the answers' folders even when nothing is installed there, so
            // read it only together with found_install_ or found_elsewhere_.
            if (at) installed_at_ = std::make_pair(at->install_dir, at->data_dir);
            // Found, but without its manifest: an uninstall stopped halfway, which only removal can finish,
            // wherever it left its files.
            leftover_ = found_install_ &&
                        backend_.only_leftovers(elsewhere && at ? base_.with_install_dir(at->install_dir) : base_);
        } catch (const std::exception&) {
            // The exception may come after some of these were set, so all are put back together;
            // the wizard then goes on as for a machine without an install.
            found_install_ = elsewhere = found_elsewhere_ = leftover_ = false;
        }
    }
    std::optional<std::filesystem::path> form_install, form_data;
    if (found_install_ && elsewhere && installed_at_) {
        form_install = installed_at_->first;
        form_data = installed_at_->second;
    } else if (found_install_) {
        if (auto f = backend_.resolve(base_)) {
            form_install = f->install_dir;
            form_data = f->data_dir;
        }
    }
    std::optional<std::filesystem::path> installed_program;
    try {
        if (elsewhere)
            installed_program = form_install;
        else if (auto f = backend_.resolve(base_))
            installed_program = f->install_dir;
    } catch (const std::exception&) {
        installed_program.reset();
    }

    // A folder in the answers wins, then the one of the install that was found, then the
    // platform's default.
    auto folder_text = [&](const std::optional<std::filesystem::path>& given,
                           const std::optional<std::filesystem::path>& found, bool install) {
        if (given) return given->string();
        if (found) return found->string();
        return (install ? default_install_dir(platform_name) : default_data_dir(platform_name)).string();
    };
    const wl::ChronyPlan* plan = plan_ ? &*plan_ : nullptr;
    // Starts off whatever the answers say: on the licence page the person has to tick it before
    // Next is enabled.
    vars_["accept"] = false;
    vars_["install_dir"] = folder_text(base_.install_dir(), form_install, true);
    vars_["data_dir"] = folder_text(base_.data_dir(), form_data, false);
    vars_["tray"] = wl::tray_default(base_, installed_program);
    vars_["chrony"] = wl::chrony_default(base_, plan, linux_host());
    // With a plan that says timesyncd is off already, the switch starts off, as there is nothing
    // left to turn off.
    vars_["timesyncd"] = plan ? (base_.disable_timesyncd() && !plan->timesyncd_off()) : base_.disable_timesyncd();
    vars_["w32time"] = base_.w32time();
    vars_["remove_data"] = base_.remove_data();
    // For a leftover, removal is the one option the welcome page offers, so the preselected choice
    // has to be that one.
    vars_["choice"] = std::string(leftover_ ? "uninstall" : "upgrade");
    wl::SharingDefaults sharing;
    try {
        sharing = wl::sharing_defaults(found_install_ ? form_data : std::nullopt, base_);
    } catch (const std::exception&) {
        // When the found install's choices cannot be read, the answers alone supply the defaults,
        // as for a first install.
        sharing = wl::sharing_defaults(std::nullopt, base_);
    }
    for (const auto& [kind, on] : sharing) vars_[kind] = on;

    geo_ = window_geometry(deps_.screen());
    root_ = std::make_unique<WizardWindow>(*this);
    root_->setWindowTitle(q(t("installer.wizard.window_title")));
    root_->resize(geo_.width, geo_.height);
    root_->setMinimumSize(geo_.min_w, geo_.min_h);
    fitting_ = false;

    QFont base_font = QApplication::font();
    heading_font_ = std::make_unique<QFont>(base_font);
    heading_font_->setBold(true);
    set_font_size(*heading_font_, heading_size(font_size(base_font)));
    bold_font_ = std::make_unique<QFont>(base_font);
    bold_font_->setBold(true);
    // The first page is built before a resize event has called rewrap, so its labels need this
    // width to wrap to.
    width_ = geo_.width;
    indent_ = check_text_start();

    auto* outer = new QVBoxLayout(root_.get());
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    body_ = new QWidget(root_.get());
    body_layout_ = new QVBoxLayout(body_);
    body_layout_->setContentsMargins(geo_.pad, geo_.pad, geo_.pad, geo_.pad);
    body_layout_->setSpacing(0);
    // This closing stretch is the last item of the page area, which pushes a page's widgets to the
    // top. pack() counts on it and inserts before it; clear() puts a new one in.
    body_layout_->addStretch(1);
    outer->addWidget(body_, 1);
    auto* row = new QWidget(root_.get());
    row_layout_ = new QHBoxLayout(row);
    row_layout_->setContentsMargins(geo_.pad, geo_.gap, geo_.pad, geo_.pad);
    row_layout_->setSpacing(0);
    outer->addWidget(row);

    cancel_b_ = new QPushButton(q(t("installer.wizard.cancel")), row);
    back_b_ = new QPushButton(q(t("installer.wizard.back")), row);
    next_b_ = new QPushButton(q(t("installer.wizard.next")), row);
    next_b_->setDefault(true);
    next_b_->setObjectName("Primary");
    auto* window = root_.get();
    QObject::connect(cancel_b_, &QPushButton::clicked, window,
                     [this, window] { window->guarded([this] { cancel(false); }); });
    QObject::connect(back_b_, &QPushButton::clicked, window, [this, window] { window->guarded([this] { back(); }); });
    QObject::connect(next_b_, &QPushButton::clicked, window, [this, window] {
        window->guarded([this] {
            // The button stays connected once and what it does is swapped: show() sets
            // next_command_ to next(), and page_finish() sets it to destroy().
            if (next_command_) next_command_();
        });
    });
    pack_buttons();
    labels_.clear();
    body_->installEventFilter(root_.get());

    asking_ = false;
    i_ = 0;
    // The window is shown before the first page is built, because pack() shows a widget at once
    // only in a visible page area, and the page's setFocus depends on that.
    root_->show();
    show();
}

Wizard::~Wizard() {
    {
        // A worker still waiting for the roll-back answer leaves things as they are.
        std::lock_guard lock(mu_);
        // Queued under the lock and before the notify, so a worker about to wait cannot miss it,
        // and a question asked a little later finds it too. The join then waits for the run to end
        // before the members it uses are destroyed.
        rollback_answer_.push_back(false);
    }
    answer_cv_.notify_all();
    join_worker();
}

void Wizard::join_worker() {
    // When the progress page was never reached there is no thread, and joining then would throw.
    if (worker_.joinable()) worker_.join();
}

QWidget* Wizard::root() const { return root_.get(); }
const QFont& Wizard::heading_font() const { return *heading_font_; }
const QFont& Wizard::bold_font() const { return *bold_font_; }

// Worked out anew at each call, because pick() changes action_ while the welcome page is open and
// with it the pages that follow.
std::vector<std::string> Wizard::pages() const { return wl::page_list(action_, found_install_); }

std::string Wizard::page() const {
    auto p = pages();
    // An index outside the list gives an empty name, for which show() falls back to
    // page_generic().
    return i_ >= 0 && static_cast<std::size_t>(i_) < p.size() ? p[i_] : std::string();
}

const wl::FormValue& Wizard::var(const std::string& key) const {
    // The result is a reference, so an unknown key needs a value that outlives the call.
    static const wl::FormValue none;
    auto it = vars_.find(key);
    return it == vars_.end() ? none : it->second;
}

void Wizard::set_var(const std::string& key, wl::FormValue value) {
    vars_[key] = std::move(value);
    // A message about a folder no longer applies once the folder is edited. On other pages
    // error_l_ is null.
    if ((key == "install_dir" || key == "data_dir") && error_l_) error_l_->setText(QString());
}

Answers Wizard::values() const {
    wl::Form form = vars_;
    if (linux_host()) {
        const wl::ChronyPlan* plan = plan_ ? &*plan_ : nullptr;
        // Where the options page offers no timesyncd switch, its value follows chrony's, so a
        // default the person never saw does not decide it. The test uses the same function as the
        // page does.
        if (!wl::linux_time_choices(plan).timesyncd) form["timesyncd"] = form["chrony"];
    }
    Answers a = wl::build_answers(form, base_.with_action(action_));
    if (action_ != "install") {
        // The install the welcome page named, unless the answers named folders of their own.
        std::optional<std::filesystem::path> install = base_.install_dir(), data = base_.data_dir();
        // An install folder in the answers keeps the found one out altogether; a data folder alone
        // in the answers is kept beside the found install folder.
        if (found_elsewhere_ && installed_at_ && !install) {
            install = installed_at_->first;
            if (!data) data = installed_at_->second;
        }
        a = a.with_install_dir(install).with_data_dir(data);
    }
    // An uninstall counts the licence as accepted whatever the switch says. For other actions
    // remove_data is forced off, so a value from the given answers cannot reach an install,
    // upgrade or repair.
    if (action_ == "uninstall") return a.with_accept_licence(true);
    return a.with_remove_data(false);
}

// ---- layout ----

void Wizard::clear() {
    // A focused page widget that is hidden hands the focus on to the next one in the chain, which is
    // Cancel: Return on the next page would then ask to quit. The window itself holds it instead.
    if (QWidget* f = root_->focusWidget(); f && body_->isAncestorOf(f)) root_->setFocus(Qt::OtherFocusReason);
    // These lists hold plain pointers to widgets that are about to go, and rewrap() and
    // show_failure() would follow them, so they are emptied first.
    labels_.clear();
    wrapping_checks_.clear();
    wrapping_radios_.clear();
    error_l_ = nullptr;
    while (QLayoutItem* item = body_layout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Hidden and taken out of the page at once, but deleted only back in the event loop,
            // so a handler that is still running on such a widget does not lose it. Without the
            // new parent the search below would find it again.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    for (QWidget* w : body_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        w->hide();
        w->setParent(nullptr);
        w->deleteLater();
    }
    body_layout_->addStretch(1);
}

int Wizard::wrap(int indent) const { return wrap_length(width_, geo_.pad, indent); }

namespace {

// Places a widget after the last one of the page area, with space above and below it.
void pack(QVBoxLayout* layout, QWidget* w, int above, int below, int stretch = 0) {
    // After a first label the layout holds the label, its space and the stretch: count is 3 and at
    // is 2, so the next widget goes in just before the stretch. at moves on with each insertion.
    int at = layout->count() - 1;  // before the closing stretch
    if (above > 0) layout->insertSpacing(at++, above);
    layout->insertWidget(at++, w, stretch);
    // Shown now rather than when the layout gets round to it: a page builder's setFocus on a widget that
    // is still hidden is lost, and the focus would land on Cancel once the window becomes active.
    if (layout->parentWidget() && layout->parentWidget()->isVisible()) w->show();
    if (below > 0) layout->insertSpacing(at++, below);
    // The closing stretch gives up its share, so a widget with a stretch of its own, such as the
    // licence text, gets all the spare height.
    if (stretch > 0) layout->setStretch(layout->count() - 1, 0);
}

}  // namespace

QLabel* Wizard::label(const std::string& text, bool heading, int indent, std::optional<std::pair<int, int>> gap) {
    auto* l = new QLabel(q(text), body_);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    l->setTextFormat(Qt::PlainText);
    if (heading) l->setFont(*heading_font_);
    l->setContentsMargins(indent, 0, 0, 0);
    // The indent is a margin inside the label, so it counts towards the label's width: with 694
    // pixels for text and an indent of 24 the limit is 718.
    l->setMaximumWidth(indent + wrap(indent));
    // An explicit gap wins. Otherwise a heading gets the wide section space above it, except as
    // the page's first label, when labels_ is still empty; that is why the label is recorded only
    // after packing.
    std::pair<int, int> pady;
    if (gap)
        pady = *gap;
    else if (heading)
        pady = {labels_.empty() ? 0 : geo_.section, geo_.gap + 2};
    else
        pady = {0, geo_.gap};
    pack(body_layout_, l, pady.first, pady.second);
    labels_.emplace_back(l, indent);
    return l;
}

void Wizard::pack_buttons() {
    // Taking the buttons out first keeps them alive in the row; the loop then deletes just the
    // stretch and spaces, which would pile up when this is called again.
    row_layout_->removeWidget(cancel_b_);
    row_layout_->removeWidget(next_b_);
    row_layout_->removeWidget(back_b_);
    while (QLayoutItem* item = row_layout_->takeAt(0)) delete item;
    row_layout_->addWidget(cancel_b_);
    row_layout_->addStretch(1);
    row_layout_->addSpacing(8);
    row_layout_->addWidget(back_b_);
    row_layout_->addSpacing(8);
    row_layout_->addWidget(next_b_);
    cancel_b_->show();
    back_b_->show();
    next_b_->show();
}

// Raises the window's minimum height to what the page needs and grows the window to it: with a
// height of 640 and a need of 700 both become 700. It does not shrink the window, so a short page
// after a tall one keeps the size, but the lower minimum lets the person make it smaller.
void Wizard::fit() {
    fitting_ = false;
    QLayout* layout = root_->layout();
    // The page may just have been rebuilt, so sizes the layout has cached must be thrown away
    // before it is asked.
    layout->invalidate();
    layout->activate();
    int width = std::max(root_->width(), geo_.min_w);
    // Wrapped text has no fixed height: the same page needs more lines in a narrower window, so
    // the layout is asked for this width.
    int need = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
    need = std::max(need, layout->totalMinimumSize().height());
    root_->setMinimumSize(geo_.min_w, std::max(geo_.min_h, need));
    if (root_->height() < need) root_->resize(width, need);
}

// Takes the page area's new width and hands each label and button its new limit. The fit waits for
// the event loop, because resizing the window from inside a resize event would start another one;
// fitting_ lets the many events of one drag share a single pending fit.
void Wizard::rewrap(int width) {
    if (width != width_ && !fitting_) {
        fitting_ = true;
        QTimer::singleShot(0, root_.get(), [this] { fit(); });
    }
    width_ = width;
    for (auto& [l, indent] : labels_) l->setMaximumWidth(indent + wrap(indent));
    for (QCheckBox* c : wrapping_checks_) c->setMaximumWidth(wrap(indent_) + indent_);
    for (QRadioButton* r : wrapping_radios_) r->setMaximumWidth(wrap(indent_) + indent_);
}

QCheckBox* Wizard::check(const std::string& key, const std::string& text, const std::string& hint, bool bold,
                         std::function<void()> command) {
    auto* c = new Wrapping<QCheckBox>(q(text), body_);
    if (bold) c->setFont(*bold_font_);
    // Set before the connection below, so filling in the stored value does not count as a change.
    c->setChecked(wl::truth(var(key)));
    c->setMaximumWidth(wrap(indent_) + indent_);
    // On a click the button emits toggled before clicked, so vars_ already has the new value when
    // the command, connected to clicked, reads it. gate_licence() relies on that order.
    QObject::connect(c, &QCheckBox::toggled, root_.get(), [this, key](bool on) { vars_[key] = on; });
    if (command) {
        auto* window = root_.get();
        QObject::connect(c, &QCheckBox::clicked, window, [window, command] { window->guarded(command); });
    }
    pack(body_layout_, c, 0, hint.empty() ? geo_.gap : 2);
    wrapping_checks_.push_back(c);
    if (!hint.empty()) {
        QLabel* h = label(hint, false, indent_, std::make_pair(0, geo_.gap + 4));
        h->setProperty("hint_for", QVariant::fromValue<QObject*>(c));
        // Makes the hint act as part of its box: click() takes the same path as a real click, so
        // toggled and clicked both fire. The label owns the filter, and both go with the page.
        struct Clicker : QObject {
            QCheckBox* box;
            explicit Clicker(QObject* parent, QCheckBox* b) : QObject(parent), box(b) {}
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton)
                    box->click();
                return false;
            }
        };
        h->installEventFilter(new Clicker(h, c));
    }
    return c;
}

QLineEdit* Wizard::folder_row(const std::string& key) {
    auto* row = new QWidget(body_);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* entry = new QLineEdit(q(std::get<std::string>(var(key))), row);
    layout->addWidget(entry, 1);
    auto* browse = new QPushButton(q(t("installer.folders.browse")), row);
    layout->addSpacing(6);
    layout->addWidget(browse);
    layout->addSpacing(6);
    pack(body_layout_, row, 0, geo_.section);
    QObject::connect(entry, &QLineEdit::textChanged, root_.get(),
                     [this, key](const QString& s) { set_var(key, s.toStdString()); });
    auto* window = root_.get();
    QObject::connect(browse, &QPushButton::clicked, window, [this, window, key, entry] {
        window->guarded([this, key, entry] {
            std::string current = std::get<std::string>(var(key));
            std::string chosen = deps_.choose_folder(root_.get(), current);
            // The dialog gives an empty string when it is cancelled; the folder in the form then
            // stays.
            if (chosen.empty()) chosen = current;
            // Setting a text that is already there emits no textChanged, so set_var is called
            // directly in that case; it still clears the message below the fields.
            if (entry->text().toStdString() != chosen)
                entry->setText(q(chosen));
            else
                set_var(key, chosen);
        });
    });
    return entry;
}

// ---- navigation ----

void Wizard::show() {
    clear();
    std::string name = page();
    auto list = pages();
    auto progress = std::find(list.begin(), list.end(), "progress");
    int progress_at = static_cast<int>(progress - list.begin());
    // Back is off on the first page and from the progress page on, because a started run cannot be
    // taken back by turning pages. If the list has no progress page, progress_at is its length and
    // sets no limit.
    back_b_->setEnabled(0 < i_ && i_ < progress_at);
    cancel_b_->setEnabled(name != "progress" && name != "finish");
    next_b_->setText(q(t("installer.wizard.next")));
    // Set before the builder runs, so that a builder can replace the command, the button's text
    // and its enabled state.
    next_command_ = [this] { next(); };
    next_b_->setEnabled(true);
    if (name == "finish") {
        cancel_b_->hide();
        back_b_->hide();
    } else if (cancel_b_->isHidden()) {
        pack_buttons();
    }
    if (name == "welcome")
        page_welcome();
    else if (name == "licence")
        page_licence();
    else if (name == "folders")
        page_folders();
    else if (name == "options")
        page_options();
    else if (name == "sharing")
        page_sharing();
    else if (name == "summary")
        page_summary();
    else if (name == "progress")
        page_progress();
    else if (name == "finish")
        page_finish();
    else
        page_generic();
    // Where the builder put no focus, the window itself holds it (never Cancel, which is first in the
    // chain), so Return acts as Next; a Back the person moved to keeps it while it is enabled.
    QWidget* f = root_->focusWidget();
    const bool placed = f && (body_->isAncestorOf(f) || f == next_b_ || (f == back_b_ && back_b_->isEnabled()));
    if (!placed) root_->setFocus(Qt::OtherFocusReason);
    // Last, because the height needed is known only when the page has all its widgets.
    fit();
}

void Wizard::next() {
    if (page() == "folders") {
        auto stripped = [this](const char* key) {
            return QString::fromStdString(std::get<std::string>(var(key))).trimmed().toStdString();
        };
        std::string install = stripped("install_dir");
        std::string data = stripped("data_dir");
        std::optional<std::string> message;
        // The check of the two texts comes first; the backend is asked about the folders only when
        // that finds nothing, with the texts expanded to full paths.
        if (auto err = wl::folder_error(install, data, windows_)) message = err->second;
        if (!message) {
            wl::FolderRules rules{windows_, {}};
            message = deps_.folder_problem(wl::expanded_folder(install, rules), wl::expanded_folder(data, rules));
        }
        if (message) {
            // The page stays and i_ does not move, so what was typed is kept for correction.
            if (error_l_) error_l_->setText(q(capitalised(*message)));
            return;
        }
    }
    ++i_;
    show();
}

void Wizard::show_failure(const std::string& error) {
    const std::string message = t("installer.wizard.handler_failed", {{"error", error}});
    // Only the folders page has a place for messages, and clear() sets error_l_ back to null when
    // it goes; elsewhere a box is shown, and nothing once the window is closed.
    if (error_l_)
        error_l_->setText(q(capitalised(message)));
    else if (root_ && !closed_)
        deps_.info_box(root_.get(), t("installer.wizard.window_title"), message);
}

void Wizard::back() {
    // Relies on show() having enabled Back only where i_ is above 0.
    --i_;
    show();
}

// Return presses the focused push button, such as Browse or Back, and otherwise Next, also from a
// check box or a text field. A focused button that is disabled swallows the key, so Next is not
// pressed by surprise.
void Wizard::enter() {
    QWidget* focus = QApplication::focusWidget();
    // The application has no focused widget while its windows are inactive; the window still
    // remembers its own, and that one counts.
    if (!focus || focus->window() != root_.get()) focus = root_->focusWidget();
    if (auto* b = qobject_cast<QPushButton*>(focus); b && b != next_b_) {
        if (b->isEnabled()) b->click();
        return;
    }
    if (next_b_->isEnabled()) next_b_->click();
}

void Wizard::destroy() {
    if (closed_) return;
    // Set before close(), so that closeEvent accepts instead of asking again, and a second call
    // returns above. The window object itself lives on until the Wizard is destroyed.
    closed_ = true;
    root_->close();
    root_->hide();
    if (on_closed_) on_closed_();
}

// quit_prompt gives three cases: nothing, and the window closes at once; BUSY, and closing is
// refused, with a box for the button but silently for Escape; or a question to ask first.
void Wizard::cancel(bool escape) {
    std::optional<std::string> ask = wl::quit_prompt(page(), action_);
    if (ask && *ask == wl::BUSY) {
        if (!escape) deps_.info_box(root_.get(), t("installer.wizard.window_title"), t("installer.progress.busy"));
        return;
    }
    if (!ask) {
        destroy();
        return;
    }
    // The question runs an event loop of its own, so another cancel can arrive while it is open;
    // it must not open a second one.
    if (asking_) return;
    asking_ = true;
    bool yes = false;
    try {
        yes = deps_.ask_yes_no(root_.get(), t("installer.wizard.window_title"), *ask);
    } catch (...) {
        // Without this reset an exception from the question would leave asking_ set, and later
        // attempts to quit would be ignored.
        asking_ = false;
        throw;
    }
    asking_ = false;
    if (yes) destroy();
}

// ---- pages ----

void Wizard::page_welcome() {
    if (!found_install_ || !installed_at_) return;
    const std::string where = installed_at_->first.string();
    label(t(leftover_ ? "installer.welcome.left_in" : "installer.welcome.installed_in", {{"where", where}}), true);
    label(t("installer.welcome.what_to_do"));
    using Option = std::pair<const char*, const char*>;
    const std::vector<Option> options = leftover_
                                            ? std::vector<Option>{{"uninstall", "installer.welcome.remove_left_option"}}
                                            : std::vector<Option>{{"upgrade", "installer.welcome.upgrade_option"},
                                                                  {"repair", "installer.welcome.repair_option"},
                                                                  {"uninstall", "installer.welcome.remove_option"}};
    std::string choice = std::get<std::string>(var("choice"));
    for (const auto& [value, key] : options) {
        auto* r = new Wrapping<QRadioButton>(q(t(key)), body_);
        r->setMaximumWidth(wrap(indent_) + indent_);
        wrapping_radios_.push_back(r);
        r->setChecked(choice == value);
        std::string v = value;
        QObject::connect(r, &QRadioButton::toggled, root_.get(), [this, v](bool on) {
            // Choosing one radio button also switches another off, and both emit toggled; only the
            // one switched on may write the choice.
            if (on) {
                vars_["choice"] = v;
                pick();
            }
        });
        pack(body_layout_, r, 0, geo_.gap);
    }
    // Brings action_ in line with the preselected option, so Next is right even when the person
    // touches nothing. For a leftover, action_ becomes "uninstall" here and pages() follows.
    pick();
}

void Wizard::pick() { action_ = std::get<std::string>(var("choice")); }

void Wizard::page_licence() {
    // With no welcome page before it, this page opens the wizard and has to say what the wizard is
    // about to do.
    if (i_ == 0) label(wl::heading(action_), true);
    label(t("installer.licence.read_prompt"));
    auto* box = new QPlainTextEdit(body_);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setWordWrapMode(QTextOption::WordWrap);
    box->setMinimumHeight(box->fontMetrics().lineSpacing() * 8 + 2 * box->frameWidth() + 8);
    std::string text = wl::find_licence_text(base_.payload());
    box->setPlainText(q(wl::plain_licence(wl::licence_for(text, action_))));
    box->setReadOnly(true);
    // Read with the keyboard too (arrows, Page Down, select and copy); Tab moves on to the accept switch.
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setTabChangesFocus(true);
    box->setObjectName("licence_text");
    pack(body_layout_, box, 0, 0, 1);
    QCheckBox* accept = check("accept", t("installer.licence.accept"), {}, false, [this] { gate_licence(); });
    // Gap above the switch, nothing below.
    int at = body_layout_->indexOf(accept);
    // The inserted space takes the switch's index, so the switch moves to at + 1 and the space
    // pack() put below it to at + 2, which is the item removed. takeAt hands over ownership, hence
    // the delete.
    body_layout_->insertSpacing(at, geo_.gap);
    if (QLayoutItem* below = body_layout_->itemAt(at + 2); below && below->spacerItem() && !below->widget())
        delete body_layout_->takeAt(at + 2);
    accept->setFocus();
    // show() has just enabled Next, so the switch's state must be applied at once: Next is off on
    // a first visit and stays on when the person comes back after accepting.
    gate_licence();
}

void Wizard::gate_licence() { next_b_->setEnabled(wl::truth(var("accept"))); }

void Wizard::page_folders() {
    label(t("installer.folders.heading"), true);
    label(t("installer.folders.install_prompt"));
    error_l_ = nullptr;
    QLineEdit* first = folder_row("install_dir");
    label(t("installer.folders.data_prompt"));
    folder_row("data_dir");
    auto* err = new QLabel(body_);
    err->setObjectName("Error");
    err->setStyleSheet("color: #b00020;");
    err->setWordWrap(true);
    pack(body_layout_, err, 0, 0);
    // From here on next(), set_var() and show_failure() use this label; clear() resets the pointer
    // when the page goes.
    error_l_ = err;
    first->setFocus();
    // The end of a long path tells more than its beginning, and the cursor's place decides which
    // part is in view.
    first->setCursorPosition(first->text().size());
}

void Wizard::page_options() {
    label(t("installer.options.time_heading"), true);
    label(t("installer.options.time_lead"));
    // Windows and macOS share the key "w32time" and differ in wording only. On Linux the plan
    // decides which switches appear, and both or neither may.
    if (windows_) {
        check("w32time", t("installer.options.windows_time"), t("installer.options.windows_time_hint"));
    } else if (macos_) {
        check("w32time", t("installer.options.mac_time"), t("installer.options.mac_time_hint"));
    } else {
        const wl::ChronyPlan* plan = plan_ ? &*plan_ : nullptr;
        wl::TimeChoices c = wl::linux_time_choices(plan);
        label(c.text);
        if (c.chrony) check("chrony", t("installer.options.install_chrony"));
        if (c.timesyncd) check("timesyncd", t("installer.options.turn_off_timesyncd"));
    }
    label(t("installer.options.tray_heading"), true);
    label(t("installer.options.tray_lead"));
    check("tray", t("installer.options.tray"));
}

void Wizard::page_sharing() {
    label(telemetry::heading(), true);
    label(telemetry::lead(), false, 0, std::make_pair(0, geo_.section - geo_.gap));
    for (std::string_view kind : telemetry::KINDS) {
        // The kind's name is also the key in vars_, where the constructor put its default. A kind
        // without a label or text makes at() throw.
        std::string k(kind);
        check(k, telemetry::labels().at(k), telemetry::texts().at(k), true);
    }
    link_row(std::string(telemetry::INFO_URL), telemetry::link_text());
}

void Wizard::page_summary() {
    label(i_ == 0 ? wl::heading(action_) : t("installer.summary.ready"), true);
    const wl::ChronyPlan* plan = plan_ ? &*plan_ : nullptr;
    int below = static_cast<int>(4 * geo_.scale);
    for (const std::string& line : wl::summary_lines(values(), windows_, plan, macos_))
        label(line, false, 0, std::make_pair(0, below));
    if (action_ == "uninstall") {
        std::string data;
        // Resolved from the same values() that the run will get, so the folder named beside the
        // switch is the one the run works on.
        if (auto f = backend_.resolve(values())) data = f->data_dir.string();
        label(t("installer.summary.data_kept_note"));
        QCheckBox* box = check("remove_data", t("installer.summary.delete_data", {{"folder", data}}));
        // The focus shows where the decision lies, but Return still means Next here: enter() does
        // not toggle a check box.
        box->setFocus();
    }
    next_b_->setText(q(wl::verbs().at(action_)));
}

// Called from the worker. Nothing wakes the window: poll() picks the message up at its next look,
// up to about 100 ms later.
void Wizard::post(Message m) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(m));
}

// Does not wait, so the window's thread never blocks on the worker. The lock is gone before the
// message is handled, which lets the worker post while a question is on screen.
std::optional<Wizard::Message> Wizard::take() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    Message m = std::move(q_.front());
    q_.pop_front();
    return m;
}

void Wizard::page_progress() {
    label(t("installer.progress.heading"), true);
    bar_ = new QProgressBar(body_);
    // The bar counts in thousandths of the run, whatever the number of steps.
    bar_->setRange(0, 1000);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    pack(body_layout_, bar_, 0, 2 * geo_.gap);
    step_l_ = label("");
    next_b_->setEnabled(false);
    // Fixed here, so the worker, the step texts and the finish page all go by the same answers.
    final_ = values();
    // Resolved before the run changes anything and kept for the finish page. A failure leaves it
    // empty, which does not stop the run.
    try {
        if (auto f = backend_.resolve(*final_))
            final_data_ = f->data_dir;
        else
            final_data_.reset();
    } catch (const std::exception&) {
        final_data_.reset();
    }
    // The worker gets its own copy of the answers. This page must be built only once, because
    // assigning to a thread that has not been joined ends the process; Back is off from here on,
    // which keeps it so.
    worker_ = std::thread([this, a = *final_] { work(a); });
    poll();
}

// Runs on the worker thread, so it must not touch a widget; what the window should show goes
// through post(). Each way out posts one "done", which is what ends poll().
void Wizard::work(Answers final) {
    // Whatever escapes the run still ends it as a failure, so the page never waits forever.
    routine::RunResult result{routine::EXIT_FAILED, {}};
    try {
        Answers run_answers = final;
        // Getting the payload happens here rather than on the page, so the window keeps responding
        // meanwhile. An uninstall installs nothing and skips it.
        if (payload_source_ && final.action() != "uninstall") {
            post(Message::of("prep"));
            try {
                run_answers = final.with_payload(payload_source_());
            } catch (const std::exception& e) {
                log_.error(e.what());
                post(Message::of("done", routine::EXIT_FAILED));
                return;
            }
        }
        routine::RunOptions options;
        options.progress = [this](int i, int n, const std::string& title, const std::string& key) {
            Message m = Message::of("step");
            m.i = i;
            m.n = n;
            m.title = title;
            m.key = key;
            post(std::move(m));
        };
        options.ask = [this](const std::string& title, const std::string& error) { return ask_rollback(title, error); };
        result = deps_.run(run_answers, backend_, log_, options);
    } catch (const std::exception& e) {
        log_.error(e.what());
        result = {routine::EXIT_FAILED, {}};
    } catch (...) {
        log_.error("the run stopped unexpectedly");
        result = {routine::EXIT_FAILED, {}};
    }
    Message done = Message::of("done", result.code);
    done.outcome = result.outcome;
    post(std::move(done));
}

// Called on the worker: posts the question and sleeps until poll() or the destructor queues an
// answer. The post must come before the lock, since post() takes the same mutex and would
// otherwise wait for itself. The condition tests the queue, so an answer that arrives before the
// wait is not lost and a wake-up without one does no harm.
bool Wizard::ask_rollback(const std::string& step, const std::string& error) {
    Message m = Message::of("ask");
    m.title = step;
    m.error = error;
    post(std::move(m));
    std::unique_lock lock(mu_);
    answer_cv_.wait(lock, [this] { return !rollback_answer_.empty(); });
    bool answer = rollback_answer_.front();
    rollback_answer_.pop_front();
    return answer;
}

// Handles all waiting messages, then looks again in 100 ms; "done" returns without a new timer,
// which ends the polling. The timer belongs to the window, so it does not fire after the window is
// gone.
void Wizard::poll() {
    while (true) {
        std::optional<Message> m = take();
        if (!m) {
            QTimer::singleShot(100, root_.get(), [this] { poll(); });
            return;
        }
        if (m->kind == "ask") {
            // The worker is asleep in ask_rollback() while this box is open. No timer is pending
            // either, as it is set only when the queue is empty, so poll() cannot start a second
            // time inside the box.
            bool yes = deps_.ask_roll_back(root_.get(), t("installer.wizard.window_title"),
                                           wl::failure_question(action_, m->title, m->error));
            {
                std::lock_guard lock(mu_);
                rollback_answer_.push_back(yes);
            }
            answer_cv_.notify_all();
        } else if (m->kind == "step") {
            // Counts the steps already finished: at step 3 of 8 the bar stands at 1000 * 2 / 8 =
            // 250. The lower limit of 1 avoids a division by zero when there are no steps.
            if (bar_) bar_->setValue(static_cast<int>(1000.0 * (m->i - 1) / std::max(1, m->n)));
            const Answers* a = final_ ? &*final_ : nullptr;
            if (step_l_)
                step_l_->setText(q(t("installer.progress.step",
                                     {{"i", m->i}, {"n", m->n}, {"text", routine::step_text(m->key, a, m->title)}})));
        } else if (m->kind == "prep") {
            if (step_l_) step_l_->setText(q(t("installer.progress.preparing")));
        } else {
            // The code that run_wizard returns later; it has to be stored before show(), because
            // page_finish() reads it and outcome_.
            exit_code_ = m->code;
            outcome_ = m->outcome;
            if (bar_) bar_->setValue(1000);
            auto list = pages();
            i_ = static_cast<int>(std::find(list.begin(), list.end(), "finish") - list.begin());
            show();
            return;
        }
    }
}

void Wizard::page_finish() {
    Answers a = final_ ? *final_ : values();
    if (a.action() != "uninstall") {
        // The data folder fixed when the run started; without one the answers' own port stands.
        std::int64_t port = final_data_ ? wl::configured_port(*final_data_, a.port()) : a.port();
        a = a.with_port(port);
    }
    std::string platform_name = windows_ ? "win32" : macos_ ? "darwin" : "linux";
    wl::FinishFacts facts;
    facts.last_error = log_.last_error();
    facts.browser = outcome_.opened_browser;
    facts.platform = platform_name;
    facts.data_dir = final_data_;
    facts.ready = outcome_.service_ready;
    facts.note = log_.rollback_note();
    facts.kept_uninstaller = outcome_.kept_uninstaller;
    facts.data_removed = outcome_.data_removed;
    wl::FinishPage page = wl::finish_lines(a, exit_code_, log_.path(), facts);
    QLabel* h = label(page.heading, true);
    if (int at = body_layout_->indexOf(h); at >= 0) {
        QLayoutItem* below = body_layout_->itemAt(at + 1);
        // Widens the space label() has just put below the heading. The layout does not notice
        // changeSize by itself; fit(), at the end of show(), invalidates it.
        if (below && below->spacerItem()) below->spacerItem()->changeSize(0, geo_.section);
    }
    for (const auto& line : page.lines) {
        if (const auto* link = std::get_if<wl::Link>(&line))
            link_row(link->url);
        else
            label(std::get<std::string>(line));
    }
    next_b_->setText(q(t("installer.wizard.close")));
    // Closing ends in on_closed_, which makes run_wizard leave its loop.
    next_command_ = [this] { destroy(); };
    next_b_->setFocus();
}

void Wizard::link_row(const std::string& url, std::optional<std::string> text) {
    auto* row = new QWidget(body_);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* link = new QLabel(q(text && !text->empty() ? *text : url), row);
    link->setObjectName("link");
    link->setTextFormat(Qt::PlainText);
    QFont f = QApplication::font();
    f.setUnderline(true);
    link->setFont(f);
    link->setCursor(Qt::PointingHandCursor);
    // Makes the link reachable with Tab. Space then opens it, while Return is taken by the
    // window's filter and still means Next.
    link->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(link);
    pack(body_layout_, row, 0, geo_.section);
    // Without a text of its own the link shows the address and gets a Copy button at once; with
    // one, open_url() adds the address only if no browser could be opened.
    bool shown = !text.has_value();
    if (shown) copy_button(row, url);
    layout->addStretch(1);
    struct Opener : QObject {
        std::function<void()> open;
        Opener(QObject* parent, std::function<void()> f) : QObject(parent), open(std::move(f)) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if ((e->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) ||
                (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Space)) {
                open();
                // The event ends here, so the label does not handle the click or the space as
                // well.
                return true;
            }
            return false;
        }
    };
    auto* window = root_.get();
    link->installEventFilter(new Opener(link, [this, window, url, row, shown] {
        window->guarded([this, url, row, shown] { open_url(url, row, shown); });
    }));
}

void Wizard::copy_button(QWidget* row, const std::string& url) {
    // The cast is not checked: a row passed in must have a QHBoxLayout, as those made by
    // link_row() and open_url() do.
    auto* layout = static_cast<QHBoxLayout*>(row->layout());
    auto* note = new QLabel(row);
    note->setObjectName("copy_note");
    auto* button = new QPushButton(q(t("installer.wizard.copy")), row);
    button->setObjectName("copy");
    layout->addSpacing(geo_.gap);
    layout->addWidget(button);
    layout->addSpacing(geo_.gap);
    layout->addWidget(note);
    auto* window = root_.get();
    QObject::connect(button, &QPushButton::clicked, window,
                     [this, window, url, note] { window->guarded([this, url, note] { copy(url, note); }); });
}

void Wizard::copy(const std::string& url, QLabel* note) {
    if (QClipboard* clip = QGuiApplication::clipboard()) {
        clip->clear();
        clip->setText(q(url));
    }
    // Lets pending events run before the note says that the text was copied.
    QCoreApplication::processEvents();
    note->setText(q(t("installer.wizard.copied")));
}

void Wizard::open_url(const std::string& url, QWidget* row, bool shown) {
    bool ok = false;
    try {
        ok = deps_.open_url(url);
    } catch (const std::exception& e) {
        log_.warn("could not open " + url + ": " + e.what());
        ok = false;
    }
    // The mark on the row makes the advice appear once per link, however often it is clicked; each
    // click still tries the browser again.
    if (ok || row->property("failed").toBool()) return;
    row->setProperty("failed", true);
    log_.warn("could not open a browser for " + url);
    int at = body_layout_->indexOf(row);
    if (at < 0) return;
    // Right below the row (and the space under it).
    int place = at + 1;
    // The row is normally followed by the space pack() added. Stepping over it keeps that space
    // between the link and the message.
    if (QLayoutItem* below = body_layout_->itemAt(place); below && below->spacerItem() && !below->widget()) ++place;
    auto* l =
        new QLabel(q(t(shown ? "installer.finish.no_browser_copy" : "installer.finish.no_browser_address")), body_);
    l->setWordWrap(true);
    l->setObjectName("no_browser");
    body_layout_->insertWidget(place++, l);
    body_layout_->insertSpacing(place++, 4);
    if (!shown) {
        auto* field_row = new QWidget(body_);
        auto* layout = new QHBoxLayout(field_row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* field = new QLineEdit(q(url), field_row);
        field->setReadOnly(true);
        field->setObjectName("address");
        layout->addWidget(field, 1);
        copy_button(field_row, url);
        body_layout_->insertWidget(place++, field_row);
        body_layout_->insertSpacing(place++, geo_.gap);
    }
    // The page has grown outside show(), so the window has to be fitted again or the new rows
    // could be squeezed.
    fit();
}

void Wizard::page_generic() { label(wl::heading(action_), true); }

// ---- entry ----

void set_icon(QWidget* root, routine::Log& log) {
    auto [png, ico] = wl::icon_files();
    (void)ico;
    // An icon is optional: without a file nothing is logged, with one that does not load a warning
    // is, and the window opens either way.
    if (!png) return;
    QPixmap pixmap;
    if (!pixmap.load(QString::fromStdString(png->string()))) {
        log.warn("could not set the window icon: cannot load " + png->string());
        return;
    }
    QIcon icon(pixmap);
    root->setWindowIcon(icon);
    QApplication::setWindowIcon(icon);
}

int run_wizard(const Answers& base, routine::Backend& backend, routine::Log& log,
               const wizard::PayloadSource& payload_source) {
    // Must come first: the Wizard's widgets and fonts need an application, and Qt ends the process
    // when a widget is made without one.
    if (!application()) {
        std::cerr << "orvane-installer: "
                  << t("installer.cli.no_wizard_window", {{"error", "no display could be reached"}}) << std::endl;
        return routine::EXIT_BAD_ANSWERS;
    }
    Wizard w(base, backend, log, payload_source);
    set_icon(w.root(), log);
    // Queued for the event loop, so the line is logged when the window can react, not while it is
    // being built.
    QTimer::singleShot(0, w.root(), [&log] { log.info("Setup window ready."); });
    QEventLoop loop;
    w.on_closed([&loop] { loop.quit(); });
    // An ending signal leaves the window's loop; the interruption then ends the run, after the wizard's
    // worker (which stops and rolls back at its own next step) has been joined.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &loop, [&loop] {
        if (interruption::pending()) loop.quit();
    });
    watch.start(100);
    // A quit() sent before exec() has no effect, so a window already closed or a signal already
    // pending must be tested here, or the loop would start with nothing to end it soon.
    if (!w.closed() && !interruption::pending()) loop.exec();
    watch.stop();
    interruption::check();
    // The constructor set this to EXIT_FAILED, so a window closed before a run has finished counts
    // as a failure.
    return w.exit_code();
}

}  // namespace orvane::install::gui
