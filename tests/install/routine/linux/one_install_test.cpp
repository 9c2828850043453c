// One install per machine: the install the service unit runs from is found wherever it lives, an install
// into another folder is refused, and the uninstall of a folder left behind keeps the other install's
// system files and accounts. Also the refusal of folders the service account cannot reach.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "install/routine/linux/scene.hpp"
#include "orvane/install/routine/linux/installed.hpp"
#include "orvane/install/routine/linux/plan.hpp"
#include "orvane/install/routine/linux/texts.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"
#include "support/refusal.hpp"

namespace orvane::install::routine::testing {
namespace {

using orvane::testing::refusal;

TEST(UnitProgramDir, TheFolderAboveTheUnitsAppFolder) {
    TempDir tmp;
    const fs::path unit = tmp / "orvane.service";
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
        {"no working folder", "[Service]\nExecStart=/srv/ov/app/orvane-core supervise\n", std::nullopt},
    };
    for (const auto& c : cases) {
        put(unit, c.text);
        EXPECT_EQ(unit_program_dir(unit), c.want) << c.name;
    }
    fs::remove(unit);
    EXPECT_EQ(unit_program_dir(unit), std::nullopt) << "no unit";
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

TEST(OneInstall, TheSystemFilesGoWithTheFolderTheUnitRunsFromOrWhenNoOtherInstallIsFound) {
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
        Elsewhere s;  // the unit runs from a folder whose install is gone
        fs::remove(s.other / "install.json");
        fs::remove_all(s.other / "app");
        put(s.install / "install.json", R"({"format": "orvane-install"})");
        auto steps = uninstall(s, false, s.data);
        EXPECT_EQ(steps.front().title, t("installer.steps.remove_service"));
        for (auto& step : steps) step.perform();
        EXPECT_FALSE(fs::exists(s.unit));
        EXPECT_FALSE(fs::exists(s.b().bin_dir / "orvane"));
    }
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
