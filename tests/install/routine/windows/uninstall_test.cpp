// The Windows uninstall plan: the registrations, the program files (only of a real install), the deferred
// clean-up under RunOnce, and the data removal with the folders it refuses.
#include <gtest/gtest.h>

#include "install/routine/windows/scene.hpp"
#include "orvane/errors.hpp"
#include "support/refusal.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::windows_os::testing {
namespace {

using platform::RegistryRoot;
using platform::RegistryValue;
// The registrations in these tests all sit under the machine-wide root, so the key paths below are
// written without it and every registry call passes HKLM first.
constexpr auto HKLM = RegistryRoot::local_machine;
const std::string RUNONCE = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const std::string RUN = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string UNINSTALL = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane";
const std::string SERVICE = "SYSTEM\\CurrentControlSet\\Services\\Orvane";
constexpr const char* TASKS[] = {"\\Orvane\\EndpointHelper", "\\Orvane\\Update", "\\Orvane\\UpdateRun"};

// Adds to the step scene what an uninstall needs: a finished install to remove, the plan built
// from some answers, a runner that collects failures, and a reader for the clean-up left to
// RunOnce. A test usually sets up the machine first, then calls run, then looks at the box, the
// registry and the recorded commands.
struct UninstallScene : StepScene {
    using StepScene::StepScene;
    // An install as the installer leaves it.
    void installed() {
        // The manifest is JSON, so its backslashes must be doubled in the text. The four in the
        // C++ literal become two in the file, and a JSON reader gets C:\ProgramData\Orvane.
        box.write(PROGRAM + "\\install.json", R"({"format": "orvane-install", "data_dir": ")" +
                                                  std::string("C:\\\\ProgramData\\\\Orvane") + R"("})");
        box.write(PROGRAM + "\\app\\orvane-core.exe", "MZ");
        // A second program folder next to app. OtherFilesKeepTheProgramFolder compares the whole
        // tree afterwards, so a removal that forgot this one would show there.
        box.write(PROGRAM + "\\app.old\\orvane-core.exe", "MZ old");
        box.write(PROGRAM + "\\service\\OrvaneService.exe", "MZ");
        box.write(PROGRAM + "\\update\\x.zip", "zip");
        box.write(PROGRAM + "\\Orvane.ico", "ico");
        box.write(PROGRAM + "\\Orvane.png", "png");
        box.write(PROGRAM + "\\uninstall\\orvane-installer.exe", "MZ kept");
        box.write(DATA + "\\config.toml", "x");
        box.write(LNK, "lnk");
        registered(PROGRAM);
    }
    // The registrations an install in `folder` leaves: the entry, the tray's start, the service and the
    // tasks, each naming what is in that folder.
    void registered(const std::string& folder) {
        auto& reg = api->registry();
        reg.set(HKLM, UNINSTALL, "InstallLocation", RegistryValue::string(folder));
        // The program path is stored between double quotes because the usual folder, C:\Program
        // Files\Orvane, holds a space. The service's ImagePath below has the same form, so code
        // that compares folders has to take the quotes off first.
        reg.set(HKLM, RUN, "OrvaneTray", RegistryValue::string("\"" + folder + "\\app\\orvane-tray.exe\" tray"));
        reg.set(HKLM, SERVICE, "ImagePath", RegistryValue::string("\"" + folder + "\\service\\OrvaneService.exe\""));
        std::string tasks;
        // Gives the answer of the task query: one line per task, with its name and the program it
        // starts parted by a bar and closed by CR LF. The program path is what ties a task to an
        // install folder.
        for (const char* task : TASKS)
            tasks += std::string("TASK ") + task + "|" + folder + "\\app\\runtime\\pythonw.exe\r\n";
        exec.on(read_script_command(task_query_script()).argv()).returns(0, tasks);
    }
    // Builds the plan without running it. The same answers go to the plan and to the options, so
    // the two cannot disagree on folders or on the data removal.
    Steps steps(const Answers& a) { return _uninstall_steps(b(), a, options(a)); }
    // Runs every step as the executor does for an uninstall: a failure does not stop the next one.
    std::vector<std::string> run(const Answers& a) {
        // An empty result means that no step threw. Otherwise an entry holds the step's key and
        // its message, as in "remove_data: ...", so a test can tell which step failed and that the
        // others went on.
        std::vector<std::string> failed;
        for (const auto& st : steps(a)) {
            try {
                st.perform();
            } catch (const std::exception& e) {
                failed.push_back(st.key + ": " + e.what());
            }
        }
        return failed;
    }
    // Gives the command stored for the next start of Windows, or nothing when no clean-up was
    // left. Nothing is the right result when the uninstaller runs from outside the program folder.
    std::optional<std::string> cleanup() {
        auto v = api->registry().value(HKLM, RUNONCE, "OrvaneCleanup");
        if (!v) return std::nullopt;
        return v->text;
    }
};

// Sets the action and the data choice alone; the folders stay unset, so these uninstalls work on
// the default program and data folders.
Answers uninstall(bool remove_data = false) {
    return Answers(AnswersFields{.action = "uninstall", .remove_data = remove_data});
}

// Options for an uninstaller started from the copy inside the program folder. Windows does not
// delete a program while it runs, so this is the case in which part of the removal has to wait.
WindowsBackendOptions from_kept_copy(UninstallScene& s) {
    WindowsBackendOptions o;
    o.installer_src = s.local(PROGRAM + "\\uninstall\\orvane-installer.exe");
    return o;
}

// The data choice changes the last step and nothing else: there are four steps either way, with
// the data last. A plan may be built just to show it, so building it must not start a command.
TEST(UninstallPlan, FourStepsAndBuildingRunsNothing) {
    UninstallScene s;
    auto keys = [](const Steps& st) {
        std::vector<std::string> k;
        for (const auto& x : st) k.push_back(x.key);
        return k;
    };
    EXPECT_EQ(keys(s.steps(uninstall())),
              (std::vector<std::string>{"remove_service", "remove_start_menu", "remove_app", "keep_data"}));
    EXPECT_EQ(keys(s.steps(uninstall(true))),
              (std::vector<std::string>{"remove_service", "remove_start_menu", "remove_app", "remove_data"}));
    EXPECT_TRUE(s.exec.calls().empty());
}

// The scene's default installer is not the kept copy, so no file of the install is in use. Program
// folder, data, shortcut, service and group all go in this one run, and no RunOnce value may be
// left behind.
TEST(UninstallPlan, FromAnotherCopyRemovesEverythingAtOnce) {
    UninstallScene s;
    s.installed();
    s.installed_service(true);
    // Marks the group as present, so that its absence after the run proves a removal and not just
    // an empty start.
    s.exec.set("group");
    EXPECT_TRUE(s.run(uninstall(true)).empty());
    EXPECT_FALSE(s.exec.has("service"));
    EXPECT_FALSE(s.exec.has("group"));
    EXPECT_FALSE(s.box.exists(PROGRAM));
    EXPECT_FALSE(s.box.exists(DATA));
    EXPECT_FALSE(s.box.exists(LNK));
    EXPECT_FALSE(s.cleanup());
    for (const char* task : {"\\Orvane\\EndpointHelper", "\\Orvane\\Update", "\\Orvane\\UpdateRun"})
        EXPECT_TRUE(s.exec.ran({"schtasks", "/delete", "/tn", task, "/f"}));
    EXPECT_TRUE(s.exec.ran({"netsh", "advfirewall", "firewall", "delete", "rule", "name=Orvane"}));
}

// An install in the program folder while the machine's registrations are another folder's: those stay.
TEST(UninstallPlan, RegistrationsOfAnotherFolderStay) {
    const std::string other = "D:\\Apps\\Orvane";
    UninstallScene s;
    s.installed();
    // Writes over the values that installed() has just set, so the entry, the tray's start and the
    // service now name the other folder while the files in the default folder remain.
    s.registered(other);
    s.installed_service(true);
    s.exec.set("group");
    s.box.write(other + "\\install.json", R"({"format": "orvane-install"})");
    // Leaving another install's registrations alone is a normal outcome: the steps report it in
    // the log and do not fail.
    EXPECT_TRUE(s.run(uninstall(true)).empty());
    EXPECT_TRUE(s.exec.has("service"));
    EXPECT_TRUE(s.exec.has("running"));
    EXPECT_TRUE(s.exec.has("group"));
    // Neither a task nor the firewall rule is touched, not even by a command that would have
    // failed. The service checks that follow rule out a stop as well as a delete, since stopping
    // it would already break the other install.
    EXPECT_EQ(s.ran({"schtasks", "netsh"}), std::vector<std::string>{});
    EXPECT_FALSE(s.exec.ran_prefix({"sc", "delete"}));
    EXPECT_FALSE(s.exec.ran_prefix({"sc", "stop"}));
    EXPECT_TRUE(s.api->registry().value(HKLM, UNINSTALL, "InstallLocation"));
    EXPECT_TRUE(s.api->registry().value(HKLM, RUN, "OrvaneTray"));
    EXPECT_TRUE(s.box.exists(LNK));
    EXPECT_TRUE(s.box.exists(other + "\\install.json"));
    // This folder's own files go.
    EXPECT_FALSE(s.box.exists(PROGRAM + "\\app"));
    // The log names the program from the service's ImagePath without its quotes, which tells the
    // user which install still owns the service.
    EXPECT_TRUE(s.logged_part("Left the service Orvane in place: it runs " + other + "\\service\\OrvaneService.exe"));
    EXPECT_TRUE(s.logged_part("they are the install's in " + other));
}

// An earlier folder left without its entry (an earlier version installed again elsewhere), uninstalled
// with --remove-data: the data folder is machine-wide, and goes only when no other registered install uses
// it; else it stays, with a line saying why.
TEST(UninstallPlan, TheDataOfAnotherRegisteredInstallStays) {
    // The space and the letter outside ASCII make sure that the folder survives the way through
    // the registry, the task list and the log line unchanged.
    const std::string other = "C:\\Custom J\u00f6rg";
    struct Case {
        const char* name;
        std::optional<std::string> other_manifest;  // none: the other folder holds no manifest
        bool kept;
    };
    // The data goes in the last case alone, where the other install clearly uses D:\OrvaneData.
    // The first path differs from the default just in letter case and still counts as the same
    // folder, a folder inside counts as use, and a missing manifest or entry is read in favour of
    // keeping.
    const Case cases[] = {
        {"it records this data folder", R"({"format": "orvane-install", "data_dir": "c:\\programdata\\ORVANE"})", true},
        {"it records a folder inside it",
         R"({"format": "orvane-install", "data_dir": "C:\\ProgramData\\Orvane\\second"})", true},
        {"it records none: the default", R"({"format": "orvane-install"})", true},
        {"no manifest tells", std::nullopt, true},
        {"it records another", R"({"format": "orvane-install", "data_dir": "D:\\OrvaneData"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UninstallScene s;
        s.installed();
        s.registered(other);
        s.installed_service(true);
        if (c.other_manifest) s.box.write(other + "\\install.json", *c.other_manifest);
        EXPECT_TRUE(s.run(uninstall(true)).empty());
        EXPECT_EQ(s.box.exists(DATA + "\\config.toml"), c.kept);
        // The reason must be logged exactly when the data stays. In the last case the line has to
        // be absent, so a message written regardless of the outcome would fail here.
        EXPECT_EQ(s.logged_part("Kept the data in " + DATA + ": the install in " + other), c.kept);
        EXPECT_FALSE(s.box.exists(PROGRAM + "\\app")) << "this folder's own files stay";
    }
}

// A task query that fails leaves the tasks: it cannot tell whose they are.
TEST(UninstallPlan, TasksOfUnknownProgramStay) {
    UninstallScene s;
    s.installed();
    // Replaces the task list that installed() prepared with a failing query, so there is no
    // program path to compare with the folder.
    s.exec.on(read_script_command(task_query_script()).argv()).returns(1, "", "no PowerShell");
    EXPECT_TRUE(s.run(uninstall()).empty());
    EXPECT_FALSE(s.exec.ran_prefix({"schtasks"}));
    EXPECT_TRUE(s.logged("Left the scheduled tasks of Orvane as they are."));
    // The doubt is limited to the tasks: the entry clearly names this folder and is removed as
    // usual, and the step does not fail.
    EXPECT_FALSE(s.api->registry().value(HKLM, UNINSTALL, "InstallLocation"));
}

// Uninstalling must also work on a machine where nothing is left, for instance a second time. Code
// 1 from schtasks and netsh, which they give here for a missing task or rule, therefore counts as
// done, with the data removal asked for and without.
TEST(UninstallPlan, NothingInstalledAcceptsTheAbsentCodes) {
    UninstallScene s;
    s.exec.on_prefix({"schtasks", "/delete"}).returns(1, "", "ERROR: The system cannot find the file specified.");
    s.exec.on_prefix({"netsh"}).returns(1, "No rules match the specified criteria.");
    EXPECT_EQ(s.run(uninstall(true)), std::vector<std::string>{});
    EXPECT_EQ(s.run(uninstall(false)), std::vector<std::string>{});
}

// The user's notes.txt must survive, and with it the folder that holds it, while everything the
// install put there goes.
TEST(UninstallPlan, OtherFilesKeepTheProgramFolder) {
    UninstallScene s;
    s.installed();
    s.box.write(PROGRAM + "\\notes.txt", "mine");
    EXPECT_TRUE(s.run(uninstall()).empty());
    // Compares the whole tree, where a closing backslash marks a folder. The shortcut is gone but
    // the Start Menu folders above it stay, and config.toml remains because the data removal was
    // not asked for.
    EXPECT_EQ(s.box.tree(),
              (std::vector<std::string>{"C:\\Program Files\\", "C:\\Program Files\\Orvane\\",
                                        "C:\\Program Files\\Orvane\\notes.txt", "C:\\ProgramData\\",
                                        "C:\\ProgramData\\Microsoft\\", "C:\\ProgramData\\Microsoft\\Windows\\",
                                        "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\",
                                        "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\",
                                        "C:\\ProgramData\\Orvane\\", "C:\\ProgramData\\Orvane\\config.toml"}));
    EXPECT_TRUE(s.logged("Left " + PROGRAM + ": it still holds other files."));
    EXPECT_TRUE(s.logged("Kept the data in " + DATA + ". To delete it, delete that folder as an administrator."));
}

// The subfolders have the right names, but there is neither an install.json nor the core program
// in app. Names alone are no proof of an install, so nothing may be deleted and the log says why.
TEST(UninstallPlan, FolderThatIsNoInstallIsLeftUntouched) {
    UninstallScene s;
    s.box.write(PROGRAM + "\\app\\readme.txt", "someone else's");
    s.box.write(PROGRAM + "\\service\\x.exe", "MZ");
    const auto before = s.box.tree();
    EXPECT_TRUE(s.run(uninstall()).empty());
    EXPECT_EQ(s.box.tree(), before);
    EXPECT_TRUE(s.logged_part("holds no Orvane install"));
}

// The counterpart of the test above: without a manifest, orvane-core.exe in app is enough to
// recognise an install. Once app is removed the program folder is empty and goes too.
TEST(UninstallPlan, AppWithTheCoreProgramCountsAsAnInstall) {
    UninstallScene s;
    s.box.write(PROGRAM + "\\app\\orvane-core.exe", "MZ");
    EXPECT_TRUE(s.run(uninstall()).empty());
    EXPECT_FALSE(s.box.exists(PROGRAM));
}

// One combination of the two choices that decide whether the log is deleted later. The expected
// result is written out in with_log and not computed, so the test does not repeat the rule it
// checks.
struct CleanupCase {
    const char* name;
    bool remove_data;
    bool default_log;
    bool with_log;  // the script also deletes the log and its folder
};

// Instantiated under the prefix Cases, these tests belong to the suite Cases/DeferredCleanup. That
// is why the plain TESTs further down can use the name DeferredCleanup without a clash of
// fixtures.
class DeferredCleanup : public ::testing::TestWithParam<CleanupCase> {};

TEST_P(DeferredCleanup, RunOnceRemovesTheFoldersAndMaybeTheLog) {
    const auto& c = GetParam();
    UninstallScene s;
    s.installed();
    s.rebuild(from_kept_copy(s));
    // The logs lie outside the program and data folders, so removing those cannot take the log
    // along and hide a missing del in the command.
    const fs::path log_dir = s.outside / "logs";
    LogDeps deps;
    // A log opened without a path asks this function for its default one. Pointing it into the
    // test's folder keeps the real default location untouched.
    deps.default_path = [&] { return log_dir / "orvane-installer.log"; };
    Log default_log(std::nullopt, {}, deps);
    Log named_log(log_dir / "named.log", {});
    s.b().set_log(c.default_log ? default_log : named_log);
    EXPECT_TRUE(s.run(uninstall(c.remove_data)).empty());
    // The running uninstaller and its folder stay for the clean-up.
    EXPECT_TRUE(s.box.exists(PROGRAM + "\\uninstall\\orvane-installer.exe"));
    EXPECT_FALSE(s.box.exists(PROGRAM + "\\app"));
    auto command = s.cleanup();
    ASSERT_TRUE(command);
    const std::string log_path = (c.default_log ? default_log : named_log).path().string();
    // The uninstall folder is removed with its content, but the program folder by a plain rmdir,
    // which works on an empty folder only: files of others keep it. The single & runs the next
    // command even if the one before failed.
    std::string want = "cmd /c rmdir /s /q \"" + PROGRAM + "\\uninstall\" & rmdir \"" + PROGRAM + "\"";
    // The log's folder is treated like the program folder: the file is deleted by name, and the
    // folder then goes only if nothing else is in it.
    if (c.with_log)
        want += " & del /f /q \"" + log_path + "\" & rmdir \"" + platform::WinPath(log_path).parent().str() + "\"";
    EXPECT_EQ(*command, want);
    // Counts bytes, of which there are never fewer than UTF-16 units, so passing here also means
    // passing the limit as Windows counts it.
    EXPECT_LE(command->size(), RUNONCE_MAX);
}

// The log goes only if the data goes and the log is the default one. A log the user named stays
// even with the data removed, and the default log stays when the data is kept. The case names
// become part of the test names, where googletest allows letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DeferredCleanup,
                         ::testing::Values(CleanupCase{"RemoveDataDefaultLog", true, true, true},
                                           CleanupCase{"RemoveDataNamedLog", true, false, false},
                                           CleanupCase{"KeepDataDefaultLog", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The longest program folder a plan accepts, by trying ever longer ones.
std::string longest_accepted(const std::string& log) {
    // Grows the folder by one letter until one more would be refused. The result is still
    // accepted, provided that "D:\x" was; the length check in the test below would expose a
    // refusal from the start.
    std::string dir = "D:\\";
    while (!cleanup_refusal(dir + "x", log)) dir += "x";
    return dir;
}

TEST(DeferredCleanup, LongestAcceptedFoldersFitInTheRunOnceLimit) {
    const std::string log = "C:\\ProgramData\\OrvaneSetup\\installer.log";
    const std::string longest = longest_accepted(log);
    // In the form the test above expects, the command takes 134 characters with this log plus
    // twice the folder's length. A folder of 60 characters thus makes 254.
    EXPECT_GE(longest.size(), 60u);  // room for the usual custom folders
    const std::string command = cleanup_command(longest + "\\uninstall", longest, log);
    EXPECT_LE(command.size(), RUNONCE_MAX) << command;
    // The limit is checked from both sides: the longest accepted folder fits, and one letter more
    // does not. A refusal that came too early would pass the first check but fail this one.
    EXPECT_GT(cleanup_command(longest + "x\\uninstall", longest + "x", log).size(), RUNONCE_MAX);
    const auto refusal = cleanup_refusal(longest + "x", log);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find(longest + "x"), std::string::npos) << *refusal;
    // Without the log the same folder leaves even more room.
    EXPECT_FALSE(cleanup_refusal(longest + "x", std::nullopt));
}

TEST(DeferredCleanup, LengthIsCountedInCharactersAsWindowsCountsThem) {
    EXPECT_EQ(utf16_units(""), 0u);
    // The accented letter takes two bytes but one UTF-16 unit, so the eight bytes count as seven.
    EXPECT_EQ(utf16_units("C:\\Jos\u00e9"), 7u);
    EXPECT_EQ(utf16_units("\u041e\u0440\u0432\u0435\u0439\u043d"), 6u);  // Cyrillic: two bytes each
    EXPECT_EQ(utf16_units("\u6f22\u5b57"), 2u);                          // CJK: three bytes each
    EXPECT_EQ(utf16_units("\U00020000x"), 3u);                           // beyond U+FFFF: a surrogate pair

    // A Cyrillic folder whose clean-up takes fewer than 260 characters but more than 260 bytes.
    const std::string log = "C:\\ProgramData\\OrvaneSetup\\installer.log";
    const std::string program =
        "C:\\Program Files\\\u041f\u0440\u0438\u043b\u043e\u0436\u0435\u043d\u0438"
        "\u044f \u0434\u043b\u044f \u0437\u0430\u043f\u0438\u0441\u0438\\\u041e\u0440"
        "\u0432\u0435\u0439\u043d";
    // The folder has 45 characters, 25 of them Cyrillic. The command comes to 134 + 2 * 45 = 224
    // characters, but to 274 bytes, as the folder stands in it twice.
    const std::string command = cleanup_command(program + "\\uninstall", program, log);
    EXPECT_LE(utf16_units(command), RUNONCE_MAX);
    EXPECT_GT(command.size(), RUNONCE_MAX);
    // The text after << is evaluated only when the check fails, and then there is a refusal to
    // read, so the dereference never meets an empty result.
    EXPECT_FALSE(cleanup_refusal(program, log)) << *cleanup_refusal(program, log);

    // One too long names its length in characters.
    std::string longest = "D:\\\u041e";
    while (!cleanup_refusal(longest + "\u0416", log)) longest += "\u0416";
    const std::string over = longest + "\u0416";
    const std::size_t length = utf16_units(cleanup_command(over + "\\uninstall", over, log));
    EXPECT_GT(length, RUNONCE_MAX);
    EXPECT_LE(length, RUNONCE_MAX + 2);  // the folder stands in the command twice
    const auto refusal = cleanup_refusal(over, log);
    ASSERT_TRUE(refusal);
    // For this folder the count in bytes would be far higher, so finding this number shows that
    // the message uses the same unit as the limit.
    EXPECT_NE(refusal->find("would need " + std::to_string(length) + " characters"), std::string::npos) << *refusal;
}

TEST(DeferredCleanup, AnUninstallFromTheKeptCopyWhoseCleanUpCannotBeStoredIsRefusedFirst) {
    // The % signs are legal in a folder name, but cmd would replace %TEMP% when the stored command
    // runs, and the clean-up would then aim at another path.
    const std::string program = "D:\\Apps%TEMP%\\Orvane";
    const auto a = Answers(AnswersFields{.action = "uninstall", .install_dir = fs::path(program)});
    {
        UninstallScene s;
        WindowsBackendOptions o;
        o.installer_src = s.local(program + "\\uninstall\\orvane-installer.exe");
        s.rebuild(o);
        // The plan itself is refused, before any step exists, so no half-finished uninstall can
        // result. The data is kept here, so the log takes no part in the clean-up and the expected
        // text is the one for no log.
        EXPECT_EQ(orvane::testing::refusal([&] { plan_of(s.b(), a); }), *cleanup_refusal(program, std::nullopt));
        EXPECT_TRUE(s.exec.calls().empty());
    }
    // Run from another copy, nothing is left for later: the same folder is uninstalled.
    UninstallScene s;
    s.box.write(program + "\\install.json", R"({"format": "orvane-install"})");
    EXPECT_EQ(orvane::testing::refusal([&] { plan_of(s.b(), a); }), "(no error)");
}

TEST(DeferredCleanup, CharactersCmdExpandsAreRefused) {
    // A single % is refused like a pair, and so is !, which cmd expands when delayed expansion is
    // on. The message must name the folder so that the user knows which path is meant.
    for (const std::string bad : {"C:\\a%PATH%b", "C:\\100%", "C:\\Hey!"}) {
        const auto refusal = cleanup_refusal(bad, std::nullopt);
        ASSERT_TRUE(refusal) << bad;
        EXPECT_NE(refusal->find(bad), std::string::npos) << *refusal;
    }
    // The log's path becomes part of the same command, so it is held to the same rule even when
    // the program folder is harmless.
    EXPECT_TRUE(cleanup_refusal("C:\\Apps\\Orvane", std::string("C:\\Users\\50%\\x.log")));
    // What cmd takes literally between double quotes passes.
    EXPECT_FALSE(cleanup_refusal("C:\\R&D (x86) ^ 'q' \u00e9", std::nullopt));
}

struct RefusalCase {
    const char* name;
    std::string data_dir;
    bool refused;
};

class DataRemoval : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DataRemoval, RefusesFoldersThatHoldTheSystemOrPeople) {
    const auto& c = GetParam();
    UninstallScene s;
    // Registers a profile outside C:\Users, which can be found through the profile list alone. The
    // cases RegisteredProfile and ProfilesParent depend on it.
    s.api->registry().set(HKLM, std::string(WINDOWS_PROFILE_LIST) + "\\S-1-5-21-1-2-3-1001", "ProfileImagePath",
                          RegistryValue::string("D:\\Profiles\\alice"));
    EXPECT_EQ(data_removal_refusal(s.b(), c.data_dir).has_value(), c.refused);
}

// Refused are the system's folders, a profile itself and a folder that holds profiles, whatever
// the letter case or a closing backslash; a relative path is refused too, since it names no fixed
// place. A folder inside a profile or inside ProgramData may go, as the last three cases show.
INSTANTIATE_TEST_SUITE_P(Cases, DataRemoval,
                         ::testing::Values(RefusalCase{"DriveRoot", "C:\\", true},
                                           RefusalCase{"OtherDrive", "E:\\", true},
                                           RefusalCase{"WindowsFolder", "c:\\windows", true},
                                           RefusalCase{"ProgramData", "C:\\ProgramData\\", true},
                                           RefusalCase{"ProgramFiles", "C:\\Program Files", true},
                                           RefusalCase{"UsersFolder", "C:\\Users", true},
                                           RefusalCase{"OwnProfile", "C:\\Users\\tester", true},
                                           RefusalCase{"RegisteredProfile", "D:\\Profiles\\Alice", true},
                                           RefusalCase{"ProfilesParent", "D:\\Profiles", true},
                                           RefusalCase{"Relative", "Orvane", true},
                                           RefusalCase{"DefaultDataFolder", "C:\\ProgramData\\Orvane", false},
                                           RefusalCase{"FolderInAProfile", "C:\\Users\\tester\\OrvaneData", false},
                                           RefusalCase{"OwnFolderOnAnotherDrive", "E:\\Orvane", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refusal counts as a failure of the data step, not as a silent skip. It is the only one: the
// three steps before it find nothing installed and pass.
TEST(DataRemoval, RefusedFolderFailsTheStepAndStays) {
    UninstallScene s;
    s.box.write("C:\\Users\\tester\\Documents\\letter.txt", "mine");
    const auto a =
        Answers(AnswersFields{.action = "uninstall", .data_dir = fs::path("C:\\Users\\tester"), .remove_data = true});
    const auto failed = s.run(a);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].rfind("remove_data: ", 0), 0u);
    EXPECT_TRUE(s.box.exists("C:\\Users\\tester\\Documents\\letter.txt"));
}

// Runs the same removal twice on one scene. The first run must leave the group in place, so the
// second one shows that the data choice alone makes the difference.
TEST(RmShell, KeepsTheGroupUnlessTheDataGoes) {
    UninstallScene s;
    s.exec.set("group");
    _rm_shell(s.b(), uninstall(false), s.options(uninstall(false)));
    EXPECT_TRUE(s.exec.has("group"));
    _rm_shell(s.b(), uninstall(true), s.options(uninstall(true)));
    EXPECT_FALSE(s.exec.has("group"));
}

// Code 5 is not among the answers taken as "already absent", so it raises. The firewall command
// comes after the registry ones, and its absence shows that the removal stopped at the failure.
TEST(RmShell, UnexpectedCodeStopsTheLaterRemovals) {
    UninstallScene s;
    s.exec.on_prefix({"reg", "delete", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"}).returns(5);
    EXPECT_THROW(_rm_shell(s.b(), uninstall(), s.options(uninstall())), InstallError);
    EXPECT_FALSE(s.exec.ran_prefix({"netsh"}));
}

}  // namespace
}  // namespace orvane::install::routine::windows_os::testing
