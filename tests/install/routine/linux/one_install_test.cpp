// One install per machine: the install the service unit runs from is found wherever it lives, an install
// into another folder is refused, and the uninstall of a folder left behind keeps the other install's
// system files and accounts. Also the refusal of folders the service account cannot reach.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "install/routine/linux/scene.hpp"
#include "orvane/install/routine/linux/installed.hpp"
#include "orvane/install/routine/linux/plan.hpp"
#include "orvane/install/routine/linux/texts.hpp"
#include "orvane/install/routine/linux/update_units.hpp"
#include "orvane/install/routine/wrapper.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"
#include "support/refusal.hpp"

namespace orvane::install::routine::testing {
namespace {

using orvane::testing::refusal;

TEST(ServiceUnit, TheFolderAboveTheUnitsAppFolder) {
    TempDir tmp;
    const fs::path unit = tmp / "orvane.service";
    const auto folder = [&]() -> std::optional<fs::path> {
        const auto u = service_unit(ServiceUnitDeps{{tmp.path()}, "orvane.service", false, nullptr});
        return u.problem ? std::nullopt : u.folder;
    };
    struct Case {
        const char* name;
        std::string text;
        std::optional<fs::path> want;
    } cases[] = {
        {"as the installer writes it, with a blank and a percent sign",
         unit_text("/opt/My 100% Orvane/app", "/srv/Orvane Data"), fs::path("/opt/My 100% Orvane")},
        {"an optional working folder", "[Service]\nWorkingDirectory=-/srv/ov/app\n", fs::path("/srv/ov")},
        {"a trailing separator", "[Service]\nWorkingDirectory=/srv/ov/app/\n", fs::path("/srv/ov")},
        {"the last one counts", "[Service]\nWorkingDirectory=/a/app\nWorkingDirectory=/b/app\n", fs::path("/b")},
        {"a developer checkout", "[Service]\nWorkingDirectory=/home/dev/orvane\nExecStart=/home/dev/orvane/run.sh\n",
         std::nullopt},
        {"outside the service section", "[Unit]\nWorkingDirectory=/srv/ov/app\n", std::nullopt},
        {"a relative folder", "[Service]\nWorkingDirectory=srv/ov/app\n", std::nullopt},
        {"no working folder: the program tells", "[Service]\nExecStart=/srv/ov/app/orvane-core supervise\n",
         fs::path("/srv/ov")},
    };
    for (const auto& c : cases) {
        put(unit, c.text);
        EXPECT_EQ(folder(), c.want) << c.name;
    }
    fs::remove(unit);
    EXPECT_EQ(folder(), std::nullopt) << "no unit";
}

// A scene whose service runs the install in "My Orvane", with its data in "Orvane Data".
struct Elsewhere : Scene {
    fs::path other = tmp / "opt" / "My Orvane";
    fs::path other_data = tmp / "srv" / "Orvane Data";
    fs::path unit;
    Elsewhere() {
        unit = b().unit_dir / "orvane.service";
        put(unit, unit_text(other / "app", other_data));
        put(other / "install.json", R"({"format": "orvane-install", "data_dir": ")" + other_data.string() + R"("})");
        put(other / "app" / std::string(APP_EXE), "#!/bin/sh\n", 0755);
        put(b().bin_dir / "orvane", "#!/bin/sh\n");
        put(b().polkit_dir / "50-orvane.rules", "// rule\n");
    }
};

TEST(OneInstall, TheInstallTheUnitRunsFromIsFoundWhenNoFolderIsNamed) {
    Elsewhere s;
    AnswersFields f;
    f.payload = s.payload;
    const auto found = s.b().found_elsewhere(Answers(f));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->install_dir, s.other);
    EXPECT_EQ(found->data_dir, s.other_data);

    f.data_dir = s.tmp / "mine";
    EXPECT_EQ(s.b().found_elsewhere(Answers(f))->data_dir, s.tmp / "mine") << "a data folder answered wins";

    f.install_dir = s.install;
    EXPECT_FALSE(s.b().found_elsewhere(Answers(f))) << "a program folder named is the only one looked at";
    f.install_dir = s.other;
    EXPECT_FALSE(s.b().found_elsewhere(Answers(f)));
    EXPECT_TRUE(s.b().is_installed(Answers(f)));
}

TEST(OneInstall, AnUpgradeOrUninstallWithoutAFolderIsOfTheMachinesInstall) {
    Elsewhere s;
    if (fs::exists(default_install_dir("linux") / "install.json")) GTEST_SKIP() << "this machine has an install";
    for (const char* action : {"upgrade", "repair", "uninstall"}) {
        AnswersFields f;
        f.action = action;
        const auto folders = s.b().resolve(Answers(f));
        EXPECT_EQ(folders->install_dir, s.other) << action;
        EXPECT_EQ(folders->data_dir, s.other_data) << action;
    }
    EXPECT_EQ(s.b().resolve(Answers())->install_dir, default_install_dir("linux")) << "an install keeps the default";
}

TEST(OneInstall, AnInstallIntoAnotherFolderIsRefusedBeforeAnyStep) {
    for (const char* action : {"install", "upgrade", "repair"}) {
        Elsewhere s;
        AnswersFields f;
        f.action = action;
        f.accept_licence = true;
        const std::string got = refusal([&] { plan_of(s.b(), s.answers(f)); });
        EXPECT_EQ(got, t("installer.routine.installed_elsewhere", {{"where", s.other.string()},
                                                                   {"path", s.install.string()},
                                                                   {"folder", platform::shell_word(s.other.string())}}))
            << action;
        EXPECT_NE(got.find("--install-dir '" + s.other.string() + "'"), std::string::npos) << got;
        EXPECT_TRUE(s.commands().empty()) << action;
        EXPECT_EQ(s.b().folder_refusal(Folders{s.install, s.data}), got) << "the folders page says the same";
    }
}

TEST(OneInstall, AnInstallOverTheInstallTheUnitRunsFromGoesAhead) {
    Elsewhere s;
    AnswersFields f;
    f.install_dir = s.other;
    f.data_dir = s.other_data;
    f.accept_licence = true;
    EXPECT_FALSE(plan_of(s.b(), s.answers(f)).empty());
    EXPECT_FALSE(s.b().folder_refusal(Folders{s.other, s.other_data}));
}

Steps uninstall(Elsewhere& s, bool remove_data, const fs::path& data) {
    AnswersFields f;
    f.action = "uninstall";
    f.remove_data = remove_data;
    f.install_dir = s.install;
    f.data_dir = data;
    return plan_of(s.b(), Answers(f));
}

TEST(OneInstall, TheUninstallOfAFolderLeftBehindKeepsTheOtherInstallsFiles) {
    Elsewhere s;
    put(s.install / "install.json", R"({"format": "orvane-install"})");
    put(s.install / "app" / std::string(APP_EXE), "#!/bin/sh\n", 0755);
    put(s.install / "orvane-installer", "#!/bin/sh\n", 0755);
    put(s.data / "config.toml", "# Written by the Orvane installer; edited\n");
    s.exec.simulate_accounts({"orvane"}, {"orvane"});
    auto steps = uninstall(s, false, s.data);
    EXPECT_EQ(titles(steps),
              (std::vector<std::string>{t("installer.steps.remove_app"), t("installer.steps.keep_data")}));
    for (auto& step : steps) step.perform();
    EXPECT_FALSE(fs::exists(s.install));
    EXPECT_TRUE(fs::exists(s.unit));
    EXPECT_TRUE(fs::exists(s.b().bin_dir / "orvane"));
    EXPECT_TRUE(fs::exists(s.b().polkit_dir / "50-orvane.rules"));
    EXPECT_TRUE(fs::exists(s.other / "app" / std::string(APP_EXE)));
    EXPECT_TRUE(fs::exists(s.data / "config.toml"));
    EXPECT_TRUE(s.commands().empty()) << "no service stopped, no account removed";
    EXPECT_TRUE(s.logged_part("they belong to the install in " + s.other.string()))
        << ::testing::PrintToString(s.echoed);
    EXPECT_TRUE(s.logged_part("sudo rm -r " + platform::shell_word(s.data.string())));
}

// What the uninstall of a folder left behind prints for the install the service runs from is a whole
// command a root shell runs as printed: an installer that is still there after this run (not the copy kept
// in the folder that goes), headless unless the wizard ran, with that install's folder. What would be left
// of this folder goes with it (its kept installer, the wrapper that runs it), and the icon folders its
// record names pass to the install that keeps the icons.
TEST(OneInstall, TheUninstallOfAFolderLeftBehindPrintsACommandThatRuns) {
    struct Row {
        const char* name;
        std::function<std::optional<fs::path>(Elsewhere&)> running;  // the installer this run is
        bool other_kept, wizard;
        std::function<std::string(Elsewhere&)> want;
    };
    const std::string options = " --action uninstall --install-dir ";
    auto quoted = [](const fs::path& p) { return platform::shell_word(p.string()); };
    auto download = [](Elsewhere& s) { return std::optional<fs::path>(s.tmp / "dl" / "orvane-installer"); };
    auto kept = [](Elsewhere& s) { return std::optional<fs::path>(s.install / "orvane-installer"); };
    const Row rows[] = {
        {"a download", download, false, false,
         [&](Elsewhere& s) { return "sudo " + quoted(*download(s)) + " --headless" + options + quoted(s.other); }},
        {"in the wizard", download, false, true,
         [&](Elsewhere& s) { return "sudo " + quoted(*download(s)) + options + quoted(s.other); }},
        {"the kept copy that goes, the other's kept one", kept, true, false,
         [&](Elsewhere& s) {
             return "sudo " + quoted(s.other / "orvane-installer") + " --headless" + options + quoted(s.other);
         }},
        {"no installer stays", kept, false, false,
         [&](Elsewhere& s) {
             return "run a copy of the Orvane installer as root with --headless" + options + quoted(s.other);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Elsewhere s;
        put(s.tmp / "dl" / "orvane-installer", "#!/bin/sh\n", 0755);
        if (row.other_kept) put(s.other / "orvane-installer", "#!/bin/sh\n", 0755);
        put(s.install / "install.json", R"({"format": "orvane-install"})");
        put(s.install / "app" / std::string(APP_EXE), "#!/bin/sh\n", 0755);
        put(s.install / "orvane-installer", "#!/bin/sh\n", 0755);
        s.options.installer_src = row.running(s);
        s.make();
        // The wrapper and the updater's units still run this folder: the service alone was moved.
        put(s.b().bin_dir / "orvane",
            wrapper_script(s.install / "app" / std::string(APP_EXE), s.install / "orvane-installer", s.install));
        put(s.b().unit_dir / "orvane-update.service",
            update_helper::unit_text(s.install / "app" / std::string(APP_EXE), s.data));
        const fs::path theme = s.b().icons_dir / "256x256";
        fs::create_directories(theme);
        put(s.install / std::string(ICON_FOLDERS_RECORD), "[\"" + theme.string() + "\"]");
        AnswersFields f;
        f.action = "uninstall";
        f.install_dir = s.install;
        f.data_dir = s.data;
        if (row.wizard) f.consent_by = "installer-wizard";
        for (auto& step : plan_of(s.b(), Answers(f))) step.perform();
        EXPECT_TRUE(s.logged_part("To remove that install as well: " + row.want(s)))
            << ::testing::PrintToString(s.echoed);
        EXPECT_FALSE(fs::exists(s.install));
        EXPECT_FALSE(fs::exists(s.b().bin_dir / "orvane")) << "the wrapper ran the folder that went";
        EXPECT_TRUE(fs::exists(s.b().unit_dir / "orvane-update.service")) << "the other install's to remove";
        EXPECT_NE(read_file(s.other / std::string(ICON_FOLDERS_RECORD)).find(theme.string()), std::string::npos);
    }
}

TEST(OneInstall, TheUninstallOfAFolderLeftBehindRemovesOnlyItsOwnData) {
    {
        Elsewhere s;
        put(s.install / "install.json", R"({"format": "orvane-install"})");
        put(s.data / "config.toml", "# Written by the Orvane installer\n");
        for (auto& step : uninstall(s, true, s.data)) step.perform();
        EXPECT_FALSE(fs::exists(s.data));
        EXPECT_TRUE(s.commands().empty());
    }
    {
        Elsewhere s;
        put(s.install / "install.json", R"({"format": "orvane-install"})");
        put(s.other_data / "config.toml", "# Written by the Orvane installer\n");
        auto steps = uninstall(s, true, s.other_data);
        EXPECT_EQ(steps.back().title, t("installer.steps.keep_data"));
        for (auto& step : steps) step.perform();
        EXPECT_TRUE(fs::exists(s.other_data / "config.toml")) << "the other install's data stays";
        EXPECT_TRUE(s.logged_part("the install in " + s.other.string() + " uses it"));
    }
}

// The system files belong to the folder they name, whether or not an install is still complete there.
TEST(OneInstall, TheSystemFilesGoOnlyWithTheFolderTheyName) {
    {
        Elsewhere s;  // the uninstall of the install the unit runs from
        AnswersFields f;
        f.action = "uninstall";
        f.install_dir = s.other;
        f.data_dir = s.other_data;
        auto steps = plan_of(s.b(), Answers(f));
        EXPECT_EQ(steps.front().title, t("installer.steps.remove_service"));
        for (auto& step : steps) step.perform();
        EXPECT_FALSE(fs::exists(s.unit));
        EXPECT_FALSE(fs::exists(s.b().bin_dir / "orvane"));
    }
    {
        Elsewhere s;  // the unit runs from a folder whose install is half removed: still that folder's
        fs::remove(s.other / "install.json");
        fs::remove_all(s.other / "app");
        put(s.install / "install.json", R"({"format": "orvane-install"})");
        auto steps = uninstall(s, false, s.data);
        EXPECT_EQ(steps.front().title, t("installer.steps.remove_app"));
        for (auto& step : steps) step.perform();
        EXPECT_TRUE(fs::exists(s.unit));
        EXPECT_TRUE(fs::exists(s.b().polkit_dir / "50-orvane.rules"));
        EXPECT_FALSE(fs::exists(s.install));
    }
    {
        Elsewhere s;  // no unit left, but the wrapper and a menu entry run the other folder's program
        fs::remove(s.unit);
        put(s.b().bin_dir / "orvane",
            wrapper_script(s.other / "app" / std::string(APP_EXE), s.other / "orvane-installer", s.other));
        put(s.b().applications_dir / "orvane.desktop", desktop_entry(s.other / "app" / std::string(APP_EXE), false));
        put(s.install / "install.json", R"({"format": "orvane-install"})");
        for (auto& step : uninstall(s, false, s.data)) step.perform();
        EXPECT_TRUE(fs::exists(s.b().bin_dir / "orvane"));
        EXPECT_TRUE(fs::exists(s.b().applications_dir / "orvane.desktop"));
        EXPECT_FALSE(fs::exists(s.install));
    }
}

// A refused uninstall of a folder that holds no install names the install the service runs from, with
// the command that removes it; with --remove-data and no data folder named, it names --data-dir.
TEST(OneInstall, ARefusedUninstallNamesTheInstallTheServiceRunsFrom) {
    Elsewhere s;
    for (const fs::path& folder : {s.other.parent_path(), fs::path("/"), s.other_data, s.tmp / "never"}) {
        AnswersFields f;
        f.action = "uninstall";
        f.install_dir = folder;
        f.data_dir = s.tmp / "no-data";
        EXPECT_EQ(refusal([&] { plan_of(s.b(), Answers(f)); }), t("installer.routine.nothing_to_uninstall_elsewhere",
                                                                  {{"where", folder.string()},
                                                                   {"other", s.other.string()},
                                                                   {"folder", platform::shell_word(s.other.string())}}))
            << folder;
    }
    fs::remove(s.unit);
    fs::remove(s.b().bin_dir / "orvane");
    AnswersFields f;
    f.action = "uninstall";
    f.remove_data = true;
    f.install_dir = s.tmp / "never";
    const std::string got = refusal([&] { plan_of(s.b(), Answers(f)); });
    EXPECT_NE(got.find("name that folder with --data-dir"), std::string::npos) << got;
}

// A folder left behind whose wrapper and menu entry still run it, while the unit runs another install:
// its uninstall takes those with it and the folder goes, so a run again has nothing left to do.
TEST(OneInstall, TheUninstallOfAFolderLeftBehindTakesTheFilesThatStillRunIt) {
    Elsewhere s;
    const fs::path copy = s.install / "orvane-installer";
    put(s.install / "install.json", R"({"format": "orvane-install"})");
    put(copy, "#!/bin/sh\n", 0755);
    put(s.b().bin_dir / "orvane", wrapper_script(s.install / "app" / std::string(APP_EXE), copy, s.install));
    put(s.b().applications_dir / "orvane-uninstall.desktop", uninstall_desktop_entry(copy, s.install));
    for (auto& step : uninstall(s, false, s.data)) step.perform();
    EXPECT_FALSE(fs::exists(s.install));
    EXPECT_FALSE(fs::exists(s.b().bin_dir / "orvane"));
    EXPECT_FALSE(fs::exists(s.b().applications_dir / "orvane-uninstall.desktop"));
    EXPECT_TRUE(fs::exists(s.unit));
    EXPECT_FALSE(s.logged_part("it still holds other files"));
    const std::string again = refusal([&] { uninstall(s, false, s.data); });
    EXPECT_NE(again.find("There is no Orvane installation in " + s.install.string()), std::string::npos) << again;
}

TEST(Reachability, APlanIntoAFolderTheServiceCannotEnterIsRefusedBeforeAnyStep) {
    Scene s;
    const fs::path locked = s.tmp / "opt";
    s.options.reach.account = [](const std::string&) { return std::optional<AccountIds>(); };
    s.options.reach.group = [](const std::string&) { return std::optional<gid_t>(); };
    s.options.reach.stat = [locked](const fs::path& p) -> std::optional<FolderStat> {
        if (p == locked) return FolderStat{0, 0, S_IFDIR | 0700};
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return std::nullopt;
        return FolderStat{st.st_uid, st.st_gid, static_cast<mode_t>(S_IFDIR | 0755)};
    };
    s.options.reach.resolve = [](const fs::path& p) { return p; };
    AnswersFields f;
    f.accept_licence = true;
    const std::string got = refusal([&] { plan_of(s.b(), s.answers(f)); });
    EXPECT_EQ(got, t("installer.routine.folder_unreachable", {{"what", t("installer.folders.what_program")},
                                                              {"path", s.install.string()},
                                                              {"blocker", locked.string()},
                                                              {"user", "orvane"}}));
    EXPECT_TRUE(s.commands().empty());
    EXPECT_EQ(s.b().folder_refusal(Folders{s.install, s.data}), got) << "the folders page says the same";
}

}  // namespace
}  // namespace orvane::install::routine::testing

namespace orvane::install::routine::testing {
namespace {

// systemctl show of one property of the service, as systemd 252 answers it.
void shows(FakeExec& exec, const std::string& property, const std::string& value) {
    exec.on({"systemctl", "show", "-p", property, "--value", "orvane.service"}).returns(0, value + "\n");
}

void loaded(FakeExec& exec, const fs::path& fragment, const std::string& wd, const std::string& program,
            const std::string& dropins = "", const std::string& id = "orvane.service") {
    shows(exec, "LoadState", "loaded");
    shows(exec, "WorkingDirectory", wd);
    shows(exec, "ExecStart",
          "{ path=" + program + " ; argv[]=" + program +
              " supervise ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; "
              "code=(null) ; status=0/0 }");
    shows(exec, "FragmentPath", fragment.string());
    shows(exec, "DropInPaths", dropins);
    shows(exec, "Id", id);
}

// Where systemd runs, its reading counts, checked against the files it loaded: an edit not loaded yet,
// a unit it does not load, or two folders in one unit are refused naming what each says.
TEST(ServiceUnit, SystemdsReadingAgainstItsFiles) {
    TempDir tmp;
    const fs::path unit = tmp / "orvane.service";
    auto ask = [&](FakeExec& exec) {
        return service_unit(ServiceUnitDeps{{tmp.path()}, "orvane.service", true, exec.execute()});
    };
    {
        FakeExec exec;
        shows(exec, "LoadState", "not-found");
        EXPECT_FALSE(ask(exec).present);
    }
    {
        FakeExec exec;  // the unit names /opt/%p/app: systemd resolves it, and so do the files
        put(unit, "[Service]\nWorkingDirectory=/opt/%p/app\nExecStart=/opt/%p/app/orvane-core supervise\n");
        loaded(exec, unit, "/opt/orvane/app", "/opt/orvane/app/orvane-core");
        const auto u = ask(exec);
        EXPECT_EQ(u.folder, fs::path("/opt/orvane"));
        EXPECT_FALSE(u.problem) << *u.problem;
    }
    {
        FakeExec exec;  // a drop-in systemd loaded sets the working folder
        put(tmp / "orvane.service.d" / "10-wd.conf",
            "[Service]\nWorkingDirectory=-/srv/o/app\nExecStart=\nExecStart=/srv/o/app/orvane-core\n");
        loaded(exec, unit, "!/srv/o/app", "/srv/o/app/orvane-core", (tmp / "orvane.service.d" / "10-wd.conf").string());
        EXPECT_EQ(ask(exec).folder, fs::path("/srv/o"));
        fs::remove_all(tmp / "orvane.service.d");
    }
    {
        FakeExec exec;  // edited after systemd loaded it
        put(unit, "[Service]\nWorkingDirectory=/opt/edited/app\nExecStart=/opt/edited/app/orvane-core supervise\n");
        loaded(exec, unit, "/opt/loaded/app", "/opt/loaded/app/orvane-core");
        const auto u = ask(exec);
        EXPECT_FALSE(u.folder);
        ASSERT_TRUE(u.problem);
        EXPECT_NE(u.problem->find("systemd gives the working folder /opt/loaded/app"), std::string::npos) << *u.problem;
        EXPECT_NE(u.problem->find("the unit file " + unit.string() + " gives the working folder /opt/edited/app"),
                  std::string::npos)
            << *u.problem;
    }
    {
        FakeExec exec;  // a value only systemd knows: its reading stands
        put(unit, "[Service]\nWorkingDirectory=/opt/%H/app\n");
        loaded(exec, unit, "/opt/vm/app", "/opt/vm/app/orvane-core");
        EXPECT_EQ(ask(exec).folder, fs::path("/opt/vm"));
    }
    {
        FakeExec exec;
        put(unit, "[Service]\nWorkingDirectory=/srv/x/../b/app\n");
        shows(exec, "LoadState", "bad-setting");
        const auto u = ask(exec);
        ASSERT_TRUE(u.problem);
        EXPECT_NE(u.problem->find("LoadState=bad-setting"), std::string::npos) << *u.problem;
    }
    for (const std::string mask : {"masked", "masked-runtime"}) {
        FakeExec exec;  // masked: unmasking is the way forward, not an edit of the unit
        put(unit, "[Service]\nWorkingDirectory=/opt/orvane/app\n");
        shows(exec, "LoadState", "masked");
        shows(exec, "UnitFileState", mask);
        const auto u = ask(exec);
        ASSERT_TRUE(u.problem);
        const std::string command = mask == "masked" ? "(sudo systemctl unmask orvane.service)"
                                                     : "(sudo systemctl unmask --runtime orvane.service)";
        EXPECT_NE(u.problem->find(command), std::string::npos) << *u.problem;
        EXPECT_EQ(u.problem->find("daemon-reload"), std::string::npos) << *u.problem;
    }
    {
        FakeExec exec;  // two folders in one unit
        put(unit, "[Service]\nWorkingDirectory=/opt/a/app\nExecStart=/opt/b/app/orvane-core supervise\n");
        loaded(exec, unit, "/opt/a/app", "/opt/b/app/orvane-core");
        EXPECT_TRUE(ask(exec).problem);
    }
    {
        FakeExec exec;  // systemctl gives no answer
        exec.on_prefix({"systemctl"}).returns(1);
        EXPECT_TRUE(ask(exec).problem);
    }
    {
        FakeExec exec;  // no systemctl to ask: the files tell
        exec.on_prefix({"systemctl"}).returns(127);
        put(unit, "[Service]\nWorkingDirectory=/opt/f/app\n");
        EXPECT_EQ(ask(exec).folder, fs::path("/opt/f"));
    }
    {
        FakeExec exec;  // the unit file deleted before systemd reloaded: its reading stands
        fs::remove(unit);
        loaded(exec, unit, "/opt/orvane/app", "/opt/orvane/app/orvane-core");
        const auto u = ask(exec);
        EXPECT_EQ(u.folder, fs::path("/opt/orvane"));
        EXPECT_FALSE(u.problem);
    }
}

// systemctl quotes a drop-in path that needs it ("…/10 my local.conf", with a backslash before '"', '\',
// '`' and '$'), as systemd 252 prints DropInPaths: each such drop-in is read, beside a runtime property's
// too; a folder named "*.conf" that systemd lists adds nothing; an alias's unit is read under its own name.
TEST(ServiceUnit, SystemdsQuotedDropInPaths) {
    TempDir tmp;
    const fs::path unit = tmp / "orvane.service", own = tmp / "orvane.service.d", control = tmp / "control";
    auto ask = [&](FakeExec& exec) {
        return service_unit(ServiceUnitDeps{{tmp.path()}, "orvane.service", true, exec.execute()});
    };
    put(unit, "[Service]\nWorkingDirectory=/opt/old/app\nExecStart=/opt/old/app/orvane-core supervise\n");
    put(own / "10 my local.conf",
        "[Service]\nWorkingDirectory=/opt/orvane/app\nExecStart=\nExecStart=/opt/orvane/app/orvane-core supervise\n");
    put(own / "20 \"q\" $x `b` \\c.conf", "[Unit]\nDescription=q\n");
    fs::create_directories(own / "30-folder.conf");
    put(control / "50-CPUWeight.conf", "[Service]\nCPUWeight=50\n");
    const std::string spaced = "\"" + (own / "10 my local.conf").string() + "\"";
    const std::string odd = "\"" + (own / "20 \\\"q\\\" \\$x \\`b\\` \\\\c.conf").string() + "\"";
    const std::string folder = (own / "30-folder.conf").string(), runtime = (control / "50-CPUWeight.conf").string();
    for (const std::string& dropins : {spaced, spaced + " " + odd + " " + folder + " " + runtime}) {
        FakeExec exec;
        loaded(exec, unit, "/opt/orvane/app", "/opt/orvane/app/orvane-core", dropins);
        const auto u = ask(exec);
        EXPECT_FALSE(u.problem) << *u.problem;
        EXPECT_EQ(u.folder, fs::path("/opt/orvane")) << dropins;
    }
    for (const std::string& dropins : {"\"" + (own / "10 my local.conf").string(), std::string("relative.conf")}) {
        FakeExec exec;  // a value not so quoted cannot be told
        loaded(exec, unit, "/opt/orvane/app", "/opt/orvane/app/orvane-core", dropins);
        EXPECT_TRUE(ask(exec).problem) << dropins;
    }
    {
        FakeExec exec;  // orvane.service an alias of orvane-main.service: %n is the file's name
        put(tmp / "orvane-main.service", "[Service]\nWorkingDirectory=/opt/%N/app\n");
        loaded(exec, tmp / "orvane-main.service", "/opt/orvane-main/app", "/opt/orvane-main/app/orvane-core", "",
               "orvane-main.service");
        const auto u = ask(exec);
        EXPECT_FALSE(u.problem) << *u.problem;
        EXPECT_EQ(u.folder, fs::path("/opt/orvane-main"));
    }
}

// Where systemd does not run, the files read by its rules tell the folder, or the refusal says why not.
TEST(ServiceUnit, TheFilesWithoutSystemd) {
    TempDir tmp;
    const fs::path unit = tmp / "orvane.service";
    auto ask = [&] { return service_unit(ServiceUnitDeps{{tmp.path()}, "orvane.service", false, nullptr}); };
    EXPECT_FALSE(ask().present);
    struct Case {
        const char* name;
        std::string text;
        std::optional<fs::path> folder;
        bool problem = false;
    } cases[] = {
        {"the unit's prefix", "WorkingDirectory=/opt/%p/app\nExecStart=/opt/%p/app/orvane-core supervise",
         "/opt/orvane"},
        {"the program alone", "ExecStart=/opt/x/app/orvane-core supervise", "/opt/x"},
        {"a developer checkout", "WorkingDirectory=/home/d/src\nExecStart=/home/d/src/run.sh", std::nullopt},
        {"a later folder systemd refuses", "WorkingDirectory=/opt/a/app\nWorkingDirectory=/srv/x/../b/app",
         std::nullopt, true},
        {"a value only systemd knows", "WorkingDirectory=/opt/%H/app", std::nullopt, true},
        {"two folders", "WorkingDirectory=/opt/a/app\nExecStart=/opt/b/app/orvane-core", std::nullopt, true},
    };
    for (const auto& c : cases) {
        put(unit, "[Service]\n" + c.text + "\n");
        const auto u = ask();
        EXPECT_TRUE(u.present) << c.name;
        EXPECT_EQ(u.folder, c.folder) << c.name;
        EXPECT_EQ(u.problem.has_value(), c.problem) << c.name;
    }
    put(unit, "[Service]\nWorkingDirectory=/opt/a/app\n");
    put(tmp / "orvane.service.d" / "override.conf", "[Service]\nWorkingDirectory=/opt/dropin/app\n");
    EXPECT_EQ(ask().folder, fs::path("/opt/dropin")) << "a drop-in";
}

// What an uninstall of a custom folder left when its menu step failed (the service and its unit gone)
// still names that folder: the default install is refused naming it, the wizard finds it as leftovers,
// and an uninstall of it goes ahead.
TEST(OneInstall, WhatAHalfFinishedUninstallLeftElsewhereIsFound) {
    Scene s;
    const fs::path other = s.tmp / "opt" / "My Orvane";
    put(s.b().bin_dir / "orvane",
        wrapper_script(other / "app" / std::string(APP_EXE), other / std::string(INSTALLER_NAME), other));
    put(s.b().unit_dir / "orvane-update.service",
        update_helper::unit_text(other / "app" / std::string(APP_EXE), s.tmp / "srv" / "Orvane Data"));
    put(other / std::string(INSTALLER_NAME), "#!/bin/sh\n", 0755);
    put(other / std::string(ICON_FOLDERS_RECORD), "[]");

    AnswersFields f;
    f.payload = s.payload;
    f.accept_licence = true;
    const auto found = s.b().found_elsewhere(Answers(f));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->install_dir, other);
    EXPECT_FALSE(s.b().is_installed(Answers(f)));
    f.install_dir = other;
    EXPECT_TRUE(s.b().only_leftovers(Answers(f))) << "the wizard offers to remove what is left";
    f.install_dir.reset();

    s.exec.clear_calls();  // the look-ups above read the user database
    const std::string got = refusal([&] { plan_of(s.b(), s.answers(f)); });
    EXPECT_EQ(got, t("installer.routine.left_elsewhere", {{"where", other.string()},
                                                          {"path", s.install.string()},
                                                          {"folder", platform::shell_word(other.string())}}));
    EXPECT_TRUE(s.commands().empty());

    AnswersFields u;
    u.action = "uninstall";
    u.install_dir = other;
    auto steps = plan_of(s.b(), Answers(u));
    EXPECT_EQ(steps.front().title, t("installer.steps.remove_service"));
    for (auto& step : steps) step.perform();
    EXPECT_FALSE(fs::exists(s.b().bin_dir / "orvane"));
    EXPECT_FALSE(fs::exists(s.b().unit_dir / "orvane-update.service"));
    EXPECT_FALSE(fs::exists(other));
}

// A unit whose folder cannot be told stops every run before its first step, the uninstall too.
TEST(OneInstall, AUnitThatCannotBeToldIsRefused) {
    for (const char* action : {"install", "uninstall"}) {
        Scene s;
        put(s.b().unit_dir / "orvane.service", "[Service]\nWorkingDirectory=" + s.install.string() +
                                                   "/app\nExecStart=" + (s.tmp / "b" / "app").string() +
                                                   "/orvane-core supervise\n");
        put(s.install / "install.json", R"({"format": "orvane-install"})");
        AnswersFields f;
        f.action = action;
        f.accept_licence = true;
        f.payload = s.payload;
        const std::string got = refusal([&] { plan_of(s.b(), s.answers(f)); });
        EXPECT_NE(got.find("cannot be told"), std::string::npos) << action << ": " << got;
        EXPECT_NE(got.find(s.install.string() + "/app"), std::string::npos) << got;
        EXPECT_NE(got.find((s.tmp / "b" / "app").string()), std::string::npos) << got;
        EXPECT_TRUE(s.commands().empty()) << action;
        EXPECT_TRUE(fs::exists(s.b().unit_dir / "orvane.service"));
    }
}

}  // namespace
}  // namespace orvane::install::routine::testing
