/*
 * Runs the Windows development install steps without touching the machine: FakeExec records the
 * commands and gives scripted answers, and sandboxed() turns Windows paths into files under a
 * temporary folder. A dry run is judged by the lines Echo collects from the Runner, a real run by
 * the recorded calls and the files left in the sandbox. Answers and existing files must be in
 * place before a step is called, since the step reads them as it goes. The remaining tests pin
 * generated scripts, the icon file and the filtering of folder permissions.
 */
#include "orvane/install/windows_steps/dev_steps.hpp"

#include <Magick++.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "orvane/errors.hpp"
#include "orvane/install/windows_steps/texts.hpp"
#include "orvane/platform/download.hpp"
#include "support/fake_exec.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace orvane::install::windows_steps;
using orvane::testing::FakeExec;
using orvane::testing::put;
using orvane::testing::TempDir;

namespace {

// Windows paths "C:\a\b" as files under a temporary folder ("<root>/C/a/b").
DevDeps sandboxed(const fs::path& root) {
    DevDeps d;
    // The root is captured by value, so the mapping outlives the argument. For "C:\src\orvane" the
    // first letter gives the folder C, substr(2) leaves "\src\orvane", and the loop appends src
    // and orvane. An empty or one-character path throws std::out_of_range.
    d.local = [root](const std::string& w) {
        fs::path p = root / std::string(1, w.at(0));
        std::string rest = w.substr(2);
        std::size_t start = 0;
        while (start < rest.size()) {
            std::size_t end = rest.find('\\', start);
            if (end == std::string::npos) end = rest.size();
            // Empty pieces, such as the one before the leading backslash, are skipped; appending
            // an empty piece would leave a trailing separator on the path.
            if (end > start) p /= rest.substr(start, end - start);
            start = end + 1;
        }
        return p;
    };
    // A known, tiny environment lets a test tell what a step adds to it from what it passes on.
    d.environment = [] { return orvane::platform::Env{{"PATH", "C:\\Windows"}}; };
    // Waits return at once, so a step that polls costs the tests no time.
    d.sleep = [](std::chrono::milliseconds) {};
    return d;
}

Options sample() {
    Options o;
    // The space in this path is what makes the expected command lines below show their quoting.
    o.program_dir = "C:\\Program Files\\Orvane";
    o.data_dir = "C:\\ProgramData\\Orvane";
    o.dev_source = "C:\\src\\orvane";
    o.env_tool = "C:\\Tools\\uv.exe";
    return o;
}

std::string slurp(const fs::path& p) {
    // Binary mode keeps \r\n as it is in the file, which the line-ending checks depend on. A file
    // that cannot be opened reads as empty text, not as an error.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Echo {
    std::vector<std::string> lines;
    orvane::install::routine::Out out() {
        // The callback holds a pointer to this Echo, so the Echo must stay in place for as long as
        // the Runner may print.
        return [this](const std::string& l) { lines.push_back(l); };
    }
    std::string text() const {
        std::string s;
        for (const auto& l : lines) s += l + "\n";
        return s;
    }
};

}  // namespace

TEST(DevProgram, DryRunPrintsEveryCommandAndWritesNothing) {
    TempDir tmp;
    FakeExec fake;
    Echo echo;
    Runner r(true, echo.out(), fake.execute());
    step_program(sample(), r, sandboxed(tmp.path()));
    EXPECT_TRUE(fake.calls().empty());
    // The second entry is copied from the output, so it matches itself and only its position is
    // pinned; the rest is compared word for word. Arguments containing a space are printed in
    // quotes, the others bare.
    const std::vector<std::string> want = {
        "  > schtasks /end /tn \\Orvane\\EndpointHelper",
        echo.lines.at(1),  // the holders script, tested on its own
        "  > icacls C:\\src\\orvane /grant *S-1-5-19:(OI)(CI)RX /Q",
        "  > C:\\Tools\\uv.exe python install 3.13",
        "  > C:\\Tools\\uv.exe venv --allow-existing --python 3.13 --python-preference=only-managed "
        "\"C:\\Program Files\\Orvane\\.venv\"",
        "  > C:\\Tools\\uv.exe pip sync --python \"C:\\Program Files\\Orvane\\.venv\\Scripts\\python.exe\" "
        "--link-mode copy C:\\src\\orvane\\requirements.lock",
        "Writing C:\\Program Files\\Orvane\\.venv\\Lib\\site-packages\\orvane_app.pth",
        "  > \"C:\\Program Files\\Orvane\\.venv\\Scripts\\python.exe\" C:\\src\\orvane\\packaging\\build_tickscan.py"};
    EXPECT_EQ(echo.lines, want);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(DevProgram, ToolCommandsGetTheRuntimeFolderAndThePathFileIsWritten) {
    TempDir tmp;
    const DevDeps deps = sandboxed(tmp.path());
    FakeExec fake;
    // 1060 is the Windows code for a service that does not exist, so this run starts with none
    // registered.
    fake.on({"sc", "query", "Orvane"}).returns(1060);
    Runner r(false, {}, fake.execute());
    // No real tool runs here to build the virtual environment, so its folder is made by hand for
    // the path file to land in.
    fs::create_directories(deps.local("C:\\Program Files\\Orvane\\.venv\\Lib\\site-packages"));
    step_program(sample(), r, deps);
    for (const auto& c : fake.calls()) {
        if (c.argv.at(0) != "C:\\Tools\\uv.exe") {
            // The runtime folder variable belongs to the environment tool alone. Other commands
            // may carry an environment, but not with this variable in it.
            EXPECT_FALSE(c.env && c.env->count("UV_PYTHON_INSTALL_DIR")) << c.line();
            continue;
        }
        ASSERT_TRUE(c.env) << c.line();
        EXPECT_EQ(c.env->at("UV_PYTHON_INSTALL_DIR"), "C:\\Program Files\\Orvane\\runtimes");
        // The variable is added to the given environment; replacing the whole environment would
        // lose PATH.
        EXPECT_EQ(c.env->at("PATH"), "C:\\Windows");
    }
    // Python adds each line of a .pth file to its module search path, so the checkout's path has
    // to stand alone on its line.
    EXPECT_EQ(slurp(deps.local(path_file(sample()))), "C:\\src\\orvane\r\n");
}

TEST(DevProgram, NoCheckoutFailsAfterTheStopsAlsoInADryRun) {
    FakeExec fake;
    Echo echo;
    Runner r(true, echo.out(), fake.execute());
    Options o = sample();
    o.dev_source.reset();
    EXPECT_THROW(step_program(o, r), orvane::InstallError);
    // A check for the checkout moved to the front of the step would leave no lines here, and one
    // moved further back would leave more.
    EXPECT_EQ(echo.lines.size(), 2u);  // schtasks and the holders
}

TEST(DevData, DryRunCreatesNothing) {
    TempDir tmp;
    FakeExec fake;
    Echo echo;
    Runner r(true, echo.out(), fake.execute());
    step_data(sample(), r, sandboxed(tmp.path()));
    EXPECT_EQ(echo.lines.front(), "Data folder C:\\ProgramData\\Orvane");
    EXPECT_EQ(echo.lines.back(), "  > \"C:\\Program Files\\Orvane\\.venv\\Scripts\\python.exe\" -m orvane web-bundle");
    // Only the first and last lines are compared as text; for the two between them the count is
    // the check.
    EXPECT_EQ(echo.lines.size(), 4u);  // the line, the purge, icacls, the bundle
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(DevData, WritesTheFirstConfigurationOnceAndBuildsTheBundleWithIt) {
    TempDir tmp;
    const DevDeps deps = sandboxed(tmp.path());
    FakeExec fake;
    Runner r(false, {}, fake.execute());
    step_data(sample(), r, deps);
    const fs::path config = deps.local("C:\\ProgramData\\Orvane\\config.toml");
    EXPECT_TRUE(fs::is_directory(deps.local("C:\\ProgramData\\Orvane\\logs")));
    // The expected text is built by the same functions the step relies on, so this proves what is
    // written where. The next check pins the Windows line endings independently.
    EXPECT_EQ(slurp(config), windows_text(config_text(sample())));
    EXPECT_NE(slurp(config).find("[server]\r\n"), std::string::npos);
    // The bundle command comes last, after the configuration exists, because its environment names
    // that file. The name is the Windows path, not the sandbox one.
    const auto bundle = fake.calls().back();
    ASSERT_TRUE(bundle.env);
    EXPECT_EQ(bundle.env->at("WORKER_CONFIG"), "C:\\ProgramData\\Orvane\\config.toml");

    // The second run has other options and finds a file edited by hand. An existing configuration
    // wins over the options, so a repeated install keeps the user's changes.
    put(config, "kept = true\n");
    Options lan = sample();
    lan.lan = true;
    step_data(lan, r, deps);
    EXPECT_EQ(slurp(config), "kept = true\n");
}

TEST(DevService, DryRunRegistersWithoutDeleteOrDescriptor) {
    TempDir tmp;
    FakeExec fake;
    Echo echo;
    Runner r(true, echo.out(), fake.execute());
    step_service(sample(), r, sandboxed(tmp.path()));
    // The word after "obj=" and "reset=" is a separate argument, as sc demands. The failure
    // actions restart the service after 5, 10 and 60 seconds, the delays being in milliseconds,
    // and the failure count resets after 3600 seconds. The failure flag extends these actions to a
    // service that stops by itself with an error.
    const std::vector<std::string> want = {
        "  > \"C:\\Program Files\\Orvane\\service\\OrvaneService.exe\" install",
        "  > sc config Orvane obj= \"NT AUTHORITY\\LocalService\" password= \"\"",
        "  > sc failure Orvane reset= 3600 actions= restart/5000/restart/10000/restart/60000",
        "  > sc failureflag Orvane 1"};
    EXPECT_EQ(echo.lines, want);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(DevService, ReplacesAnOldServiceAndGrantsTheOperatorsAndTheUser) {
    TempDir tmp;
    const DevDeps deps = sandboxed(tmp.path());
    const fs::path given = tmp / "WinSW-x64.exe";
    put(given, "winsw bytes");
    FakeExec fake;
    // A query that succeeds means an old service is registered, which is what leads to the delete
    // checked below.
    fake.on({"sc", "query", "Orvane"}).returns(0, "SERVICE_NAME: Orvane\n STATE : 1 STOPPED\n");
    // The user's SID query; the group's, added later, answers its own script.
    fake.on_prefix({"powershell", "-NoProfile", "-Command"}).returns(0, "S-1-5-21-9-9-9-1001\n");
    // This answer ends in \r\n and the user's in \n. Both must be trimmed, as the SIDs go straight
    // into the descriptor.
    fake.on(orvane::install::routine::read_script_command("(Get-LocalGroup -Name 'Orvane Operators').SID.Value").argv())
        .returns(0, "S-1-5-21-9-9-9-1010\r\n");
    // The output has a blank first line, indents and a break between the D: and S: parts; all of
    // that must be gone from the descriptor that is set.
    fake.on({"sc", "sdshow", "Orvane"})
        .returns(0, "\n  D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)\n  S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)\n");
    Runner r(false, {}, fake.execute());
    Options o = sample();
    o.winsw = "C:\\given.exe";
    o.user = "ann";
    DevDeps d = deps;
    // The given wrapper lies outside the mapped tree, so this one path gets its own answer and the
    // rest go to the usual mapping. The lambda borrows locals, which is fine while the step runs
    // within this test.
    d.local = [&](const std::string& w) { return w == "C:\\given.exe" ? given : deps.local(w); };
    step_service(o, r, d);
    EXPECT_TRUE(fake.ran({"sc", "delete", "Orvane"}));
    EXPECT_EQ(slurp(deps.local(o.winsw_exe())), "winsw bytes");
    EXPECT_EQ(slurp(deps.local("C:\\Program Files\\Orvane\\service\\OrvaneService.xml")), windows_text(winsw_xml(o)));
    // The new entries go at the end of the D: part, the group before the user. Placed after S:
    // they would count as audit entries and grant nothing. RP and WP allow starting and stopping
    // the service; SD, WD and WO are left out, so neither can delete it or change its permissions.
    EXPECT_TRUE(fake.ran({"sc", "sdset", "Orvane",
                          "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCLCSWRPWPDTLORC;;;S-1-5-21-9-9-9-1010)"
                          "(A;;CCLCSWRPWPDTLORC;;;S-1-5-21-9-9-9-1001)S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)"}));
}

TEST(DevService, MissingGroupSkipsTheDescriptorAndAnExistingWrapperIsReused) {
    TempDir tmp;
    const DevDeps deps = sandboxed(tmp.path());
    put(deps.local("C:\\Program Files\\Orvane\\service\\OrvaneService.exe"), "old wrapper");
    FakeExec fake;
    // The descriptor itself can be read, so the failed group lookup is the only scripted reason
    // for not setting a new one.
    fake.on({"sc", "sdshow", "Orvane"}).returns(0, "D:(A;;CC;;;SY)");
    fake.on_prefix({"powershell", "-NoProfile", "-Command"}).returns(1, "", "Group not found");
    Runner r(false, {}, fake.execute());
    DevDeps d = deps;
    bool downloaded = false;
    // Replacing the download keeps the test off the network and records whether the step asked for
    // one.
    d.download = [&](const std::string&, const fs::path&, const std::string&) { downloaded = true; };
    step_service(sample(), r, d);
    EXPECT_FALSE(fake.ran_prefix({"sc", "sdset"}));
    EXPECT_FALSE(fake.ran_prefix({"sc", "delete"}));
    EXPECT_FALSE(downloaded);
    EXPECT_EQ(slurp(deps.local("C:\\Program Files\\Orvane\\service\\OrvaneService.exe")), "old wrapper");
}

TEST(DevService, NoWrapperAndNoDigestIsRefusedBeforeRegistering) {
    TempDir tmp;
    FakeExec fake;
    Runner r(false, {}, fake.execute());
    DevDeps d = sandboxed(tmp.path());
    // An empty digest counts as none. With no wrapper in place either, the step must stop before
    // it runs the wrapper's install command.
    d.winsw_sha256 = "";
    EXPECT_THROW(step_service(sample(), r, d), orvane::InstallError);
    EXPECT_FALSE(fake.ran_prefix({"C:\\Program Files\\Orvane\\service\\OrvaneService.exe"}));
}

TEST(DevDefenderAndTray, OnlyWhenAsked) {
    FakeExec fake;
    Runner r(false, {}, fake.execute());
    Options o = sample();
    // The tray is switched off explicitly, while the Defender exclusion is left at its default,
    // which is therefore off as well.
    o.tray = false;
    step_defender(o, r);
    step_tray(o, r);
    EXPECT_TRUE(fake.calls().empty());
    o.tray = true;
    o.defender = true;
    o.data_dir = "C:\\Data\\O'Neil";
    step_defender(o, r);
    step_tray(o, r);
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    // Within a single-quoted PowerShell string a quote is written twice, so O'Neil becomes O''Neil
    // and the path stays one string.
    EXPECT_EQ(calls[0].argv.back(), "Add-MpPreference -ExclusionPath 'C:\\Data\\O''Neil'");
    // The quotes around the program are part of the registry value: Windows runs it as a command
    // line, and the path contains a space.
    EXPECT_EQ(calls[1].argv,
              (std::vector<std::string>{
                  "reg", "add", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "OrvaneTray", "/t",
                  "REG_SZ", "/d", "\"C:\\Program Files\\Orvane\\.venv\\Scripts\\pythonw.exe\" -m orvane tray", "/f"}));
}

TEST(DevStartMenu, ShortcutScriptGolden) {
    Options o = sample();
    o.program_dir = "C:\\O'Neil";
    // Every quote in the program folder is doubled, in the target, the working directory and the
    // icon alike. The ",0" picks the first icon in the file.
    EXPECT_EQ(shortcut_script(o, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Orvane.lnk"),
              "$s = (New-Object -ComObject WScript.Shell).CreateShortcut('C:\\ProgramData\\Microsoft\\Windows\\Start "
              "Menu\\Programs\\Orvane.lnk'); $s.TargetPath = 'C:\\O''Neil\\.venv\\Scripts\\pythonw.exe'; "
              "$s.Arguments = '-m orvane tray --open-ui'; $s.WorkingDirectory = 'C:\\O''Neil'; "
              "$s.IconLocation = 'C:\\O''Neil\\Orvane.ico,0'; $s.Description = 'Open Orvane and its tray icon'; "
              "$s.Save()");
}

TEST(DevStartMenu, DryRunWritesNoIcon) {
    TempDir tmp;
    FakeExec fake;
    Echo echo;
    Runner r(true, echo.out(), fake.execute());
    step_start_menu(sample(), r, sandboxed(tmp.path()));
    // The count is asserted because the lines are indexed next; the line at index 1 is not
    // compared in this test.
    ASSERT_EQ(echo.lines.size(), 4u);
    EXPECT_EQ(echo.lines[0], "Writing C:\\Program Files\\Orvane\\Orvane.ico and C:\\Program Files\\Orvane\\Orvane.png");
    EXPECT_EQ(echo.lines[2],
              "  > reg add HKLM\\SOFTWARE\\Classes\\AppUserModelId\\Orvane.Tray /v DisplayName /t REG_SZ /d Orvane /f");
    EXPECT_EQ(echo.lines[3],
              "  > reg add HKLM\\SOFTWARE\\Classes\\AppUserModelId\\Orvane.Tray /v IconUri /t REG_SZ /d "
              "\"C:\\Program Files\\Orvane\\Orvane.png\" /f");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(DevStartMenu, TheIcoHoldsNineDrawnSizesAndThePngIsTheCheckoutsIcon) {
    TempDir tmp;
    const DevDeps deps = sandboxed(tmp.path());
    // The PNG is copied without being decoded, so any bytes will do here. The ICO, in contrast, is
    // read back as a real image.
    put(deps.local("C:\\src\\orvane\\orvane\\web\\icon-192.png"), "web icon bytes");
    write_icons(sample(), deps);
    std::vector<Magick::Image> frames;
    Magick::readImages(&frames, deps.local("C:\\Program Files\\Orvane\\Orvane.ico").string());
    std::vector<std::size_t> sizes;
    for (const auto& f : frames) {
        EXPECT_EQ(f.columns(), f.rows());
        sizes.push_back(f.columns());
    }
    // Only the sizes are sorted; the frames keep their file order, so the check after this one
    // still shows that the 256 pixel frame comes first.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 20, 24, 32, 40, 48, 64, 128, 256}));
    EXPECT_EQ(frames.front().columns(), 256u);
    EXPECT_EQ(slurp(deps.local("C:\\Program Files\\Orvane\\Orvane.png")), "web icon bytes");
}

TEST(DevStartMenu, AMissingWebIconFailsAfterTheIco) {
    TempDir tmp;
    const DevDeps deps = sandboxed(tmp.path());
    FakeExec fake;
    Runner r(false, {}, fake.execute());
    // The web icon was not put in the sandbox. The ICO is already written when the copy fails, but
    // neither the shortcut nor the registry commands have run.
    EXPECT_THROW(step_start_menu(sample(), r, deps), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(deps.local("C:\\Program Files\\Orvane\\Orvane.ico")));
    EXPECT_TRUE(fake.calls().empty());
}

TEST(CheckoutWriters, OnlyOthersThanAdminsSystemAndTheUser) {
    FakeExec fake;
    // Eight lines shrink to two names: administrators, SYSTEM, the given user and CREATOR OWNER
    // are dropped, the second Users line is a duplicate, and the line without a SID is ignored.
    // The order of first appearance is kept.
    fake.on_prefix({"powershell", "-NoProfile", "-Command"})
        .returns(0,
                 "S-1-5-32-544 BUILTIN\\Administrators\r\nS-1-5-18 NT AUTHORITY\\SYSTEM\r\n"
                 "S-1-5-21-1-2-3-1001 PC\\ann\r\nS-1-5-11 NT AUTHORITY\\Authenticated Users\r\n"
                 "S-1-5-32-545 BUILTIN\\Users\r\nS-1-5-32-545 BUILTIN\\Users\r\nS-1-3-0 CREATOR OWNER\r\n"
                 "garbage\r\n");
    Runner r(false, {}, fake.execute());
    EXPECT_EQ(checkout_writers(sample(), r, "S-1-5-21-1-2-3-1001"),
              (std::vector<std::string>{"NT AUTHORITY\\Authenticated Users", "BUILTIN\\Users"}));
    EXPECT_NE(fake.calls().at(0).argv.back().find("Get-Acl -LiteralPath 'C:\\src\\orvane'"), std::string::npos);
    // A dry run has no permissions to look at, so it reports no writers instead of failing.
    Runner dry(true, {}, fake.execute());
    EXPECT_TRUE(checkout_writers(sample(), dry).empty());
}

TEST(DevService, OnlyAMissingWrapperIsDownloadedAndChecked) {
    struct Case {
        const char* label;
        std::optional<std::string> existing;
        bool downloads;
    };
    // The digest guards the download alone: a wrapper already in place is kept even when its
    // content does not match, as the third case shows.
    const Case cases[] = {
        {"none in place", std::nullopt, true},
        {"the expected one", "good wrapper", false},
        {"another one", "another wrapper", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        DevDeps deps = sandboxed(tmp.path());
        const fs::path exe = deps.local("C:\\Program Files\\Orvane\\service\\OrvaneService.exe");
        if (c.existing) put(exe, *c.existing);
        deps.winsw_sha256 = orvane::platform::sha256_hex("good wrapper");
        std::vector<std::string> asked;
        deps.download = [&](const std::string& url, const fs::path& dest, const std::string& sha256) {
            asked.push_back(url + " " + sha256);
            EXPECT_EQ(dest, exe);
            put(dest, "good wrapper");
        };
        FakeExec fake;
        Runner r(false, {}, fake.execute());
        step_service(sample(), r, deps);
        EXPECT_EQ(asked.size(), c.downloads ? 1u : 0u) << c.label;
        // The digest has to reach the downloader together with the address, since the comparison
        // is left to it.
        if (c.downloads) EXPECT_EQ(asked.at(0), std::string(WINSW_URL) + " " + *deps.winsw_sha256) << c.label;
        EXPECT_EQ(slurp(exe), c.existing.value_or("good wrapper")) << c.label;
        EXPECT_TRUE(fake.ran({"C:\\Program Files\\Orvane\\service\\OrvaneService.exe", "install"})) << c.label;
    }
}
