// The operators group, the data folder with its configuration file and access rights, and the tray start.
#include <gtest/gtest.h>

#include <chrono>

#include "install/routine/windows/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/windows/tray_start.hpp"

namespace orvane::install::routine::windows_os::testing {
namespace {

const std::string CONFIG = DATA + "\\config.toml";

// Puts a CR before each LF, so "a\nb" becomes "a\r\nb". The input must have bare LF ends, because
// an existing CR LF would come out with two CRs.
std::string crlf(const std::string& lf) {
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The group is made even with nobody to add, because the rights on the data folder name it and
// icacls fails on a name it cannot resolve.
TEST(OperatorsGroup, NoUserWarnsAndStillMakesTheGroup) {
    StepScene s;
    _group(s.b(), s.options(Answers{}));
    EXPECT_TRUE(
        s.logged("warn: no user to add to 'Orvane Operators' (run as SYSTEM with no user known); its "
                 "existing members are kept"));
    EXPECT_TRUE(s.exec.ran({"net", "localgroup", "Orvane Operators", "/add", "/comment:Control the Orvane service"}));
}

TEST(OperatorsGroup, UserIsAddedWithoutWarning) {
    StepScene s;
    _group(s.b(), s.options(install_answers()));
    EXPECT_TRUE(s.exec.ran({"net", "localgroup", "Orvane Operators", "alice", "/add"}));
    EXPECT_FALSE(s.logged_part("no user to add"));
}

// The file must equal the product text with its line ends converted and without a web_bundle_dir
// line, the line that is removed from existing files.
TEST(DataFolder, NewConfigurationIsWrittenWithCrLf) {
    StepScene s;
    const auto o = s.options(install_answers());
    _data(s.b(), o);
    EXPECT_TRUE(s.box.is_dir(DATA + "\\logs"));
    const std::string text = s.box.read(CONFIG);
    EXPECT_EQ(text, crlf(product_config_text(o)));
    EXPECT_EQ(text.find("web_bundle_dir"), std::string::npos);
    EXPECT_TRUE(s.exec.ran_prefix({"icacls", DATA, "/inheritance:r"}));
}

TEST(DataFolder, ConfigurationWithoutTheBundleLineIsNotTouched) {
    StepScene s;
    const std::string mine = "[server]\nport = 4000\n";  // LF ends: rewriting would turn them into CR LF
    s.box.write(CONFIG, mine);
    // The time is set back five hours so that a rewrite with identical bytes would still show as a
    // newer time.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(5);
    fs::last_write_time(s.local(CONFIG), when);
    _data(s.b(), s.options(install_answers()));
    EXPECT_EQ(s.box.read(CONFIG), mine);
    EXPECT_EQ(fs::last_write_time(s.local(CONFIG)), when);
    // Leaving the configuration alone does not skip the rest of the step: the access rights are
    // applied again on a repeated install.
    EXPECT_TRUE(s.exec.ran_prefix({"icacls", DATA, "/inheritance:r"}));
}

TEST(DataFolder, ConfigurationWithTheBundleLineLosesItAndKeepsCrLf) {
    StepScene s;
    // The bundle line is indented and has blanks after its value, and it must still be recognised.
    // It goes together with its line end, so no empty line remains, and the lines around it keep
    // their CR LF.
    s.box.write(CONFIG, "[server]\r\nport = 4000\r\n[paths]\r\n  web_bundle_dir = '" + DATA +
                            "\\web_dist'  \r\nplugins_dir = 'x'\r\n");
    _data(s.b(), s.options(install_answers()));
    EXPECT_EQ(s.box.read(CONFIG), "[server]\r\nport = 4000\r\n[paths]\r\nplugins_dir = 'x'\r\n");
}

TEST(DataFolder, ConfigurationThatIsNotUtf8FailsTheStep) {
    StepScene s;
    // The byte 0xFF never occurs in UTF-8. The step has to fail before it writes, which leaves the
    // user's file byte for byte as it was.
    s.box.write(CONFIG, "port = \xff\n");
    EXPECT_ANY_THROW(_data(s.b(), s.options(install_answers())));
    EXPECT_EQ(s.box.read(CONFIG), "port = \xff\n");
}

TEST(DataFolder, FailingAclCommandFailsTheStep) {
    StepScene s;
    s.exec.on_prefix({"icacls"}).returns(5, "Access is denied.");
    EXPECT_THROW(_data(s.b(), s.options(install_answers())), InstallError);
}

// ---- tray start ----

const std::string TRAY = PROGRAM + "\\app\\orvane.exe";

// A scene whose port wait is replaced by a recorder, so tests neither wait nor need a service. The
// callback keeps a pointer to this object, so a copied or moved scene would still report to the
// first one.
struct TrayScene : StepScene {
    std::vector<std::pair<int, double>> waits;
    // What the replaced wait returns: true for a service that answers, false for one that stays
    // silent. It is read at the moment of the call, so a test may change it before start.
    bool answers = true;
    // The base is built before waits and answers exist. That works because options_with_wait just
    // stores the pointer, and the callback uses it later, when start runs.
    explicit TrayScene(bool with_tray = true) : StepScene(options_with_wait(this)) {
        if (with_tray) box.write(TRAY, "MZ tray");
    }
    static WindowsBackendOptions options_with_wait(TrayScene* self) {
        WindowsBackendOptions o;
        o.wait_for_port = [self](int port, double timeout) {
            self->waits.emplace_back(port, timeout);
            return self->answers;
        };
        return o;
    }
    void tray_output(const std::string& out) {
        exec.on_prefix({"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"})
            .respond([out](const orvane::testing::Call& call, FakeExec&) -> platform::CommandResult {
                return {0, as_read(call, out), ""};
            });
    }
    // The tray script as given, after the line that makes its output UTF-8 (which its report of the
    // accounts needs).
    std::string script() const {
        // Takes the first PowerShell call of the tray's shape, six words with -Command as the
        // fifth. A wrong encoding or a missing UTF-8 line returns a message in place of the
        // script, so the failed comparison shows the cause. Without such a call the result is
        // empty.
        for (const auto& c : exec.calls()) {
            if (c.argv.size() != 6 || c.argv[0] != "powershell" || c.argv[4] != "-Command") continue;
            const std::string_view head = UTF8_CONSOLE;
            if (c.encoding != platform::OutputEncoding::utf8 || c.argv[5].rfind(head, 0) != 0)
                return "not read as UTF-8: " + c.argv[5];
            return c.argv[5].substr(head.size());
        }
        return {};
    }
    RunOutcome outcome;
    void start(const Answers& a) { _start_tray(b(), a, options(a), outcome); }
};

// With no tray program there is nothing to start, so the step neither waits nor runs a command.
// Both outcome fields stay unset, which differs from false: the question was never asked.
TEST(TrayStart, PayloadWithoutTrayProgramOnlyInforms) {
    TrayScene s(false);
    s.start(install_answers());
    EXPECT_TRUE(s.logged("This payload has no windowless tray program; the tray starts at the next sign-in."));
    EXPECT_TRUE(s.waits.empty());
    EXPECT_TRUE(s.exec.calls().empty());
    EXPECT_FALSE(s.outcome.service_ready.has_value());
    EXPECT_FALSE(s.outcome.opened_browser.has_value());
}

TEST(TrayStart, FreshInstallWaitsAndOpensTheBrowser) {
    TrayScene s;
    // The reader has to skip the noise line and trim blanks and the CR, or the name in the log
    // line would carry them.
    s.tray_output("noise\r\n  STARTED PC\\alice  \r\n");
    const auto a = install_answers().with_port(4123);
    s.start(a);
    ASSERT_EQ(s.waits.size(), 1u);
    // The wait uses the port from the answers, with a timeout of 90.
    EXPECT_EQ(s.waits[0], (std::pair<int, double>{4123, 90.0}));
    EXPECT_EQ(s.outcome.service_ready, true);
    EXPECT_EQ(s.outcome.opened_browser, true);
    EXPECT_EQ(s.script(), tray_start_script(TRAY, PROGRAM + "\\app", "tray --open-ui", "alice", false));
    EXPECT_TRUE(s.logged("Started the tray icon for PC\\alice."));
}

// With no answer from the service, --open-ui is left out, since a browser would find nothing to
// show. The tray is started all the same, and both outcome fields are false, not unset.
TEST(TrayStart, SilentServiceDropsOpenUi) {
    TrayScene s;
    s.answers = false;
    s.tray_output("STARTED PC\\alice\n");
    s.start(install_answers());
    EXPECT_EQ(s.outcome.service_ready, false);
    EXPECT_EQ(s.outcome.opened_browser, false);
    EXPECT_EQ(s.script(), tray_start_script(TRAY, PROGRAM + "\\app", "tray", "alice", false));
}

TEST(TrayStart, UpgradeAsksEveryUserWithoutWaiting) {
    TrayScene s;
    s.tray_output("STARTED PC\\bob\n");
    s.start(install_answers("upgrade"));
    EXPECT_TRUE(s.waits.empty());
    EXPECT_FALSE(s.outcome.service_ready.has_value());
    EXPECT_FALSE(s.outcome.opened_browser.has_value());
    // The last argument is true for an upgrade and false for a fresh install. In this run bob's
    // tray is the one reported, although alice is the user passed in.
    EXPECT_EQ(s.script(), tray_start_script(TRAY, PROGRAM + "\\app", "tray", "alice", true));
}

struct TrayLinesCase {
    const char* name;
    std::string output;
    std::vector<std::string> logged;
    bool opened;
};

class TrayLines : public ::testing::TestWithParam<TrayLinesCase> {};

TEST_P(TrayLines, EachResultLineIsReported) {
    const auto& c = GetParam();
    TrayScene s;
    s.tray_output(c.output);
    s.start(install_answers());
    std::vector<std::string> got;
    // The step also logs other lines, so just those about the tray or about who is signed in are
    // compared.
    for (const auto& l : s.lines)
        if (l.find("tray") != std::string::npos || l.find("signed in") != std::string::npos) got.push_back(l);
    EXPECT_EQ(got, c.logged);
    // A service that answers is not enough to count the browser as opened; a STARTED line with a
    // name is needed too.
    EXPECT_EQ(s.outcome.opened_browser, c.opened);
}

// NOUSER counts only when it is the whole line, and STARTED needs a blank and a name after it.
// Otherwise the last line of the output is quoted in a warning, so "STARTED" followed by "last
// words" reports "last words". Output of nothing but blanks gives the text "no output". The case
// names contain no blanks because GoogleTest accepts only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrayLines,
    ::testing::Values(
        TrayLinesCase{"AccountNamedOutsideTheOemCodePage",
                      "STARTED PC\\\u0418\u0432\u0430\u043d\n",
                      {"Started the tray icon for PC\\\u0418\u0432\u0430\u043d."},
                      true},
        TrayLinesCase{"NoUserAlone", "NOUSER\n", {"Nobody is signed in; the tray starts at the next sign-in."}, false},
        TrayLinesCase{"FailedLineIsQuotedWhole",
                      "some text\nFAILED PC\\alice: Access is denied.\n",
                      {"warn: could not start the tray icon now (FAILED PC\\alice: Access is denied.); it starts at "
                       "the next sign-in"},
                      false},
        TrayLinesCase{"NoUserWithMoreTextWarns",
                      "NOUSER but more\n",
                      {"warn: could not start the tray icon now (NOUSER but more); it starts at the next sign-in"},
                      false},
        TrayLinesCase{"StartedWithoutBlankDoesNotCount",
                      "STARTED\nlast words\n",
                      {"warn: could not start the tray icon now (last words); it starts at the next sign-in"},
                      false},
        TrayLinesCase{"EmptyOutputNamesTheCatalogueText",
                      "  \n",
                      {"warn: could not start the tray icon now (no output); it starts at the next sign-in"},
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::install::routine::windows_os::testing
