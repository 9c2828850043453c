// Whole runs of the Linux plan through the executor, against temporary system folders.
#include <gtest/gtest.h>

#include "install/routine/linux/scene.hpp"
#include "orvane/install/routine/executor.hpp"

namespace orvane::install::routine::testing {
namespace {

std::vector<fs::path> files_below(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory() || e.is_symlink()) out.push_back(e.path());
    return out;
}

struct RunScene : Scene {
    RunScene() {
        options.installer_src = tmp / "dist" / "orvane-installer";
        put(*options.installer_src, "installer", 0755);
        put(payload / "orvane-icons" / "48x48" / "apps" / "orvane.png", "png");
        put(payload / "EULA.md", "# Licence\n\nText.\n");
        options.invoking_user = []() -> std::optional<std::string> { return "ann"; };
    }
    int run(const Answers& a, bool dry = false) {
        RunOptions o;
        o.dry_run = dry;
        return routine::run(a, b(), *log, o).code;
    }
};

TEST(LinuxRun, InstallThenUninstallLeavesNothing) {
    RunScene s;
    s.exec.on({"systemctl", "is-active", "--quiet", "orvane.service"}).returns(3);
    ASSERT_EQ(s.run(s.answers({.accept_licence = true, .tray = false})), EXIT_OK);
    EXPECT_TRUE(fs::exists(s.install / "app" / "orvane-core"));
    EXPECT_TRUE(fs::exists(s.b().unit_dir / "orvane.service"));
    EXPECT_TRUE(s.exec.has("user:orvane"));
    EXPECT_TRUE(s.exec.ran({"systemctl", "restart", "orvane.service"}));

    AnswersFields f;
    f.action = "uninstall";
    f.remove_data = true;
    f.install_dir = s.install;
    f.data_dir = s.data;
    ASSERT_EQ(s.run(Answers(f)), EXIT_OK);
    EXPECT_FALSE(fs::exists(s.install));
    EXPECT_FALSE(fs::exists(s.data));
    EXPECT_EQ(files_below(s.sys), std::vector<fs::path>{});
    EXPECT_FALSE(s.exec.has("user:orvane"));
    EXPECT_FALSE(s.exec.has("group:orvane"));
}

TEST(LinuxRun, AFailedFreshInstallIsRolledBack) {
    RunScene s;
    s.exec.on({"systemctl", "restart", "orvane.service"}).returns(1, "no");
    ASSERT_EQ(s.run(s.answers({.accept_licence = true, .tray = true})), EXIT_FAILED);
    EXPECT_FALSE(fs::exists(s.install));
    EXPECT_FALSE(fs::exists(s.data));
    EXPECT_EQ(files_below(s.sys), std::vector<fs::path>{});
    EXPECT_FALSE(s.exec.has("user:orvane"));
    EXPECT_FALSE(s.exec.has("group:orvane"));
}

TEST(LinuxRun, DryRunShowsThePlanOnly) {
    RunScene s;
    ASSERT_EQ(s.run(s.answers({.accept_licence = true}), true), EXIT_OK);
    EXPECT_TRUE(s.commands().empty());
    EXPECT_FALSE(fs::exists(s.install));
    EXPECT_FALSE(fs::exists(s.sys));
}

}  // namespace
}  // namespace orvane::install::routine::testing
