// Whole Windows runs through the executor that fail part-way and are rolled back, on the sandboxed machine
// with the recording command fake: what the undos leave behind and in which order they ran.
#include <gtest/gtest.h>

#include "install/routine/windows/scene.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/executor.hpp"
#include "orvane/install/routine/windows/options.hpp"
#include "orvane/install/routine/windows/w32time.hpp"
#include "orvane/text/text.hpp"
#include "support/fake_http.hpp"

namespace orvane::install::routine::windows_os::testing {
namespace {

using platform::RegistryRoot;
constexpr auto HKLM = RegistryRoot::local_machine;
const std::string UNINSTALL = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane";

// Adds to the step scene what a whole run needs: a payload, a wrapper file, a recorded download
// service and a backend rebuilt on them. The download service is shared with the backend, so a
// test can set its replies beforehand and read the requests afterwards.
struct RunScene : StepScene {
    fs::path payload;
    std::shared_ptr<orvane::testing::FakeHttp> http = std::make_shared<orvane::testing::FakeHttp>();
    // With `given_wrapper` false the backend has no wrapper of its own: it finds one in place or downloads.
    explicit RunScene(bool given_wrapper = true, std::optional<fs::path> installer = std::nullopt) {
        payload = outside / "payload";
        orvane::testing::write_file(payload / "orvane-core.exe", "MZ new core");
        orvane::testing::write_file(payload / "orvane.exe", "MZ new tray");
        orvane::testing::write_file(outside / "winsw.exe", "MZ wrapper");
        WindowsBackendOptions o;
        o.payload = payload;
        if (given_wrapper) o.winsw = outside / "winsw.exe";
        o.http = http;
        // Reports administrator rights whatever account runs the tests, so a run is not stopped
        // for lack of them.
        o.is_elevated = [] { return true; };
        o.installer_src = installer;
        o.copy_installer = [](const fs::path& src, const fs::path& to) { fs::copy_file(src, to); };
        rebuild(o);
    }
    // A failing command: every call whose last argument contains `part`.
    void fail_when(const std::string& program, const std::string& part, int code = 1) {
        // Matches the program first and then a piece of the last argument, which for PowerShell is
        // the script. Other calls to that program succeed with no output, so the run gets as far
        // as the chosen command. The reply function keeps a pointer to this scene, which must stay
        // in place while the fake is used.
        exec.on_prefix({program}).respond([part, code, this](const orvane::testing::Call& c, FakeExec&) {
            if (!c.argv.empty() && c.argv.back().find(part) != std::string::npos)
                return platform::CommandResult{code, "", "it failed"};
            return fallback(c);
        });
    }
    // What the machine answers otherwise for programs this scene scripts by prefix.
    platform::CommandResult fallback(const orvane::testing::Call&) { return {0, "", ""}; }

    // Goes through the real executor and replaces just the hooks that would look at the
    // surrounding machine: tray and port answers pass unchanged, no legacy port is pinned, and
    // space never runs short. Returns the exit code; the log stays in the scene for the checks.
    int run(const Answers& a) {
        RunOptions ro;
        RunHooks hooks;
        hooks.settle_tray = [](const Answers& x, const std::optional<fs::path>&) { return x; };
        hooks.settle_port = [](const Answers& x, const fs::path&) { return std::pair<Answers, bool>(x, false); };
        hooks.pin_legacy_port = [](const fs::path&, Log&) {};
        hooks.copy_space_problem = [](const RunContext&, Backend&, const space::Usage&) -> std::optional<std::string> {
            return std::nullopt;
        };
        ro.hooks = hooks;
        return routine::run(a, b(), log, ro).code;
    }
    // Reads the order of the undos from the log. The prefix "Rolling back: " is 14 characters
    // long, so substr(14) leaves the title of the step; rfind with position 0 matches only at the
    // start of a line.
    std::vector<std::string> rolled_back() const {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.rfind("Rolling back: ", 0) == 0) out.push_back(l.substr(14));
        return out;
    }
    // An install of the product as an earlier run left it, its service running.
    void earlier_install() {
        box.write(PROGRAM + "\\install.json", R"({"format": "orvane-install", "users": ["alice"]})");
        // Its content differs from the "MZ new core" of the payload, so a test can tell from the
        // text which app is in place after a run.
        box.write(PROGRAM + "\\app\\orvane-core.exe", "MZ old core");
        box.write(WINSW, "MZ wrapper");
        // The sandbox's local paths never equal the manifest's Windows ones, so the header marks it ours.
        box.write(DATA + "\\config.toml", "# Written by the Orvane installer.\r\n[server]\r\nport = 3600\r\n");
        installed_service(true);
        exec.set("group");
    }
};

// Windows Time is switched off here, so the one test about it turns it on with with_w32time(), and
// the others run without its commands.
Answers fresh() {
    return Answers(AnswersFields{
        .action = "install", .accept_licence = true, .tray = true, .w32time = false, .user = std::string("alice")});
}

TEST(WindowsRollback, FreshInstallFailingInTheServiceStepLeavesNothing) {
    RunScene s;
    // The name stands in the script that registers the helper task. That script runs after the
    // wrapper has installed the service, so the step fails half done and its undo has a service to
    // remove.
    s.fail_when("powershell", "EndpointHelper");
    EXPECT_EQ(s.run(fresh()), EXIT_FAILED);
    // The undos run from the last step back to the first. The failed step is among them, because
    // part of its work was already done.
    EXPECT_EQ(s.rolled_back(), (std::vector<std::string>{step_title("service_firewall"), step_title("operators_group"),
                                                         step_title("copy_files"), step_title("stop_service")}));
    EXPECT_FALSE(s.exec.has("service"));
    EXPECT_FALSE(s.exec.has("group"));
    EXPECT_TRUE(s.exec.ran({"net", "localgroup", "Orvane Operators", "/delete"}));
    // The three tasks are deleted although registering the first one failed: the undo does not
    // depend on how far the step got.
    for (const char* task : {"\\Orvane\\EndpointHelper", "\\Orvane\\Update", "\\Orvane\\UpdateRun"})
        EXPECT_TRUE(s.exec.ran({"schtasks", "/delete", "/tn", task, "/f"}));
    EXPECT_TRUE(s.exec.ran({"netsh", "advfirewall", "firewall", "delete", "rule", "name=Orvane"}));
    EXPECT_FALSE(s.box.exists(PROGRAM));
    EXPECT_FALSE(s.box.exists(DATA));
    EXPECT_FALSE(s.api->registry().has_key(HKLM, UNINSTALL));
    EXPECT_FALSE(s.exec.ran({"sc", "start", "Orvane"}));  // nothing was running before
}

TEST(WindowsRollback, UpgradeFailingInTheGroupStepPutsTheOldAppBackAndRestarts) {
    RunScene s;
    s.earlier_install();
    // The group step sets access lists with icacls, so refusing them fails that step. The copy
    // step is complete by then, and the old app waits in app.old to be put back.
    s.exec.on_prefix({"icacls"}).returns(5, "Access is denied.");
    // Windows gives 1056 for a service that is already running. The undo has to accept it as a
    // success, or the log would hold the "could not undo" line ruled out at the end.
    s.exec.on({"sc", "start", "Orvane"}).returns(1056);  // it is already running again
    EXPECT_EQ(s.run(fresh().with_action("upgrade")), EXIT_FAILED);
    EXPECT_EQ(s.rolled_back(), (std::vector<std::string>{step_title("operators_group"), step_title("copy_files"),
                                                         step_title("stop_service")}));
    EXPECT_EQ(s.box.read(PROGRAM + "\\app\\orvane-core.exe"), "MZ old core");
    EXPECT_FALSE(s.box.exists(PROGRAM + "\\app.old"));
    EXPECT_TRUE(s.exec.ran({"sc", "start", "Orvane"}));
    EXPECT_TRUE(s.exec.has("group"));  // it was there before
    EXPECT_TRUE(s.box.exists(DATA + "\\config.toml"));
    EXPECT_FALSE(s.logged_part("could not undo"));
}

TEST(WindowsRollback, FailedUndoDoesNotStopTheOthers) {
    RunScene s;
    s.fail_when("powershell", "EndpointHelper");
    // Now the undo of the service step fails as well. The executor has to log that and carry on,
    // so the group, the program folder and the data folder are still removed by the undos of the
    // earlier steps.
    s.exec.on({"sc", "delete", "Orvane"}).returns(5, "Access is denied.");
    EXPECT_EQ(s.run(fresh()), EXIT_FAILED);
    EXPECT_TRUE(s.logged_part("could not undo '" + step_title("service_firewall") + "'"));
    EXPECT_FALSE(s.exec.has("group"));
    EXPECT_FALSE(s.box.exists(PROGRAM));
    EXPECT_FALSE(s.box.exists(DATA));
}

TEST(WindowsRollback, SuccessfulUpgradeDropsTheKeptApp) {
    RunScene s;
    s.earlier_install();
    EXPECT_EQ(s.run(fresh().with_action("upgrade").with_start(false)), EXIT_OK) << ::testing::PrintToString(s.lines);
    EXPECT_TRUE(s.rolled_back().empty());
    EXPECT_EQ(s.box.read(PROGRAM + "\\app\\orvane-core.exe"), "MZ new core");
    // The kept app serves a rollback alone, so a run that succeeds removes it.
    EXPECT_FALSE(s.box.exists(PROGRAM + "\\app.old"));
    EXPECT_TRUE(s.exec.ran({WINSW, "install"}));
    // The earlier manifest held no tray entry, so finding one shows that the upgrade wrote the
    // manifest anew from its answers.
    EXPECT_NE(s.box.read(PROGRAM + "\\install.json").find("\"tray\": true"), std::string::npos);
}

TEST(WindowsRun, WithoutAKeptCopyTheLastLinesSayHowToUninstall) {
    struct Case {
        const char* label;
        bool single_program;
        std::optional<std::string> install_dir;
        std::optional<std::string> folder;  // the option in the closing line; none: no such line
    };
    const Case cases[] = {
        {"kept", true, std::nullopt, std::nullopt},
        {"not a single program", false, std::nullopt, std::string()},
        {"not a single program, own folder", false, "C:\\Apps\\My Orvane", " --install-dir \"C:\\Apps\\My Orvane\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Lends its temporary folder for the installer file, which must exist before the scene
        // under test is given its path. Being declared first, it is also destroyed last, so the
        // file is there for the whole run.
        StepScene tmp;
        const fs::path installer = tmp.outside / "orvane-installer.exe";
        orvane::testing::write_file(installer, "MZ installer");
        RunScene s(true, c.single_program ? std::optional<fs::path>(installer) : std::nullopt);
        const Answers a(
            AnswersFields{.action = "install",
                          .accept_licence = true,
                          .install_dir = c.install_dir ? std::optional<fs::path>(*c.install_dir) : std::nullopt,
                          .tray = true,
                          .w32time = false,
                          .user = std::string("alice"),
                          .start = false});
        ASSERT_EQ(s.run(a), EXIT_OK) << ::testing::PrintToString(s.lines);
        ASSERT_GE(s.lines.size(), 2u);
        EXPECT_EQ(s.lines.back(), "Done.");
        // The option is empty for the default folder. For another one it is --install-dir with the
        // path in quotes, because My Orvane holds a space. In the kept case the line is built but
        // not looked for.
        const std::string line = text::t("installer.routine.uninstall_by_hand", {{"folder", c.folder.value_or("")}});
        if (c.folder) {
            EXPECT_EQ(s.lines[s.lines.size() - 2], line);
        } else {
            EXPECT_FALSE(s.logged_part("could not be kept")) << ::testing::PrintToString(s.lines);
        }
    }
}

TEST(WindowsRun, WithoutAWrapperItIsFetchedAndAnotherDigestIsRefused) {
    RunScene s(false);
    // The download itself succeeds, but with other bytes than the published program, so it is the
    // digest check that has to fail the run.
    s.http->serve(std::string(WINSW_URL), "MZ not the published wrapper");
    // The payload's copy has another digest too, so it is passed over.
    orvane::testing::write_file(s.payload / "WinSW-x64.exe", "MZ stale copy");
    EXPECT_EQ(s.run(fresh()), EXIT_FAILED);
    // Exactly one request: a wrong digest does not lead to a second try.
    EXPECT_EQ(s.http->requests(), std::vector<std::string>{std::string(WINSW_URL)});
    EXPECT_TRUE(s.logged_part(std::string(WINSW_URL)));
    EXPECT_FALSE(s.exec.ran({WINSW, "install"}));
    EXPECT_FALSE(s.exec.has("service"));
    // The wrapper is fetched inside the service step, so that step fails and is the first to be
    // undone.
    EXPECT_EQ(s.rolled_back().front(), step_title("service_firewall"));
    EXPECT_FALSE(s.box.exists(PROGRAM));
}

TEST(WindowsRun, AWrapperInPlaceIsReusedWithoutADownload) {
    RunScene s(false);
    s.earlier_install();
    // Replaces the wrapper that earlier_install() wrote, so this call has to come after it. The
    // unique text shows at the end that the upgrade kept the file and did not write another over
    // it.
    s.box.write(WINSW, "MZ wrapper of an earlier install");
    EXPECT_EQ(s.run(fresh().with_action("upgrade").with_start(false)), EXIT_OK) << ::testing::PrintToString(s.lines);
    EXPECT_TRUE(s.http->requests().empty());
    EXPECT_EQ(s.box.read(WINSW), "MZ wrapper of an earlier install");
    EXPECT_TRUE(s.exec.ran({WINSW, "install"}));
}

TEST(WindowsRun, RefusedWindowsTimeCommandsFailTheRunAndItIsRolledBack) {
    RunScene s;
    for (const auto& cmd : w32time_cmds(DEFAULT_PEERS)) {
        // Refuses just the registry and w32tm commands of the list; the others in it keep the
        // scene's usual replies, so the step gets as far as its first refused command.
        if (cmd[0] == "reg" || cmd[0] == "w32tm") s.exec.on(cmd).returns(5, "", "ERROR: Access is denied.");
    }
    EXPECT_EQ(s.run(fresh().with_w32time(true).with_start(false)), EXIT_FAILED);
    // The first reg command was refused: no later Windows Time command ran.
    EXPECT_TRUE(s.exec.ran_prefix({"reg", "add", std::string(W32TIME_CONFIG_KEY), "/v", "MinPollInterval"}));
    EXPECT_FALSE(s.exec.ran_prefix({"reg", "add", std::string(W32TIME_CONFIG_KEY), "/v", "MaxPollInterval"}));
    EXPECT_FALSE(s.exec.ran_prefix({"w32tm"}));
    EXPECT_EQ(s.rolled_back().front(), step_title("windows_time"));
    // The undo of this step restores no time settings and says so in the log. The undos of the
    // earlier steps still run, which is why the service and the program folder are gone.
    EXPECT_TRUE(s.logged_part("Left the Windows Time settings as they are."));
    EXPECT_FALSE(s.exec.has("service"));
    EXPECT_FALSE(s.box.exists(PROGRAM));
}

}  // namespace
}  // namespace orvane::install::routine::windows_os::testing
