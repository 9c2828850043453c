#pragma once
// The setup wizard's main window: one page at a time above a row of Cancel, Back and Next, the form of
// every choice, and the answers built from it. Everything here runs on the thread that shows the window.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/executor.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/wizard.hpp"
#include "orvane/install/wizard_logic/pages.hpp"
#include "orvane/install/wizard_logic/starting_values.hpp"

class QWidget;
class QLabel;
class QPushButton;
class QCheckBox;
class QRadioButton;
class QLineEdit;
class QVBoxLayout;
class QHBoxLayout;
class QFont;
class QProgressBar;

namespace orvane::install::gui {

// What the window reads of the screen: pixels per point (96 per inch gives 4/3) and the screen's size.
struct ScreenFacts {
    double pixels_per_point = 96.0 / 72.0;
    int width = 1920;
    int height = 1080;
};

// The window's sizes for a screen, every pixel size scaled and cut to whole pixels.
struct WindowGeometry {
    double scale = 1.0;
    int width = 760;
    int height = 640;
    int min_w = 480;
    int min_h = 360;
    int pad = 20;
    int gap = 14;
    int section = 24;
    friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

WindowGeometry window_geometry(const ScreenFacts& screen);

// A heading's font size from the default font's: a quarter larger, cut to whole units; 0 gives 12. A
// negative size (pixels) stays negative.
int heading_size(int default_size);

// The wrap length of text indented by `indent` on a page area `width` pixels wide with `pad` padding.
int wrap_length(int width, int pad, int indent);

// What the window asks of the world; every empty member means the real facility.
struct WizardDeps {
    std::function<wizard_logic::ChronyPlan()> chrony_plan;
    std::function<ScreenFacts()> screen;
    std::function<void(QWidget* parent, const std::string& title, const std::string& text)> info_box;
    // A yes/no question with No as the default; true for yes.
    std::function<bool(QWidget* parent, const std::string& title, const std::string& text)> ask_yes_no;
    // The folder chosen, or empty when the person cancelled.
    std::function<std::string(QWidget* parent, const std::string& initial)> choose_folder;
    std::function<std::optional<std::string>(const std::filesystem::path&, const std::filesystem::path&)>
        folder_problem;
    // Opens a web address for the person who started the installer; false when no browser was started.
    std::function<bool(const std::string& url)> open_url;
    // The roll-back question, Yes the default; true for yes.
    std::function<bool(QWidget* parent, const std::string& title, const std::string& text)> ask_roll_back;
    // The plan executor.
    std::function<routine::RunResult(const Answers&, routine::Backend&, routine::Log&, const routine::RunOptions&)> run;
};

class WizardWindow;

class Wizard {
public:
    Wizard(Answers base, routine::Backend& backend, routine::Log& log, wizard::PayloadSource payload_source = {},
           WizardDeps deps = {});
    ~Wizard();
    Wizard(const Wizard&) = delete;
    Wizard& operator=(const Wizard&) = delete;

    std::vector<std::string> pages() const;
    std::string page() const;
    Answers values() const;

    // Layout helpers of the page area.
    void clear();
    int wrap(int indent = 0) const;
    QLabel* label(const std::string& text, bool heading = false, int indent = 0,
                  std::optional<std::pair<int, int>> gap = std::nullopt);
    void pack_buttons();
    void fit();
    void rewrap(int width);
    QCheckBox* check(const std::string& key, const std::string& text, const std::string& hint = {}, bool bold = false,
                     std::function<void()> command = {});
    QLineEdit* folder_row(const std::string& key);

    // Navigation.
    void show();
    void enter();
    void cancel(bool escape = false);
    void next();
    void back();
    // Shows an error a page's handler met: on the page's error line, else in a message box.
    void show_failure(const std::string& error);

    // Pages.
    void page_welcome();
    void pick();
    void page_licence();
    void gate_licence();
    void page_folders();
    void page_options();
    void page_sharing();
    void page_summary();
    void page_progress();
    void poll();
    bool ask_rollback(const std::string& step, const std::string& error);
    void page_finish();
    void link_row(const std::string& url, std::optional<std::string> text = std::nullopt);
    void copy_button(QWidget* row, const std::string& url);
    void copy(const std::string& url, QLabel* note);
    void open_url(const std::string& url, QWidget* row, bool shown);
    void page_generic();

    // Form access (one value per form key).
    const wizard_logic::FormValue& var(const std::string& key) const;
    void set_var(const std::string& key, wizard_logic::FormValue value);

    QWidget* root() const;
    QWidget* body() const { return body_; }
    QPushButton* cancel_button() const { return cancel_b_; }
    QPushButton* back_button() const { return back_b_; }
    QPushButton* next_button() const { return next_b_; }
    QLabel* error_label() const { return error_l_; }
    const QFont& heading_font() const;
    const QFont& bold_font() const;

    int exit_code() const { return exit_code_; }
    const std::optional<Answers>& final_answers() const { return final_; }
    const std::optional<std::filesystem::path>& final_data() const { return final_data_; }
    QProgressBar* bar() const { return bar_; }
    QLabel* step_label() const { return step_l_; }
    // Waits for the run's worker to end (tests; the window never waits on it).
    void join_worker();
    bool closed() const { return closed_; }
    const std::string& action() const { return action_; }
    bool found_install() const { return found_install_; }
    const std::optional<wizard_logic::ChronyPlan>& plan() const { return plan_; }
    const WindowGeometry& geometry() const { return geo_; }
    int indent() const { return indent_; }
    int width() const { return width_; }
    int index() const { return i_; }
    bool fitting() const { return fitting_; }
    bool asking() const { return asking_; }
    const std::vector<std::pair<QLabel*, int>>& labels() const { return labels_; }
    // Called with nothing once the window has been closed.
    void on_closed(std::function<void()> f) { on_closed_ = std::move(f); }

private:
    friend class WizardWindow;
    void destroy();
    bool linux_host() const { return !windows_ && !macos_; }

    Answers base_;
    routine::Backend& backend_;
    routine::Log& log_;
    WizardDeps deps_;
    int exit_code_;
    routine::RunOutcome outcome_;  // set on this thread from the run's "done" message
    bool windows_ = false;
    bool macos_ = false;
    wizard::PayloadSource payload_source_;
    std::optional<wizard_logic::ChronyPlan> plan_;
    std::string action_;
    bool found_install_ = false;
    bool found_elsewhere_ = false;  // the install found is not in the folder the answers resolve to
    bool leftover_ = false;         // what was found is what a stopped uninstall left: only removal is offered
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> installed_at_;
    wizard_logic::Form vars_;
    WindowGeometry geo_;
    bool fitting_ = false;
    std::unique_ptr<QFont> heading_font_;
    std::unique_ptr<QFont> bold_font_;
    int width_ = 0;
    int indent_ = 0;
    std::unique_ptr<WizardWindow> root_;
    QWidget* body_ = nullptr;
    QVBoxLayout* body_layout_ = nullptr;
    QHBoxLayout* row_layout_ = nullptr;
    QPushButton* cancel_b_ = nullptr;
    QPushButton* back_b_ = nullptr;
    QPushButton* next_b_ = nullptr;
    QLabel* error_l_ = nullptr;
    std::function<void()> next_command_;
    std::vector<std::pair<QLabel*, int>> labels_;
    std::vector<QCheckBox*> wrapping_checks_;
    std::vector<QRadioButton*> wrapping_radios_;
    bool asking_ = false;
    int i_ = 0;
    bool closed_ = false;
    std::function<void()> on_closed_;

    // The run: what the worker posts to the window, and the roll-back answer it waits for.
    struct Message {
        std::string kind;  // "prep", "step", "ask", "done"
        int i = 0, n = 0;
        std::string title, key, error;  // "step": its title and key
        int code = 0;
        routine::RunOutcome outcome;  // "done": what the run's steps found out
        static Message of(std::string kind, int code = 0) {
            Message m;
            m.kind = std::move(kind);
            m.code = code;
            return m;
        }
    };
    void post(Message m);
    std::optional<Message> take();
    void work(Answers final);
    std::mutex mu_;
    std::deque<Message> q_;
    std::deque<bool> rollback_answer_;
    std::condition_variable answer_cv_;
    std::optional<Answers> final_;
    std::optional<std::filesystem::path> final_data_;
    QProgressBar* bar_ = nullptr;
    QLabel* step_l_ = nullptr;
    std::thread worker_;
};

// The window icon from the product's PNG file, when there is one; a file that cannot be loaded is
// logged as a warning.
void set_icon(QWidget* root, routine::Log& log);

// Runs the wizard and gives its exit code: the run's code, 1 when the window closes before a run ends,
// 2 (after one line on standard error) when no window can be opened.
int run_wizard(const Answers& base, routine::Backend& backend, routine::Log& log,
               const wizard::PayloadSource& payload_source = {});

}  // namespace orvane::install::gui
