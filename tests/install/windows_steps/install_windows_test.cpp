/*
 * Runs the install-windows command line end to end through main, with commands sent to a fake
 * executor, the drive mapped into a temporary folder, and output, errors and help captured. A test
 * builds a DevRun, adjusts its deps and canned replies, calls it with an argument list, then
 * checks the exit code, the captured text and the commands that ran. The adjustments must come
 * before the call, because main works with the deps as they stand at that moment. In these tests 2
 * goes with bad arguments, the wrong platform or missing rights, and 1 with an error met by the
 * install or uninstall itself.
 */
#include "orvane/install/windows_steps/install_windows.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orvane/errors.hpp"
#include "support/fake_exec.hpp"
#include "support/temp_dir.hpp"

using namespace orvane::install::windows_steps;
using orvane::testing::FakeExec;
using orvane::testing::TempDir;

namespace {

// The defaults describe a machine that is not Windows and a user without administrator rights, so
// --dry-run works as is, while a real run needs both windows and is_admin set by the test. Several
// callbacks capture this, so a DevRun must stay where it was built; in a copy they would still
// write to the first object.
struct DevRun {
    FakeExec fake;
    TempDir tmp;
    std::vector<std::string> out;
    std::ostringstream err, help;
    std::map<std::string, std::string> env = {{"USERNAME", "ann"}, {"ProgramFiles", "C:\\Program Files"}};
    // Declared last, so it is destroyed before the streams, map and fake that its callbacks refer
    // to.
    MainDeps deps;

    DevRun() {
        // Looks in env at call time, so a test can still erase or change a variable after
        // construction. An unset name gives nullopt, not an empty string.
        deps.getenv = [this](const std::string& n) -> std::optional<std::string> {
            auto it = env.find(n);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        deps.install_root = tmp.path();
        deps.windows = false;
        deps.is_admin = [] { return false; };
        deps.execute = fake.execute();
        deps.out = [this](const std::string& l) { out.push_back(l); };
        deps.err = &err;
        deps.help_out = &help;
        deps.microphone_access = [] { return std::optional<std::string>(); };
        // Does nothing, yet the runtime header is still expected in HEADERS, so that header is
        // printed outside this callback.
        deps.vcredist = [](const Options&, Runner&) {};
        // Maps a Windows path into the temporary folder by dropping the first three characters and
        // turning the backslashes: "C:\Program Files\Orvane" becomes drive/Program Files/Orvane.
        // The drive letter is lost, so C: and D: share one tree, and a path shorter than three
        // characters makes substr throw.
        deps.dev.local = [this](const std::string& w) {
            std::string rel = w.substr(3);
            for (auto& c : rel)
                if (c == '\\') c = '/';
            return tmp.path() / "drive" / rel;
        };
        // Returns at once, so waits in the steps cost the tests no time.
        deps.dev.sleep = [](std::chrono::milliseconds) {};
        deps.dev.environment = [] { return orvane::platform::Env{}; };
    }
    // Captured output piles up over calls on one object, so tests that expect empty output start
    // from a fresh DevRun.
    int operator()(std::vector<std::string> argv) { return main(argv, deps); }
    // Returns the step headers in printed order. rfind with position 0 can match at the start of
    // the line only, which makes it a starts-with test.
    std::vector<std::string> headers() const {
        std::vector<std::string> h;
        for (const auto& l : out)
            if (l.rfind("== ", 0) == 0) h.push_back(l);
        return h;
    }
    // Echoed commands carry the mark "  > ". The match is on the beginning of the command, so "sc
    // start" finds a start of any service.
    bool echoed(const std::string& prefix) const {
        for (const auto& l : out)
            if (l.rfind("  > " + prefix, 0) == 0) return true;
        return false;
    }
};

// The step order of a full install. Other tests rely on positions here: the failing-step test uses
// the first two entries, and the run without Windows Time drops the last but one.
const std::vector<std::string> HEADERS = {"== Visual C++ runtime ==",
                                          "== Runtime and development environment ==",
                                          "== Operators group ==",
                                          "== Data folder ==",
                                          "== Setting up the service ==",
                                          "== Audio endpoint task ==",
                                          "== Firewall rule ==",
                                          "== Defender exclusion ==",
                                          "== Tray icon ==",
                                          "== Start menu and icons ==",
                                          "== Windows Time ==",
                                          "== Starting the service =="};

}  // namespace

TEST(InstallWindowsMain, RefusesOffWindowsAndWithoutAdministratorRights) {
    {
        // The refusal goes to err alone: no header is printed and no command runs before the
        // platform check.
        DevRun run;
        EXPECT_EQ(run({"install"}), 2);
        EXPECT_NE(run.err.str().find("runs on Windows only"), std::string::npos) << run.err.str();
        EXPECT_TRUE(run.fake.calls().empty());
        EXPECT_TRUE(run.out.empty());
    }
    {
        // With windows set and is_admin still false, the run gets past the platform check and
        // stops at the rights check, for uninstall as well.
        DevRun run;
        run.deps.windows = true;
        EXPECT_EQ(run({"uninstall"}), 2);
        EXPECT_NE(run.err.str().find("administrator"), std::string::npos) << run.err.str();
        EXPECT_TRUE(run.fake.calls().empty());
    }
}

TEST(InstallWindowsMain, ADryRunIsNeverRefusedAndShowsEveryStep) {
    DevRun run;
    EXPECT_EQ(run({"install", "--dry-run"}), 0) << run.err.str();
    EXPECT_TRUE(run.fake.calls().empty());
    EXPECT_EQ(run.headers(), HEADERS) << ::testing::PrintToString(run.out);
    // The summary is last but one because USERNAME is "ann", which adds a closing line about the
    // group.
    EXPECT_EQ(run.out.at(run.out.size() - 2),
              "Done. Open http://127.0.0.1:3600/ in a browser; the logs are in C:\\ProgramData\\Orvane\\logs.");
    EXPECT_NE(run.out.back().find("ann is in the group Orvane Operators"), std::string::npos) << run.out.back();
}

TEST(InstallWindowsMain, WithoutWindowsTimeElevenStepsAndOptionsReachTheSteps) {
    DevRun run;
    // Without USERNAME and without --user there is no account to name, so the summary becomes the
    // last line of the output.
    run.env.erase("USERNAME");
    EXPECT_EQ(run({"--dry-run", "install", "--no-w32time", "--lan", "--port", "8123", "--no-start", "--program-dir",
                   "D:\\Orv"}),
              0)
        << run.err.str();
    std::vector<std::string> want = HEADERS;
    // Removes "== Windows Time ==". The header for starting the service stays even with
    // --no-start; what that option takes away is the sc start command checked below.
    want.erase(want.end() - 2);
    EXPECT_EQ(run.headers(), want);
    EXPECT_TRUE(
        run.echoed("netsh advfirewall firewall add rule name=Orvane dir=in action=allow protocol=TCP "
                   "localport=8123"));
    EXPECT_FALSE(run.echoed("sc start"));
    EXPECT_TRUE(run.echoed("D:\\Orv\\service\\OrvaneService.exe install"));
    EXPECT_EQ(run.out.back(),
              "Done. Open http://<this-pc>:8123/ in a browser; the logs are in C:\\ProgramData\\Orvane\\logs.");
}

TEST(InstallWindowsMain, AFailingStepEndsWithOneAndNoLaterHeaders) {
    DevRun run;
    run.deps.windows = true;
    run.deps.is_admin = [] { return true; };
    // This command belongs to the second step, so two headers appear and the third does not. The
    // prefix match leaves the other schtasks calls without this reply.
    run.fake.on_prefix({"schtasks", "/end"}).returns(5, "", "ERROR: Access is denied.");
    EXPECT_EQ(run({"install", "--no-w32time"}), 1);
    EXPECT_EQ(run.headers(), (std::vector<std::string>{HEADERS[0], HEADERS[1]}));
    EXPECT_NE(run.err.str().find("install-windows failed: "), std::string::npos) << run.err.str();
    EXPECT_NE(run.err.str().find("Access is denied"), std::string::npos) << run.err.str();
}

TEST(InstallWindowsMain, NoErrorOfAnyKindLeavesMain) {
    DevRun run;
    // A plain runtime_error, not an InstallError: main must turn it into a message and exit code 1
    // too. The dry run reaches it because the callback is called there as well.
    run.deps.vcredist = [](const Options&, Runner&) { throw std::runtime_error("network down"); };
    EXPECT_EQ(run({"install", "--dry-run"}), 1);
    EXPECT_NE(run.err.str().find("install-windows failed: network down"), std::string::npos) << run.err.str();
}

// A bad command line gives 2, with the usage text first on err, then the error, and nothing on
// out. Asking for help gives 0 and writes to the separate help stream.
TEST(InstallWindowsMain, CommandLineErrorsAndHelp) {
    struct Case {
        const char* label;
        std::vector<std::string> argv;
        std::string error;
    };
    // Each error is a fragment of the message, so the wording around it may change. The first row
    // has a valid option but no action, which shows that the action is required even for a dry
    // run.
    const Case cases[] = {
        {"no action", {"--dry-run"}, "the following arguments are required: action"},
        {"unknown action", {"repair"}, "invalid choice: 'repair'"},
        {"unknown option", {"install", "--bogus"}, "unrecognized arguments: --bogus"},
        {"port not a number", {"install", "--port", "x"}, "--port"},
        {"value missing", {"install", "--user"}, "expected one argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        DevRun run;
        EXPECT_EQ(run(c.argv), 2) << c.label;
        // rfind returning 0 means that err begins with the usage text, ahead of the error line.
        EXPECT_EQ(run.err.str().rfind("usage: ", 0), 0u) << c.label << run.err.str();
        EXPECT_NE(run.err.str().find("{install,uninstall}"), std::string::npos) << c.label << run.err.str();
        EXPECT_NE(run.err.str().find("install-windows: error: "), std::string::npos) << c.label << run.err.str();
        EXPECT_NE(run.err.str().find(c.error), std::string::npos) << c.label << run.err.str();
        EXPECT_TRUE(run.out.empty()) << c.label;
    }
    DevRun run;
    EXPECT_EQ(run({"--help"}), 0);
    const std::string help = run.help.str();
    for (const char* part : {"{install,uninstall}", "--program-dir PROGRAM_DIR", "--env-tool ENV_TOOL",
                             "add to the operators group (default: you)", "w32time manual peer list",
                             "serve on the LAN (binds 0.0.0.0, adds a firewall rule)",
                             "local WinSW-x64.exe (v2.12.0) instead of the download", "print the commands only",
                             "Install this checkout in place as the Windows service"})
        EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
    // Equality with help_text() shows that main adds nothing before or after it; the fragments
    // above pin what that text must contain.
    EXPECT_EQ(help, help_text());
}

TEST(InstallWindowsMain, AnAccountNameThatIsNoNameIsRefused) {
    DevRun run;
    // The name is checked before the first step prints a line, and a dry run does not skip the
    // check.
    EXPECT_EQ(run({"install", "--dry-run", "--user", "ann /delete"}), 2);
    EXPECT_NE(run.err.str().find("not valid"), std::string::npos) << run.err.str();
    EXPECT_TRUE(run.out.empty());
}

TEST(InstallWindowsMain, AProgramFolderTheServiceXmlCannotCarryIsRefused) {
    DevRun run;
    // The last three bytes are U+FFFE in UTF-8, a character XML 1.0 does not allow even when
    // escaped, so such a path has no valid form in the service file. The message must repeat the
    // path unchanged.
    EXPECT_EQ(run({"install", "--dry-run", "--program-dir", "D:\\Orv\xEF\xBF\xBE"}), 2);
    EXPECT_NE(run.err.str().find("D:\\Orv\xEF\xBF\xBE"), std::string::npos) << run.err.str();
    EXPECT_TRUE(run.out.empty());
}

TEST(InstallWindowsUninstall, DryRunEchoesNoServiceStopOrDeleteAndKeepsTheFolder) {
    DevRun run;
    const fs::path program = run.deps.dev.local("C:\\Program Files\\Orvane");
    // The folder has to exist beforehand, or the later check that it was kept would prove nothing.
    fs::create_directories(program);
    EXPECT_EQ(run({"uninstall", "--dry-run"}), 0) << run.err.str();
    EXPECT_FALSE(run.echoed("sc stop"));
    EXPECT_FALSE(run.echoed("sc delete"));
    // Uninstall headings lack the "== " mark, so headers() would miss them. Here whatever is not
    // an echoed command counts, which also takes in the closing line.
    std::vector<std::string> headers;
    for (const auto& l : run.out)
        if (l.rfind("  > ", 0) != 0) headers.push_back(l);
    EXPECT_EQ(headers, (std::vector<std::string>{
                           "Service", "Tasks, Start Menu and Firewall", "Program folder C:\\Program Files\\Orvane",
                           "Removed. The data folder C:\\ProgramData\\Orvane was kept; delete it by hand if you no "
                           "longer need it."}));
    EXPECT_TRUE(run.echoed("schtasks /delete /tn \\Orvane\\EndpointHelper /f"));
    EXPECT_TRUE(run.echoed("net localgroup \"Orvane Operators\" /delete"));
    EXPECT_TRUE(fs::exists(program));
    EXPECT_EQ(run.out.back(),
              "Removed. The data folder C:\\ProgramData\\Orvane was kept; delete it by hand if you no longer need it.");
}

TEST(InstallWindowsUninstall, RemovesWhatAPartialInstallLeft) {
    DevRun run;
    run.deps.windows = true;
    run.deps.is_admin = [] { return true; };
    // The service is there but already stopped, so the stop that follows answers with 1062. The
    // other removals also return failure codes, as when there is nothing to remove, and uninstall
    // must still go on and end with 0.
    run.fake.on({"sc", "query", "Orvane"}).returns(0, "SERVICE_NAME: Orvane\n  STATE : 1  STOPPED\n");
    run.fake.on({"sc", "stop", "Orvane"}).returns(1062);
    run.fake.on_prefix({"schtasks"}).returns(1);
    run.fake.on_prefix({"reg", "delete"}).returns(1);
    run.fake.on_prefix({"netsh"}).returns(1);
    run.fake.on_prefix({"net", "localgroup"}).returns(2);
    const fs::path program = run.deps.dev.local("C:\\Program Files\\Orvane");
    // The nested folder makes the removal recursive; deleting just an empty directory would not be
    // enough.
    fs::create_directories(program / "service");
    EXPECT_EQ(run({"uninstall"}), 0) << run.err.str();
    EXPECT_TRUE(run.fake.ran({"sc", "delete", "Orvane"}));
    EXPECT_FALSE(fs::exists(program));
    const auto lines = run.fake.lines();
    // The query must come before the stop, as the first two commands of the run.
    EXPECT_EQ(lines.at(0), "sc query Orvane");
    EXPECT_EQ(lines.at(1), "sc stop Orvane");
}

TEST(InstallWindowsUninstall, APackagedInstallIsRefusedBeforeAnythingRuns) {
    DevRun run;
    run.deps.windows = true;
    run.deps.is_admin = [] { return true; };
    const fs::path program = run.deps.dev.local("C:\\Program Files\\Orvane");
    fs::create_directories(program);
    // This file marks the folder as made by the packaged installer. Uninstall must look for it
    // before its first command, and the file must survive the refusal.
    std::ofstream(program / "install.json") << R"({"format": "orvane-install", "version": "1.0"})";
    EXPECT_EQ(run({"uninstall"}), 1);
    EXPECT_NE(run.err.str().find("made by the Orvane installer"), std::string::npos) << run.err.str();
    EXPECT_TRUE(run.fake.calls().empty());
    EXPECT_TRUE(fs::exists(program / "install.json"));
}

TEST(InstallWindowsInstall, WarnsWhenOthersMayChangeTheCheckout) {
    DevRun run;
    run.deps.windows = true;
    run.deps.is_admin = [] { return true; };
    // Stop at the first step; the warning comes before it.
    run.deps.vcredist = [](const Options&, Runner&) { throw orvane::InstallError("stop here"); };
    // The reply lists one writer per line, SID first and name after it. Administrators are
    // expected to change the checkout, so the warning names Authenticated Users alone.
    run.fake.on_prefix({"powershell", "-NoProfile", "-Command"})
        .returns(0, "S-1-5-32-544 BUILTIN\\Administrators\nS-1-5-11 NT AUTHORITY\\Authenticated Users\n");
    // The 1 comes from the exception thrown by vcredist above, not from the warning, which does
    // not stop an install.
    EXPECT_EQ(run({"install"}), 1);
    ASSERT_FALSE(run.out.empty());
    EXPECT_NE(run.out.front().find("can be changed by NT AUTHORITY\\Authenticated Users."), std::string::npos)
        << run.out.front();
}

TEST(InstallWindowsInstall, MicrophoneSwitchedOffIsSaid) {
    DevRun run;
    // The default callback returns nullopt, which means there is no setting to report; "Deny" is
    // what brings up the notice.
    run.deps.microphone_access = [] { return std::optional<std::string>("Deny"); };
    EXPECT_EQ(run({"install", "--dry-run"}), 0);
    // The notice is fourth from the end, ahead of the summary and the group line, so a new closing
    // line would shift this index.
    EXPECT_NE(run.out.at(run.out.size() - 4).find("Microphone access is switched off"), std::string::npos);
}
