// The undo plan of a Windows install: snapshots taken before the run, one undo per step key, and what
// each undo puts back on the sandboxed machine.
#include <gtest/gtest.h>

#include "install/routine/windows/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/install/routine/tree.hpp"

namespace orvane::install::routine::windows_os::testing {
namespace {

using platform::RegistryRoot;
using platform::RegistryValue;
constexpr auto HKLM = RegistryRoot::local_machine;
const std::string UNINSTALL = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane";
const std::string RUN = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

void undo(rollback::Plan& plan, const std::string& key) { plan.undos.at(key)(); }

TEST(UndoPlan, OneUndoPerInstallStep) {
    StepScene s;
    auto plan = s.undo_plan(install_answers());
    std::vector<std::string> keys;
    for (const auto& [k, v] : plan.undos) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"copy_files", "operators_group", "service_firewall", "start",
                                              "start_menu", "stop_service", "windows_time"}));
    plan.finish(false);
}

TEST(UndoPlan, SnapshotsAskWithoutChangingAnything) {
    StepScene s;
    s.installed_service(true);
    s.box.write(PROGRAM + "\\install.json", R"({"format": "orvane-install"})");  // an upgrade needs an install
    auto plan = s.undo_plan(install_answers("upgrade"));
    for (const auto& c : s.exec.calls()) {
        const std::string line = c.line();
        EXPECT_TRUE(
            line == "sc query Orvane" || line == "net localgroup Orvane Operators" ||
            line.rfind("powershell -NoProfile -Command " + std::string(UTF8_CONSOLE) + "Get-LocalGroupMember", 0) == 0)
            << line;
    }
    plan.finish(false);
}

TEST(UndoPlan, StopUndoStartsAServiceThatRan) {
    StepScene s;
    s.installed_service(true);
    s.box.write(PROGRAM + "\\install.json", R"({"format": "orvane-install"})");  // an upgrade needs an install
    auto plan = s.undo_plan(install_answers("upgrade"));
    s.exec.clear("running");
    s.exec.on({"sc", "start", "Orvane"}).returns(1056);  // it came back by itself meanwhile
    undo(plan, "stop_service");
    EXPECT_TRUE(s.exec.ran({"sc", "start", "Orvane"}));
    plan.finish(false);
}

TEST(UndoPlan, NewGroupIsDeletedExistingOneLosesOnlyNewMembers) {
    {
        StepScene s;
        auto plan = s.undo_plan(install_answers());
        s.exec.set("group");
        undo(plan, "operators_group");
        EXPECT_TRUE(s.exec.ran({"net", "localgroup", "Orvane Operators", "/delete"}));
        EXPECT_FALSE(s.exec.has("group"));
        plan.finish(false);
    }
    {
        StepScene s;
        s.exec.set("group");
        s.group_members({"PC\\Alice"});
        // The run's users, as an upgrade takes them from the manifest: bob and alice.
        s.box.write(PROGRAM + "\\install.json", R"({"format": "orvane-install", "users": ["bob", "alice"]})");
        auto plan = s.undo_plan(Answers(AnswersFields{.action = "upgrade"}));
        undo(plan, "operators_group");
        EXPECT_TRUE(s.exec.ran({"net", "localgroup", "Orvane Operators", "bob", "/delete"}));
        EXPECT_FALSE(s.exec.ran_prefix({"net", "localgroup", "Orvane Operators", "alice"}));
        EXPECT_FALSE(s.exec.ran({"net", "localgroup", "Orvane Operators", "/delete"}));
        plan.finish(false);
    }
}

TEST(UndoPlan, AMemberNamedOutsideTheOemCodePageIsNotRemoved) {
    // Иван was in the group before the run; the query's output reaches the undo as the runner reads it
    // (scene.hpp's as_read), so a name read as "????" would not match and Иван would be removed.
    const std::string ivan = "\u0418\u0432\u0430\u043d";
    StepScene s;
    s.exec.set("group");
    s.group_members({"PC\\" + ivan});
    s.box.write(PROGRAM + "\\install.json",
                R"({"format": "orvane-install", "users": ["bob", "\u0418\u0432\u0430\u043d"]})");
    auto plan = s.undo_plan(Answers(AnswersFields{.action = "upgrade"}));
    undo(plan, "operators_group");
    EXPECT_TRUE(s.exec.ran({"net", "localgroup", "Orvane Operators", "bob", "/delete"}));
    EXPECT_FALSE(s.exec.ran_prefix({"net", "localgroup", "Orvane Operators", ivan}));
    plan.finish(false);
}

TEST(UndoPlan, DataFolderEntriesByWhatWasThere) {
    {
        StepScene s;  // no data folder before: it goes whole
        auto plan = s.undo_plan(install_answers());
        s.box.write(DATA + "\\config.toml", "new");
        undo(plan, "operators_group");
        EXPECT_FALSE(s.box.exists(DATA));
        plan.finish(false);
    }
    {
        StepScene s;  // an existing one loses only what is new; old files keep what the step wrote
        s.box.write(DATA + "\\config.toml", "old");
        auto plan = s.undo_plan(install_answers());
        s.box.write(DATA + "\\config.toml", "changed");
        s.box.write(DATA + "\\logs\\x.log", "new");
        undo(plan, "operators_group");
        EXPECT_EQ(s.box.read(DATA + "\\config.toml"), "changed");
        EXPECT_FALSE(s.box.exists(DATA + "\\logs"));
        plan.finish(false);
    }
    {
        StepScene s;  // there but not listable: left alone with a warning
        s.box.write(DATA, "a file where the folder should be");
        // The plan refuses such a data folder; the step's undo still copes with one it cannot list.
        rollback::Plan plan;
        plan.add("operators_group", _undo_group(s.b(), s.options(install_answers())));
        undo(plan, "operators_group");
        EXPECT_EQ(s.box.read(DATA), "a file where the folder should be");
        EXPECT_TRUE(s.logged("warn: could not list " + DATA + " before the run, so it is left as it is"));
        plan.finish(false);
    }
}

TEST(UndoPlan, NewServiceIsRemovedWithTheShellEntriesOfANewProgramFolder) {
    StepScene s;
    auto plan = s.undo_plan(install_answers());
    s.exec.set("service");
    s.exec.set("running");
    s.box.write(WINSW, "MZ");
    s.box.write(LNK, "lnk");
    s.api->registry().set(HKLM, UNINSTALL, "DisplayName", RegistryValue::string("Orvane"));
    undo(plan, "service_firewall");
    EXPECT_FALSE(s.exec.has("service"));
    EXPECT_FALSE(s.box.exists(PROGRAM + "\\service"));
    EXPECT_FALSE(s.box.exists(LNK));
    EXPECT_FALSE(s.api->registry().has_key(HKLM, UNINSTALL));
    EXPECT_FALSE(s.exec.ran_prefix({"net", "localgroup", "Orvane Operators", "/delete"}));
    plan.finish(false);
}

TEST(UndoPlan, ServiceOfThisRunOnAnExistingProgramFolderTakesItsTasksRuleAndRunValue) {
    StepScene s;
    // A program folder from before, but no service: whatever the service step registers is this run's.
    s.box.write(PROGRAM + "\\install.json", R"({"format": "orvane-install"})");
    auto plan = s.undo_plan(install_answers("repair"));
    // What the step registered before a later part of the run failed.
    s.exec.set("service");
    s.api->registry().set(HKLM, RUN, "OrvaneTray",
                          RegistryValue::string("\"C:\\Program Files\\Orvane\\app\\orvane.exe\" tray"));
    undo(plan, "service_firewall");
    EXPECT_FALSE(s.exec.has("service"));
    for (const char* task : {"\\Orvane\\EndpointHelper", "\\Orvane\\Update", "\\Orvane\\UpdateRun"})
        EXPECT_TRUE(s.exec.ran({"schtasks", "/delete", "/tn", task, "/f"})) << task;
    EXPECT_TRUE(s.exec.ran({"netsh", "advfirewall", "firewall", "delete", "rule", "name=Orvane"}));
    EXPECT_FALSE(s.api->registry().value(HKLM, RUN, "OrvaneTray"));
    EXPECT_FALSE(s.box.exists(PROGRAM + "\\service"));
    EXPECT_TRUE(s.box.exists(PROGRAM + "\\install.json"));
    // The operators group is the group step's undo to decide.
    EXPECT_FALSE(s.exec.ran_prefix({"net", "localgroup", "Orvane Operators", "/delete"}));
    plan.finish(false);
}

TEST(UndoPlan, UpgradeWhoseServiceWasDeletedGetsTheOldOneBack) {
    StepScene s;
    s.installed_service(false);
    s.box.write(WINSW, "MZ old wrapper");
    s.box.write(WINSW_XML, "<service>old</service>");
    s.box.write(PROGRAM + "\\install.json", R"({"format": "orvane-install"})");  // an upgrade needs an install
    auto plan = s.undo_plan(install_answers("upgrade"));
    // The step deleted the service and wrote new files before it failed.
    s.exec.clear("service");
    s.box.write(WINSW, "MZ new wrapper");
    s.box.write(WINSW_XML, "<service>new</service>");
    undo(plan, "service_firewall");
    EXPECT_EQ(s.box.read(WINSW), "MZ old wrapper");
    EXPECT_EQ(s.box.read(WINSW_XML), "<service>old</service>");
    EXPECT_TRUE(s.exec.ran({WINSW, "install"}));
    EXPECT_TRUE(s.exec.ran_prefix({"sc", "config", "Orvane"}));
    plan.finish(false);
}

TEST(UndoPlan, UpgradeWithTheNewServiceRegisteredOnlyGetsItsFilesBack) {
    StepScene s;
    s.installed_service(false);
    s.box.write(WINSW, "MZ old wrapper");
    s.box.write(PROGRAM + "\\install.json", R"({"format": "orvane-install"})");  // an upgrade needs an install
    auto plan = s.undo_plan(install_answers("upgrade"));
    s.box.write(WINSW, "MZ new wrapper");
    s.box.write(WINSW_XML, "<service>new</service>");
    undo(plan, "service_firewall");
    EXPECT_EQ(s.box.read(WINSW), "MZ old wrapper");
    EXPECT_FALSE(s.box.exists(WINSW_XML));
    EXPECT_FALSE(s.exec.ran({WINSW, "install"}));
    plan.finish(false);
}

TEST(UndoPlan, ShellUndoRestoresJournaledFiles) {
    StepScene s;
    s.box.write(PROGRAM + "\\install.json", R"({"format": "orvane-install", "version": "old"})");
    s.box.write(PROGRAM + "\\Orvane.ico", "old icon");
    auto plan = s.undo_plan(install_answers("repair"));
    s.box.write(PROGRAM + "\\install.json", "new");
    s.box.write(PROGRAM + "\\Orvane.ico", "new icon");
    s.box.write(PROGRAM + "\\Orvane.png", "new png");
    s.box.write(PROGRAM + "\\uninstall\\orvane-installer.exe", "MZ");
    s.box.write(LNK, "lnk");
    undo(plan, "start_menu");
    EXPECT_EQ(s.box.read(PROGRAM + "\\install.json"), R"({"format": "orvane-install", "version": "old"})");
    EXPECT_EQ(s.box.read(PROGRAM + "\\Orvane.ico"), "old icon");
    EXPECT_FALSE(s.box.exists(PROGRAM + "\\Orvane.png"));
    EXPECT_FALSE(s.box.exists(PROGRAM + "\\uninstall\\orvane-installer.exe"));
    EXPECT_FALSE(s.box.exists(LNK));
    EXPECT_FALSE(s.exec.ran_prefix({"reg"}));  // an earlier install keeps its registry entries
    plan.finish(false);
}

TEST(UndoPlan, TimeAndStartUndos) {
    StepScene s;
    auto plan = s.undo_plan(install_answers());
    undo(plan, "windows_time");
    EXPECT_TRUE(s.logged("Left the Windows Time settings as they are."));
    s.installed_service(true);
    undo(plan, "start");
    EXPECT_TRUE(s.exec.ran({"sc", "stop", "Orvane"}));
    plan.finish(false);
}

TEST(UndoPlan, KeptAppGoesOnlyAfterFullSuccess) {
    for (bool ok : {false, true}) {
        StepScene s;
        s.box.write(PROGRAM + "\\app\\orvane-core.exe", "MZ");
        s.box.write(PROGRAM + "\\install.json", R"({"format": "orvane-install"})");  // an upgrade needs an install
        auto plan = s.undo_plan(install_answers("upgrade"));
        s.box.write(PROGRAM + "\\app.old\\orvane-core.exe", "MZ old");
        plan.finish(ok);
        EXPECT_EQ(s.box.exists(PROGRAM + "\\app.old"), !ok);
    }
}

TEST(UndoPlan, CopyUndoPutsTheKeptAppBack) {
    StepScene s;
    s.box.write(PROGRAM + "\\app\\orvane-core.exe", "MZ old");
    s.box.write(PROGRAM + "\\install.json", R"({"format": "orvane-install"})");  // an upgrade needs an install
    auto plan = s.undo_plan(install_answers("upgrade"));
    // What the swap leaves: the old tree aside with its record, the new one in place.
    fs::rename(s.local(PROGRAM + "\\app"), s.local(PROGRAM) / "app.old");
    s.box.write(PROGRAM + "\\app.old\\" + std::string(MOVED_ASIDE_MARKER), "");
    s.box.write(PROGRAM + "\\app\\orvane-core.exe", "MZ new");
    undo(plan, "copy_files");
    EXPECT_FALSE(s.box.exists(PROGRAM + "\\app\\" + std::string(MOVED_ASIDE_MARKER)));
    EXPECT_EQ(s.box.read(PROGRAM + "\\app\\orvane-core.exe"), "MZ old");
    EXPECT_FALSE(s.box.exists(PROGRAM + "\\app.old"));
    EXPECT_TRUE(s.box.exists(PROGRAM));
    plan.finish(false);
}

TEST(UndoPlan, FailedUndoDoesNotStopTheEarlierOnes) {
    StepScene s;
    s.exec.on({"sc", "delete", "Orvane"}).returns(5, "Access is denied.");
    auto plan = s.undo_plan(install_answers());
    s.exec.set("service");
    s.exec.set("group");
    s.box.write(PROGRAM + "\\app\\orvane-core.exe", "MZ");
    const std::vector<rollback::RanStep> ran = {{"stop_service", "Stop"},
                                                {"copy_files", "Copy"},
                                                {"operators_group", "Group"},
                                                {"service_firewall", "Service"}};
    const auto failed = rollback::rollback(plan, ran, s.log);
    EXPECT_EQ(failed, std::vector<std::string>{"Service"});
    EXPECT_FALSE(s.exec.has("group"));
    EXPECT_FALSE(s.box.exists(PROGRAM));
    EXPECT_TRUE(s.logged_part("could not undo 'Service'"));
    plan.finish(false);
}

}  // namespace
}  // namespace orvane::install::routine::windows_os::testing
