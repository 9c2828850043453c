// The undo plan of a failed Linux install, upgrade or repair.
#include <gtest/gtest.h>

#include "install/routine/linux/scene.hpp"
#include "orvane/install/routine/linux/texts.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine::testing {
namespace {

std::string title(const char* key) { return t(std::string("installer.steps.") + key); }

// Runs the undos of the started steps from the last to the first, as the executor's roll-back does.
void roll_back(rollback::Plan& plan, const Steps& steps, std::size_t failed) {
    for (std::size_t i = failed + 1; i-- > 0;) plan.undos.at(steps[i].key)();
    plan.finish(false);
}

TEST(LinuxUndo, FreshInstallFailingInTheServiceStep) {
    Scene s;
    s.options.which = [](const std::string& n) -> std::optional<fs::path> {
        if (n == "tailscale") return fs::path("/usr/bin/tailscale");
        return std::nullopt;
    };
    s.exec.clear("group:audio");
    auto& b = s.make();
    const Answers a = s.answers({.user = "ann"});
    auto run = planned_run(b, a);
    auto& steps = run.steps;
    auto& undo = run.undo;
    ASSERT_TRUE(undo);
    // One undo per step of the plan (no time-sync step here), none for a step the plan does not have.
    EXPECT_EQ(undo->undos.size(), 6u);
    EXPECT_EQ(undo->undos.size(), steps.size());
    EXPECT_FALSE(undo->undos.count("time_sync"));
    s.exec.on({"systemctl", "enable", "orvane.service"}).returns(1);
    for (std::size_t i = 0; i < 3; ++i) steps[i].perform();
    EXPECT_THROW(steps[3].perform(), InstallError);
    s.exec.clear_calls();
    roll_back(*undo, steps, 3);
    EXPECT_FALSE(fs::exists(s.install));
    EXPECT_FALSE(fs::exists(s.data));
    for (auto& p : b._service_files()) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    auto lines = s.commands();
    const std::vector<std::string> want = {
        "systemctl disable --now orvane-update.path",
        "systemctl disable --now orvane.service",
        "systemctl daemon-reload",
        "udevadm control --reload-rules",
        "udevadm trigger --action=change --subsystem-match=usb --property-match=ID_USB_INTERFACES=*:01????:*",
        "gpasswd -d ann systemd-journal",  // added by the run (the journal's group had no members)
        "id -u orvane",
        "userdel orvane",
        "getent group orvane",
        "groupdel orvane",
    };
    EXPECT_EQ(lines, want);
    EXPECT_TRUE(s.logged("Left Tailscale's operator setting as it is."));
    EXPECT_FALSE(s.exec.has("user:orvane"));
    EXPECT_FALSE(s.exec.has("group:orvane"));
}

TEST(LinuxUndo, UpgradeFailingInTheStartStepPutsTheOldInstallBack) {
    Scene s;
    s.exec.simulate_accounts({"orvane"}, {"orvane"});
    s.exec.on({"getent", "group", "orvane"}).returns(0, "orvane:x:998:ann\n");
    s.exec.on({"systemctl", "restart", "orvane.service"}).returns(1);
    auto& b = s.make();
    // The earlier install.
    put(s.install / "install.json", R"({"format": "orvane-install", "users": ["ann"]})");
    put(s.install / "app" / "orvane-core", "old");
    put(s.install / "update-request" / "new" / "keep");
    put(s.data / "config.toml", "# Written by the Orvane installer\nold = 1\n");
    put(b.unit_dir / "orvane.service", "old unit");
    put(b.udev_rule_path(), "old rule");
    put(b.applications_dir / "orvane.desktop", "old entry");
    const Answers a = s.answers({.action = "upgrade", .user = "bob"});
    auto run = planned_run(b, a);
    auto& steps = run.steps;
    auto& undo = run.undo;
    ASSERT_TRUE(undo);
    EXPECT_TRUE(s.exec.ran({"systemctl", "is-active", "--quiet", "orvane.service"}));
    std::size_t failed = 0;
    for (; failed < steps.size(); ++failed) {
        try {
            steps[failed].perform();
        } catch (const InstallError&) {
            break;
        }
    }
    ASSERT_EQ(steps[failed].title, title("start"));
    s.exec.clear_calls();
    roll_back(*undo, steps, failed);
    EXPECT_EQ(read_file(s.install / "app" / "orvane-core"), "old");
    EXPECT_FALSE(fs::exists(s.install / "app.old"));
    EXPECT_EQ(read_file(b.unit_dir / "orvane.service"), "old unit");
    EXPECT_EQ(read_file(b.udev_rule_path()), "old rule");
    EXPECT_EQ(read_file(b.applications_dir / "orvane.desktop"), "old entry");
    EXPECT_FALSE(fs::exists(b.unit_dir / "orvane-update.path"));
    EXPECT_TRUE(fs::exists(s.install / "update-request" / "new" / "keep"));
    EXPECT_EQ(read_file(s.data / "config.toml"), "# Written by the Orvane installer\nold = 1\n");
    auto lines = s.commands();
    EXPECT_EQ(lines.front(), "systemctl stop orvane.service");
    EXPECT_TRUE(s.exec.ran({"gpasswd", "-d", "bob", "orvane"}));
    EXPECT_FALSE(s.exec.ran({"gpasswd", "-d", "ann", "orvane"}));
    EXPECT_FALSE(s.exec.ran({"systemctl", "disable", "--now", "orvane.service"}));
    EXPECT_TRUE(s.exec.ran({"systemctl", "disable", "--now", "orvane-update.path"}));
    EXPECT_FALSE(s.exec.ran_prefix({"udevadm"}));
    EXPECT_FALSE(s.exec.ran_prefix({"userdel"}));
    EXPECT_EQ(lines.back(), "systemctl start orvane.service");
    EXPECT_FALSE(s.logged("Left the time sync settings as they are (chrony stays installed)."));
}

// Undoing the account step of a fresh install: the account always goes before the group, a failing
// userdel ends that undo (the group is not tried) and the roll-back reports it.
TEST(LinuxUndo, AccountUndoWhenUserdelFailsOrTheGroupWasThere) {
    struct Row {
        const char* name;
        bool group_before;
        bool userdel_fails;
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {"neither_existed",
         false,
         false,
         {"gpasswd -d ann systemd-journal", "id -u orvane", "userdel orvane", "getent group orvane",
          "groupdel orvane"}},
        {"userdel_fails", false, true, {"gpasswd -d ann systemd-journal", "id -u orvane", "userdel orvane"}},
        {"group_without_account",
         true,
         false,
         {"gpasswd -d ann orvane", "gpasswd -d ann systemd-journal", "id -u orvane", "userdel orvane"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s;
        if (row.group_before) s.exec.set("group:orvane");
        if (row.userdel_fails) s.exec.on({"userdel", "orvane"}).returns(8, "", "userdel: user orvane is busy\n");
        auto& b = s.make();
        const Answers a = s.answers({.user = "ann"});
        auto run = planned_run(b, a);
        auto& steps = run.steps;
        auto& undo = run.undo;
        ASSERT_TRUE(undo);
        std::vector<rollback::RanStep> ran;
        for (auto& step : steps) {
            step.perform();
            ran.push_back({step.key, step.title});
            if (step.key == "service_account") break;
        }
        ASSERT_EQ(ran.back().key, "service_account");
        s.exec.clear_calls();
        const auto failed = rollback::rollback(*undo, {ran.back()}, *s.log);
        undo->finish(false);
        EXPECT_EQ(s.commands(), row.want);
        EXPECT_EQ(s.exec.has("group:orvane"), row.group_before || row.userdel_fails);
        EXPECT_EQ(s.exec.has("user:orvane"), row.userdel_fails);
        if (row.userdel_fails) {
            EXPECT_EQ(failed, std::vector<std::string>{title("service_account")});
            EXPECT_TRUE(s.logged_part("warn: could not undo '" + title("service_account") + "': "));
            EXPECT_TRUE(s.logged_part("userdel: user orvane is busy"));
        } else {
            EXPECT_TRUE(failed.empty());
        }
    }
}

TEST(LinuxUndo, SuccessRemovesTheOldAppAndTheJournal) {
    Scene s;
    put(s.install / "app.old" / "x");
    put(s.b().unit_dir / "orvane.service");
    auto undo = planned_run(s.b(), s.answers()).undo;
    ASSERT_TRUE(undo);
    EXPECT_TRUE(s.exec.ran_prefix({"systemctl", "is-active"}));
    undo->finish(true);
    EXPECT_FALSE(fs::exists(s.install / "app.old"));
    // The time-sync step's undo only logs.
    rollback::Plan again = *planned_run(s.b(), s.answers({.install_chrony = true})).undo;
    again.undos.at("time_sync")();
    EXPECT_TRUE(s.logged("Left the time sync settings as they are (chrony stays installed)."));
    again.finish(false);
}

TEST(LinuxUndo, EveryInstallStepFindsItsUndoByItsKey) {
    Scene s;
    auto& b = s.make();
    const Answers a = s.answers({.install_chrony = true});
    auto run = planned_run(b, a);
    auto& steps = run.steps;
    auto& undo = run.undo;
    ASSERT_TRUE(undo);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.key);
        EXPECT_EQ(step.title, title(step.key.c_str()));
        EXPECT_TRUE(undo->undos.count(step.key));
    }
    undo->finish(false);
}

// Every file a step writes, changes or removes (seen on disk) is one its undo takes back: a file of the
// lists that the service and menu undos journal, or one inside a tree that the copy, account or service
// undo puts back as it was.
TEST(LinuxUndo, EveryFileAStepWritesIsOneItsUndoTakesBack) {
    Scene s;
    s.options.installer_src = s.tmp / "dist" / "orvane-installer";
    put(*s.options.installer_src, "installer", 0755);
    for (const char* rel : {"48x48/apps/orvane.png", "256x256/apps/orvane.png", "scalable/apps/orvane.svg"})
        put(s.payload / "orvane-icons" / rel, rel);
    put(s.payload / "EULA.md", "# Licence\n\nText.\n");
    auto& b = s.make();
    put(b.polkit_dir / "51-orvane-update.rules", "old");  // the service step removes it
    const Answers a = s.answers({.accept_licence = true, .tray = true, .install_chrony = true});
    const RunContext ctx = b.context(a);
    Steps steps = b.plan(ctx);
    struct Row {
        std::string key;
        std::vector<fs::path> files, trees;
    };
    // What the steps made goes into the install record, which the copy step's undo puts back as it was.
    const fs::path record = s.options.record_dir / std::string(INSTALL_RECORD_FILE);
    const Row rows[] = {
        {"stop_service", {}, {}},
        {"copy_files", {record}, {s.install / "app"}},
        {"service_account", {record}, {s.data}},
        {"service", b._service_files(), {s.install / "update-request"}},
        // The icons leave the new app folder, which the copy step's undo takes back whole.
        {"menu_tray", b._menu_files(s.install), {s.install / "app"}},
        {"time_sync", {}, {}},
        {"start", {}, {}},
    };
    ASSERT_EQ(steps.size(), std::size(rows));
    const std::vector<fs::path> roots = {s.sys, s.tmp / "opt", s.tmp / "var"};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.key);
        ASSERT_EQ(steps[i].key, row.key);
        const auto before = tree_of(roots, false);
        steps[i].perform();
        for (const auto& p : changed(before, tree_of(roots, false))) {
            const bool listed = std::find(row.files.begin(), row.files.end(), p) != row.files.end();
            const bool in_tree = std::any_of(row.trees.begin(), row.trees.end(), [&](const fs::path& t) {
                const fs::path rel = p.lexically_relative(t);
                return !rel.empty() && *rel.begin() != "..";
            });
            EXPECT_TRUE(listed || in_tree) << p;
        }
    }
}

// An earlier install whose unit an administrator moved away and linked in (`systemctl link`), or made an
// alias of another unit; an upgrade that fails in its start step.
struct LinkedUnit : Scene {
    fs::path named;  // the file the link leads to
    LinkedUnit(const std::string& name, bool alias) {
        exec.simulate_accounts({"orvane"}, {"orvane"});
        exec.on({"systemctl", "restart", "orvane.service"}).returns(1);
        exec.on({"systemctl", "is-enabled", "orvane.service"}).returns(0, alias ? "alias\n" : "enabled\n");
        exec.on({"systemctl", "is-enabled", name}).returns(0, "enabled\n");
        auto& b = make();
        put(install / "install.json", R"({"format": "orvane-install"})");
        put(install / "app" / "orvane-core", "old");
        named = alias ? b.unit_dir / name : tmp / "admin" / name;
        put(named, unit_text(install / "app", data) + "# the administrator's\n");
        fs::create_directories(b.unit_dir);
        fs::create_symlink(alias ? fs::path(name) : named, b.unit_dir / "orvane.service");
    }
};

// The link goes back as it was, neither disabled nor removed; the step wrote the file the link names and
// enabled the unit by the name systemd knows it by, so no second unit of the program ever stood.
TEST(LinuxUndo, ALinkedOrAliasUnitIsPutBackAsItWas) {
    for (const bool alias : {false, true}) {
        SCOPED_TRACE(alias ? "alias" : "linked");
        const std::string name = alias ? "orvane-main.service" : "orvane.service";
        LinkedUnit s(name, alias);
        auto& b = s.b();
        const std::string before = read_file(s.named);
        const fs::path link = fs::read_symlink(b.unit_dir / "orvane.service");
        auto run = planned_run(b, s.answers({.action = "upgrade"}));
        ASSERT_TRUE(run.undo);
        std::size_t failed = 0;
        for (; failed < run.steps.size(); ++failed) {
            try {
                run.steps[failed].perform();
            } catch (const InstallError&) {
                break;
            }
        }
        ASSERT_EQ(run.steps[failed].key, "start");
        EXPECT_TRUE(fs::is_symlink(b.unit_dir / "orvane.service")) << "the step wrote through the link's name";
        EXPECT_EQ(read_file(s.named), unit_text(s.install / "app", s.data));
        EXPECT_TRUE(s.exec.ran({"systemctl", "enable", name}));
        if (alias) EXPECT_FALSE(s.exec.ran({"systemctl", "enable", "orvane.service"}));
        s.exec.clear_calls();
        for (std::size_t i = failed + 1; i-- > 0;) run.undo->undos.at(run.steps[i].key)();
        EXPECT_EQ(fs::read_symlink(b.unit_dir / "orvane.service"), link);
        EXPECT_EQ(read_file(s.named), before);
        for (const std::string& unit : {std::string("orvane.service"), name}) {
            EXPECT_FALSE(s.exec.ran({"systemctl", "disable", "--now", unit}));
            EXPECT_FALSE(s.exec.ran({"systemctl", "disable", unit}));
        }
        EXPECT_TRUE(run.undo->shortfalls().empty());
        run.undo->finish(false);
    }
}

// What systemctl says of a unit's enablement goes back as it was, and "put back" is said only when it is.
TEST(LinuxUndo, EnablementIsPutBackOrNamed) {
    for (const bool sticks : {false, true}) {
        SCOPED_TRACE(sticks ? "enable cannot be taken back" : "disable puts it back");
        Scene s;
        s.exec.simulate_accounts({"orvane"}, {"orvane"});
        s.exec.on({"systemctl", "restart", "orvane.service"}).returns(1);
        s.exec.on({"systemctl", "is-enabled", "orvane.service"}).returns(1, "disabled\n");
        s.exec.on({"systemctl", "enable", "orvane.service"}).sets("enabled");
        s.exec.on({"systemctl", "is-enabled", "orvane.service"}).when("enabled").returns(0, "enabled\n");
        if (!sticks) s.exec.on({"systemctl", "disable", "orvane.service"}).clears("enabled");
        auto& b = s.make();
        put(s.install / "install.json", R"({"format": "orvane-install"})");
        put(s.install / "app" / "orvane-core", "old");
        put(b.unit_dir / "orvane.service", "old unit");
        auto run = planned_run(b, s.answers({.action = "upgrade"}));
        ASSERT_TRUE(run.undo);
        std::size_t failed = 0;
        for (; failed < run.steps.size(); ++failed) {
            try {
                run.steps[failed].perform();
            } catch (const InstallError&) {
                break;
            }
        }
        for (std::size_t i = failed + 1; i-- > 0;) run.undo->undos.at(run.steps[i].key)();
        EXPECT_TRUE(s.exec.ran({"systemctl", "disable", "orvane.service"}));
        const auto missing = run.undo->shortfalls();
        if (sticks)
            EXPECT_EQ(missing, std::vector<std::string>{
                                   t("installer.rollback.unit_enablement",
                                     {{"unit", "orvane.service"}, {"now", "enabled"}, {"before", "disabled"}})});
        else
            EXPECT_TRUE(missing.empty());
        run.undo->finish(false);
    }
}

// A link to a unit that runs something else, or to no file, is refused before anything changes.
TEST(LinuxUndo, ALinkToAnotherUnitIsRefused) {
    for (const bool dangling : {false, true}) {
        Scene s;
        auto& b = s.make();
        if (!dangling) put(s.tmp / "other.service", "[Service]\nExecStart=/usr/bin/other\n");
        fs::create_directories(b.unit_dir);
        fs::create_symlink(s.tmp / "other.service", b.unit_dir / "orvane.service");
        try {
            (void)b.plan(b.context(s.answers()));
            ADD_FAILURE() << "the plan was made";
        } catch (const AnswersError& e) {
            EXPECT_NE(std::string(e.what()).find((b.unit_dir / "orvane.service").string()), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(s.exec.calls().empty() || !s.exec.ran_prefix({"systemctl", "enable"}));
    }
}

}  // namespace
}  // namespace orvane::install::routine::testing
