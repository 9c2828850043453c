// The Windows install plan: the LAN warning, the refusals in their order, the payload test, and which
// steps a plan holds.
#include <gtest/gtest.h>

#include "install/routine/windows/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/folder_checks.hpp"
#include "orvane/install/routine/windows/steps.hpp"
#include "orvane/install/routine/windows/update_task.hpp"
#include "orvane/install/routine/windows/w32time.hpp"
#include "orvane/install/windows_steps/tasks.hpp"
#include "orvane/text/text.hpp"
#include "support/refusal.hpp"

namespace orvane::install::routine::windows_os::testing {
namespace {

using orvane::testing::refusal;
using platform::RegistryValue;
constexpr auto HKLM = platform::RegistryRoot::local_machine;
using Words = std::vector<std::string>;

// The expected log line is the level word and a colon in front of the product's own warning text.
std::string lan_line() { return "warn: " + lan_no_password_warning(); }

// Built from the same text key as the product's message, so a change of wording does not break the
// tests, while a change of the key or its values does.
std::string not_installed(const std::string& action) {
    return t("installer.routine.not_installed", {{"action", action}, {"where", std::string(PROGRAM)}});
}

TEST(WindowsPlan, StepsByAnswers) {
    struct Case {
        const char* name;
        bool w32time, start;
        Words keys;
    };
    // Five steps stand in each of the four plans; windows_time and start are appended by their
    // answers, in that order. Later tests pick steps by position from this order: 0 stops the
    // service, 1 copies, 2 makes the group, 3 registers the service, and with both answers 5 sets
    // the time and 6 starts.
    const Case cases[] = {
        {"neither", false, false, {"stop_service", "copy_files", "operators_group", "service_firewall", "start_menu"}},
        {"time only",
         true,
         false,
         {"stop_service", "copy_files", "operators_group", "service_firewall", "start_menu", "windows_time"}},
        {"start only",
         false,
         true,
         {"stop_service", "copy_files", "operators_group", "service_firewall", "start_menu", "start"}},
        {"both",
         true,
         true,
         {"stop_service", "copy_files", "operators_group", "service_firewall", "start_menu", "windows_time", "start"}},
    };
    for (const auto& c : cases) {
        Scene s;
        const Steps steps = plan_of(s.b(), s.answers(AnswersFields{.w32time = c.w32time, .start = c.start}));
        EXPECT_EQ(keys(steps), c.keys) << c.name;
        // A step's title is looked up by its key, so a new step also needs a text under
        // installer.steps with that key.
        for (const auto& step : steps) EXPECT_EQ(step.title, t("installer.steps." + step.key)) << c.name;
        EXPECT_TRUE(s.commands().empty()) << "building a plan runs nothing: " << c.name;
        EXPECT_FALSE(s.box.exists(PROGRAM)) << c.name;
    }
}

TEST(WindowsPlan, LanWarningComesBeforeTheRefusal) {
    Scene s;
    // A file in place of the program folder makes the folder check refuse, and the lan answer
    // calls for the warning. Finding both the refusal and the log line shows that the warning is
    // written before the refusal ends the planning.
    s.box.write(PROGRAM, "a file where the program folder belongs");
    const std::string message = refusal([&] { plan_of(s.b(), s.answers(AnswersFields{.lan = true})); });
    // The folder check works on the sandbox's local paths, so the expected text is built from
    // those and not from the Windows names. Dereferencing the result relies on this layout being a
    // problem; without one there would be no text to compare.
    EXPECT_EQ(message, *folder_problem(s.box.local(PROGRAM), s.box.local(DATA)));
    EXPECT_TRUE(s.logged(lan_line()));
}

TEST(WindowsPlan, UpgradeOrRepairNeedsAnInstall) {
    for (const char* action : {"upgrade", "repair"}) {
        Scene s;
        // The folder check would refuse too: the install check comes first.
        s.box.write(std::string(PROGRAM) + "\\stray.txt", "x");
        EXPECT_EQ(refusal([&] { plan_of(s.b(), s.answers(AnswersFields{.action = action})); }), not_installed(action));
    }
    // The same stray file without the upgrade or repair action: no earlier install is required
    // here, so the folder check gets its turn and gives the message.
    Scene install;
    install.box.write(std::string(PROGRAM) + "\\stray.txt", "x");
    const std::string message = refusal([&] { plan_of(install.b(), install.answers()); });
    EXPECT_EQ(message, *folder_problem(install.box.local(PROGRAM), install.box.local(DATA)))
        << "the folder check refuses instead";
}

TEST(WindowsPlan, FolderRefusalComesBeforeThePayload) {
    Scene s;
    s.box.write(std::string(DATA) + "\\notes.txt", "x");
    // Two faults are present at once, a foreign file in the data folder and a payload without the
    // core program. The message has to be the one about the folder, which fixes the order of the
    // two checks.
    fs::remove(s.payload / "orvane-core.exe");
    const std::string message = refusal([&] { plan_of(s.b(), s.answers()); });
    EXPECT_EQ(message, *folder_problem(s.box.local(PROGRAM), s.box.local(DATA)));
    EXPECT_NE(message.find("Orvane"), std::string::npos) << message;
}

TEST(WindowsPlan, ProgramFolderTheDeferredCleanUpCannotHoldIsRefusedFirst) {
    const std::string log = "C:\\ProgramData\\OrvaneSetup\\installer.log";
    // Grows the folder by one character until the next one would be refused. This leaves the
    // longest name that still fits, and that name plus one x is the first that does not. The limit
    // itself is not written here, so the test follows the product when it changes.
    std::string longest = "D:\\";
    while (!cleanup_refusal(longest + "x", log)) longest += "x";
    {
        Scene s;
        const Steps steps = plan_of(s.b(), s.answers(AnswersFields{.install_dir = fs::path(longest)}));
        // The five fixed steps plus windows_time and start: at the limit the plan is still
        // complete.
        EXPECT_EQ(steps.size(), 7u);
    }
    // Two different reasons to refuse: one character too many, and percent signs, which a Windows
    // command shell would expand as a variable. Both have to be caught before a command runs or
    // the folder is created.
    for (const std::string& bad : {longest + "x", std::string("D:\\Apps%TEMP%")}) {
        Scene s;
        const std::string message =
            refusal([&] { plan_of(s.b(), s.answers(AnswersFields{.install_dir = fs::path(bad)})); });
        EXPECT_EQ(message, *cleanup_refusal(bad, log));
        EXPECT_TRUE(s.commands().empty());
        EXPECT_FALSE(s.box.exists(bad));
    }
}

TEST(WindowsPlan, FoldersTheServiceXmlCannotCarryAreRefusedBeforeAnything) {
    // U+FFFE, U+FFFF, a lone surrogate as CESU bytes, a C0 control.
    for (const std::string bad : {"\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xED\xA0\x80", "\x01"}) {
        for (const bool data : {false, true}) {
            SCOPED_TRACE(data ? "data folder" : "program folder");
            Scene s;
            // The bad character stands in the middle of the name, between D:\Apps or D:\Data and
            // an x, so trimming the ends of the path could not hide it.
            const std::string folder = (data ? std::string("D:\\Data") : std::string("D:\\Apps")) + bad + "x";
            // One folder is set per pass and the other is left unset, so the refusal can be traced
            // to the folder with the bad character. The expected message holds that folder's path
            // as it was given.
            AnswersFields f;
            (data ? f.data_dir : f.install_dir) = fs::path(folder);
            const std::string message = refusal([&] { plan_of(s.b(), s.answers(f)); });
            EXPECT_EQ(message, t("installer.windows.folder_not_xml", {{"path", folder}}));
            EXPECT_TRUE(s.commands().empty());
        }
    }
    // Tab, line feed and carriage return are characters XML keeps.
    Scene s;
    // refusal() gives "(no error)" when the call throws nothing, so this line states that a folder
    // name with a tab gets through the checks of the plan.
    EXPECT_EQ(refusal([&] { plan_of(s.b(), s.answers(AnswersFields{.install_dir = fs::path("D:\\A\tB")})); }),
              "(no error)");
}

TEST(WindowsPlan, PayloadMustHoldTheCoreProgram) {
    // The message names the program looked for and the payload folder it was looked for in. The
    // core program has to be a regular file under exactly this name.
    auto missing = [](const std::string& payload) {
        return t("installer.routine.payload_missing", {{"exe", std::string("orvane-core.exe")}, {"payload", payload}});
    };
    {
        Scene s;
        fs::remove(s.payload / "orvane-core.exe");
        EXPECT_EQ(refusal([&] { plan_of(s.b(), s.answers()); }), missing(s.payload.string()));
    }
    {
        Scene s;
        fs::remove(s.payload / "orvane-core.exe");
        fs::create_directory(s.payload / "orvane-core.exe");  // a folder of that name is no program
        EXPECT_EQ(refusal([&] { plan_of(s.b(), s.answers()); }), missing(s.payload.string()));
    }
    {
        Scene s;
        write_file(s.payload / "orvane-core", "#!/bin/sh\n");  // the name without ".exe" does not count
        fs::remove(s.payload / "orvane-core.exe");
        EXPECT_EQ(refusal([&] { plan_of(s.b(), s.answers()); }), missing(s.payload.string()));
    }
    {
        Scene s;
        // These answers are built without the scene and name no payload. That is refused in the
        // same way, with an empty folder in the message, instead of falling back to some other
        // place.
        EXPECT_EQ(refusal([&] { plan_of(s.b(), Answers(AnswersFields{})); }), missing(""));
    }
}

TEST(WindowsPlan, TheBackendsPayloadWins) {
    Scene s;
    // The payload of the answers is broken on purpose: a plan that used it would be refused for
    // the missing core program. Getting a plan at all therefore means that the backend's own
    // payload was taken.
    fs::remove(s.payload / "orvane-core.exe");
    const fs::path own = s.tmp / "own-payload";
    write_file(own / "orvane-core.exe", "MZ");
    s.options.payload = own;
    const Steps steps = plan_of(s.b(), s.answers());
    EXPECT_EQ(steps.size(), 7u);
    // And it is what the copy step copies.
    steps[1].perform();
    EXPECT_TRUE(s.box.exists(std::string(PROGRAM) + "\\app\\orvane-core.exe"));
}

TEST(WindowsPlan, UninstallGoesStraightToItsOwnPlan) {
    Scene s;
    s.manifest(R"({"format": "orvane-install"})");
    // A payload without the core program would refuse an install, and the lan answer would log a
    // warning. Neither may touch an uninstall, which copies nothing and opens nothing.
    fs::remove(s.payload / "orvane-core.exe");
    const Answers a = s.answers(AnswersFields{.action = "uninstall", .lan = true});
    // Declared outside the call because refusal() hands back only the message; the plan has to be
    // carried out of the lambda by reference.
    Steps steps;
    const RunContext ctx = s.b().context(a);
    EXPECT_EQ(refusal([&] { steps = s.b().plan(ctx); }), "(no error)");
    // Compared with the uninstall steps built directly from the same backend, answers and options,
    // so the general planning may add no step and leave none out.
    EXPECT_EQ(keys(steps), keys(_uninstall_steps(s.b(), a, s.b().options(a))));
    EXPECT_FALSE(steps.empty());
    EXPECT_FALSE(s.logged(lan_line()));
    EXPECT_TRUE(ctx.users.empty());
    // An uninstall settles no accounts, so it has no reason to ask the machine for one either; the
    // count of such queries stays at zero.
    EXPECT_EQ(s.user_queries, 0);
    // Only the query of what the tasks run, which changes nothing.
    for (const auto& c : s.exec.calls()) EXPECT_EQ(c.argv, read_script_command(task_query_script()).argv());
}

TEST(WindowsPlan, AnUninstallThatFindsNoInstallIsRefused) {
    const std::string other = "D:\\Apps\\Orvane";
    // The function prepares a fresh scene for its case, and the last field is the whole text the
    // plan must be refused with.
    struct Case {
        const char* name;
        std::function<void(Scene&)> machine;
        std::string refusal;
    };
    // A stray file in the program folder does not make an install. An uninstall entry or a service
    // that points to another folder does not make one here either, but it changes the message,
    // which then names that other folder.
    const Case cases[] = {
        {"nothing anywhere", [](Scene& s) { s.box.write(PROGRAM + "\\stray.txt", "x"); },
         t("installer.windows.nothing_to_uninstall", {{"where", PROGRAM}})},
        {"registered elsewhere",
         [&](Scene& s) {
             s.api->registry().set(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane",
                                   "InstallLocation", RegistryValue::string(other));
         },
         t("installer.windows.nothing_to_uninstall_elsewhere",
           {{"where", PROGRAM}, {"other", other}, {"folder", "\"" + other + "\""}})},
        {"a service elsewhere",
         [&](Scene& s) {
             // ImagePath holds the wrapper's full path in quotes, while the message must name
             // D:\Apps\Orvane. The quotes and the \service\OrvaneService.exe tail therefore have
             // to be taken off to find the folder.
             s.api->registry().set(HKLM, "SYSTEM\\CurrentControlSet\\Services\\Orvane", "ImagePath",
                                   RegistryValue::string("\"" + other + "\\service\\OrvaneService.exe\""));
         },
         t("installer.windows.nothing_to_uninstall_elsewhere",
           {{"where", PROGRAM}, {"other", other}, {"folder", "\"" + other + "\""}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        c.machine(s);
        const Answers a = s.answers(AnswersFields{.action = "uninstall"});
        EXPECT_EQ(refusal([&] { plan_of(s.b(), a); }), c.refusal);
        // Whatever the case, the user must be told the option that names another folder, or an
        // install outside the default one could not be reached from this message.
        EXPECT_NE(c.refusal.find("--install-dir"), std::string::npos);
        for (const auto& call : s.exec.calls()) EXPECT_EQ(call.argv, read_script_command(task_query_script()).argv());
    }
    // What a run killed halfway leaves (the service of this folder, the program files gone) is removed.
    Scene s;
    s.api->registry().set(HKLM, "SYSTEM\\CurrentControlSet\\Services\\Orvane", "ImagePath",
                          RegistryValue::string("\"" + PROGRAM + "\\service\\OrvaneService.exe\""));
    EXPECT_EQ(refusal([&] { plan_of(s.b(), s.answers(AnswersFields{.action = "uninstall"})); }), "(no error)");
}

// One install per machine: an install into another folder than the registered install's is refused before
// any step, naming the commands that upgrade or remove that one; into the same folder it goes on.
TEST(WindowsPlan, AnInstallIntoAnotherFolderThanTheRegisteredOneIsRefused) {
    // The space and the letter outside ASCII also test that the folder comes through the registry
    // and into the message unharmed.
    const std::string other = "C:\\Custom J\u00f6rg";
    // Here "where" is the folder of the registered install and "path" the one asked for, the
    // reverse of the uninstall message above, where "where" is the folder asked for. "folder"
    // repeats the registered one in quotes, as a command line needs it because of the space.
    const std::string refused = t("installer.windows.installed_elsewhere",
                                  {{"where", other}, {"path", PROGRAM}, {"folder", "\"" + other + "\""}});
    struct Case {
        const char* name;
        std::function<void(Scene&)> machine;
        std::string refusal;
    };
    const Case cases[] = {
        {"the entry elsewhere",
         [&](Scene& s) {
             s.api->registry().set(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane",
                                   "InstallLocation", RegistryValue::string(other));
         },
         refused},
        {"the service elsewhere",
         [&](Scene& s) {
             s.api->registry().set(HKLM, "SYSTEM\\CurrentControlSet\\Services\\Orvane", "ImagePath",
                                   RegistryValue::string("\"" + other + "\\service\\OrvaneService.exe\""));
         },
         refused},
        {"registered here, in other letter case",
         [&](Scene& s) {
             // Windows compares folder names without regard to case, so this spelling is the
             // default program folder itself and the registered install is not elsewhere.
             s.api->registry().set(HKLM, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane",
                                   "InstallLocation", RegistryValue::string("c:\\program files\\orvane"));
         },
         "(no error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        c.machine(s);
        for (const char* action : {"install", "upgrade"}) {
            // An upgrade needs a manifest in the program folder, or it could be refused as not
            // installed instead. The install pass comes first in the same scene, so it still sees
            // a folder without one.
            if (std::string(action) == "upgrade")
                s.box.write(PROGRAM + "\\install.json", R"({"format": "orvane-install"})");
            const Answers a = s.answers(AnswersFields{.action = action});
            const std::string got = refusal([&] { plan_of(s.b(), a); });
            // For the folder that matches, another check may still refuse the plan. The test asks
            // only that the message does not speak of an existing install.
            if (c.refusal == "(no error)")
                EXPECT_EQ(got.find("already installed"), std::string::npos) << got;
            else
                EXPECT_EQ(got, c.refusal);
        }
        // A refused plan only read the machine (the upgrade's query of the operators).
        if (c.refusal != "(no error)") {
            // A PowerShell command with the Get- verb reads and changes nothing, so each call made
            // before the refusal has to carry one in its script, the last argument.
            for (const auto& call : s.exec.calls()) EXPECT_NE(call.argv.back().find("Get-"), std::string::npos);
        }
        // The wizard's folders page says the same.
        EXPECT_EQ(s.b().folder_refusal(Folders{fs::path(PROGRAM), fs::path(DATA)}),
                  c.refusal == "(no error)" ? std::nullopt : std::optional<std::string>(c.refusal));
    }
}

TEST(WindowsPlan, ServiceStepRegistersThenTheTwoTasksThenTheFirewall) {
    struct Case {
        const char* name;
        std::optional<std::string> user;
        std::string user_in_script;
    };
    const Case cases[] = {{"a user", "alice", "alice"}, {"no user", std::nullopt, ""}};
    for (const auto& c : cases) {
        Scene s;
        // The backend is given a wrapper file of its own, so the service step has one to put in
        // place and does not need to download it.
        write_file(s.tmp / "WinSW-x64.exe", "MZ wrapper");
        s.options.winsw = s.tmp / "WinSW-x64.exe";
        const Steps steps = plan_of(s.b(), s.answers(AnswersFields{.user = c.user}));
        // Planning may have queried the machine already. Clearing the record leaves just the calls
        // of the step under test, which the count and the last position below depend on.
        s.exec.clear_calls();
        ASSERT_EQ(steps[3].key, "service_firewall");
        steps[3].perform();
        const auto calls = s.exec.calls();
        std::vector<std::size_t> at;  // where the wrapper install, the two scripts and the firewall stand
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto& argv = calls[i].argv;
            if (argv.size() == 2 && argv[1] == "install") at.push_back(i);
            // The parts are powershell, -NoProfile, -ExecutionPolicy, Bypass, -Command and the
            // script, so the word -Command stands at index 4 and the script at index 5.
            if (argv.size() == 6 && argv[0] == "powershell" && argv[4] == "-Command") {
                EXPECT_EQ(argv[5].find("-m orvane "), std::string::npos) << c.name;
                at.push_back(i);
            }
            if (!argv.empty() && argv[0] == "netsh") at.push_back(i);
        }
        // An assertion that ends the test, because the lines below read at[0] to at[3] and would
        // run past the end of a shorter list.
        ASSERT_EQ(at.size(), 4u) << c.name << "\n" << s.exec.transcript();
        EXPECT_EQ(calls[at[0]].argv[0], "C:\\Program Files\\Orvane\\service\\OrvaneService.exe");
        const ProductOptions o = s.b().options(s.answers(AnswersFields{.user = c.user}));
        std::string endpoint = windows_steps::endpoint_task_script(o);
        // The shared builder writes the command as a Python module start, while the packaged
        // program is started directly. Erasing each "-m orvane ", 10 characters with its last
        // space, turns the one text into the other. The search starts over after each erasure, so
        // repeated ones go too.
        for (std::size_t p = endpoint.find("-m orvane "); p != std::string::npos; p = endpoint.find("-m orvane "))
            endpoint.erase(p, 10);
        EXPECT_EQ(calls[at[1]].argv[5], endpoint) << c.name;
        EXPECT_NE(endpoint.find("endpoint-helper"), std::string::npos);
        // Without a user the script is built with an empty name, and the task is registered all
        // the same.
        EXPECT_EQ(calls[at[2]].argv[5],
                  update_helper::task_script("C:\\Program Files\\Orvane\\app\\orvane-core.exe",
                                             "C:\\Program Files\\Orvane\\app", "Orvane Operators", c.user_in_script))
            << c.name;
        EXPECT_EQ(calls[at[3]].argv, (Words{"netsh", "advfirewall", "firewall", "delete", "rule", "name=Orvane"}))
            << c.name;
        // The delete is the step's last call: under these answers the old rule is cleared and no
        // command that adds a new one follows.
        EXPECT_EQ(at[3], calls.size() - 1) << c.name;
    }
}

TEST(WindowsPlan, PlanSettlesTheUsers) {
    Scene s;
    s.invoking = "alice";
    const RunContext ctx = s.b().context(s.answers());
    s.b().plan(ctx);
    // The account is held in two lists, one of the users to act on and one for the manifest. Here
    // both come to the same single name.
    EXPECT_EQ(ctx.users, Words{"alice"});
    EXPECT_EQ(ctx.record_users, Words{"alice"});
    // The steps write what the context settled: the manifest records the accounts, and the operators
    // group step adds the first of them.
    const ProductOptions o = s.b().options(ctx);
    EXPECT_EQ(o.user, std::optional<std::string>("alice"));
    EXPECT_EQ(o.record_users, Words{"alice"});
    // An uninstall settles nobody, whatever an earlier run of this backend settled.
    const RunContext later = s.b().context(s.answers(AnswersFields{.action = "uninstall"}));
    EXPECT_TRUE(later.users.empty());
    EXPECT_EQ(s.b().options(later).user, std::nullopt);
}

TEST(WindowsPlan, CopyStepPreparesTheFolderAndKeepsTheOldApp) {
    Scene s;
    s.manifest(R"({"format": "orvane-install"})");
    // The payload has no old.dll, so this file tells the two app folders apart. Finding it in
    // app.old and not in app shows that the old folder was set aside whole and not overwritten
    // file by file, which is what lets a rollback put it back.
    s.box.write(std::string(PROGRAM) + "\\app\\old.dll", "old");
    const Steps steps = plan_of(s.b(), s.answers(AnswersFields{.action = "upgrade"}));
    s.exec.clear_calls();
    steps[1].perform();
    EXPECT_TRUE(s.box.exists(std::string(PROGRAM) + "\\app\\orvane-core.exe"));
    EXPECT_FALSE(s.box.exists(std::string(PROGRAM) + "\\app\\old.dll"));
    EXPECT_TRUE(s.box.exists(std::string(PROGRAM) + "\\app.old\\old.dll"));
    EXPECT_TRUE(s.commands().empty()) << "the default program folder gets no access list: " << s.exec.transcript();
}

TEST(WindowsPlan, StopStepStopsTheServiceThenWhatHoldsTheFolder) {
    Scene s;
    // The service is reported as stopped from the first query on, yet sc stop is still sent, as
    // the second command shows.
    s.exec.on({"sc", "query", "Orvane"}).returns(0, "SERVICE_NAME: Orvane\n        STATE              : 1  STOPPED\n");
    const Steps steps = plan_of(s.b(), s.answers());
    steps[0].perform();
    const auto lines = s.commands();
    ASSERT_GE(lines.size(), 5u) << s.exec.transcript();
    EXPECT_EQ(lines[0], "sc query Orvane");
    EXPECT_EQ(lines[1], "sc stop Orvane");
    // The end of the helper task and the PowerShell call are looked for anywhere in the record;
    // only the first two commands have a fixed place.
    EXPECT_TRUE(s.exec.ran({"schtasks", "/end", "/tn", "\\Orvane\\EndpointHelper"})) << s.exec.transcript();
    EXPECT_TRUE(s.exec.ran_prefix({"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}));
    EXPECT_EQ(s.sleeps.back(), std::chrono::milliseconds(2000));
}

TEST(WindowsPlan, TimeAndStartSteps) {
    Scene s;
    const Steps steps = plan_of(s.b(), s.answers(AnswersFields{.tray = false}));
    ASSERT_EQ(keys(steps).back(), "start");
    // Position 5 is windows_time and 6 is start, because these answers give the full plan of seven
    // steps. A step added in front of them would shift both numbers.
    steps[5].perform();
    // The time commands for the default peers: `options` sets none.
    const auto expected = w32time_cmds(DEFAULT_PEERS);
    const auto calls = s.exec.calls();
    // The counts must agree before the loop, which reads the expected list by the index of the
    // calls made.
    ASSERT_EQ(calls.size(), expected.size()) << s.exec.transcript();
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].argv, expected[i]);
    s.exec.clear_calls();
    steps[6].perform();  // no tray part: the service start alone
    EXPECT_EQ(s.commands(), Words{"sc start Orvane"});
}

TEST(WindowsPlan, StartWithTheTrayStartsTheServiceFirst) {
    Scene s;
    const Steps steps = plan_of(s.b(), s.answers(AnswersFields{.tray = true}));
    // The tray part may fail in this scene, and that is accepted as long as the service start was
    // sent before it. Any exception other than InstallError still fails the test.
    try {
        steps.back().perform();
    } catch (const InstallError&) {
        // the tray part
    }
    ASSERT_FALSE(s.commands().empty());
    EXPECT_EQ(s.commands().front(), "sc start Orvane");
}

TEST(WindowsPlan, AFailingDataFolderLeavesTheRecordsOfItsStepUnwritten) {
    Scene s;
    // With an agreement in the payload and both answers given, the step has a licence record and a
    // crash report choice to write. Without them, finding no such records at the end would prove
    // nothing.
    write_file(s.payload / "EULA.txt", "the agreement");
    // The access list of the data folder is refused in the middle of the step. By then config.toml
    // and logs exist; the records must wait for the access list, so none of them may be found
    // afterwards.
    s.exec.on_prefix({"icacls", DATA}).returns(5, "Access is denied.");
    const Steps steps = plan_of(s.b(), s.answers(AnswersFields{.accept_licence = true, .crash_reports = true}));
    ASSERT_EQ(steps[2].key, "operators_group");
    EXPECT_THROW(steps[2].perform(), InstallError);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(s.box.local(DATA))) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Words{"config.toml", "logs"}));
}

}  // namespace
}  // namespace orvane::install::routine::windows_os::testing
