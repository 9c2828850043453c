// The macOS backend object and its plan: defaults, folder resolution, options, refusals, the steps and
// the users the plan settles.
#include <gtest/gtest.h>

#include "install/routine/macos/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/backend_factories.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine::macos_os::testing {
namespace {

// Expected titles come from the same text table as the plan's, so a reworded title does not break
// these tests.
std::string title(const char* key) { return t(std::string("installer.steps.") + key); }

// The users are what a later plan reads back as already recorded. Without a data folder the
// manifest names /srv/data, for tests that do not look at it.
void write_manifest_users(const fs::path& install, const std::vector<std::string>& users,
                          const std::optional<fs::path>& data = std::nullopt) {
    write_manifest(install, data.value_or("/srv/data"), Answers{}, users);
}

TEST(MacBackend, Defaults) {
    // Built without a Scene, so these are the real system paths; the test only asks for them and
    // runs no command.
    MacBackend b;
    EXPECT_EQ(b.daemon_plist(), "/Library/LaunchDaemons/com.orvane.supervisor.plist");
    EXPECT_EQ(b.agent_plist(), "/Library/LaunchAgents/com.orvane.tray.plist");
    EXPECT_EQ(b.launcher(), "/Applications/Orvane.app");
    auto st = b.staging();
    EXPECT_EQ(st.parent, std::optional<fs::path>("/tmp"));
    EXPECT_FALSE(st.secure);
    EXPECT_TRUE(b.macos());
    EXPECT_FALSE(b.windows());
    EXPECT_FALSE(b.undo_steps({}).has_value());
    EXPECT_FALSE(b.log().has_echo());
}

// Only the folder is configurable; the bundle name is appended to it.
TEST(MacBackend, LauncherKeepsItsNameInAnotherApplicationsFolder) {
    MacBackendOptions o;
    o.applications_dir = "/Volumes/Apps";
    EXPECT_EQ(MacBackend(o).launcher(), "/Volumes/Apps/Orvane.app");
}

TEST(MacBackend, ElevationTestIsObeyed) {
    MacBackendOptions o;
    o.is_elevated = [] { return false; };
    EXPECT_FALSE(MacBackend(o).is_elevated());
}

TEST(MacBackend, EchoFollowsTheCurrentLog) {
    Scene s;
    auto& b = s.b();
    b.cmd.try_run({"/usr/bin/true"});
    EXPECT_TRUE(s.logged("  > /usr/bin/true"));
    std::vector<std::string> other;
    Log second(s.tmp / "second.log", [&](const std::string& x) { other.push_back(x); });
    // The command echo has to look up the log at each command. Had it kept the log it started
    // with, the second command would land in the scene's log and this list would stay empty.
    b.set_log(second);
    b.cmd.try_run({"/usr/bin/false"});
    EXPECT_EQ(other, (std::vector<std::string>{"  > /usr/bin/false"}));
}

TEST(MacBackend, Resolve) {
    Scene s;
    auto& b = s.b();
    // An empty path counts as not given, so both folders fall back to their defaults.
    auto f = *b.resolve(Answers(AnswersFields{.install_dir = fs::path(""), .data_dir = fs::path("")}));
    EXPECT_EQ(f.install_dir, "/usr/local/orvane");
    EXPECT_EQ(f.data_dir, "/Library/Application Support/Orvane");

    // For the data folder the order is the answer, then the manifest in the install folder, then
    // the default. The next two calls differ only in whether an answer is given.
    write_manifest_users(s.install, {}, s.tmp / "recorded");
    f = *b.resolve(Answers(AnswersFields{.install_dir = s.install}));
    EXPECT_EQ(f.data_dir, s.tmp / "recorded");
    f = *b.resolve(Answers(AnswersFields{.install_dir = s.install, .data_dir = s.tmp / "given"}));
    EXPECT_EQ(f.data_dir, s.tmp / "given");

    // An empty data_dir in the manifest counts as nothing recorded and must not become an empty
    // path.
    write_file(s.install / "install.json", R"({"format": "orvane-install", "data_dir": ""})");
    f = *b.resolve(Answers(AnswersFields{.install_dir = s.install}));
    EXPECT_EQ(f.data_dir, "/Library/Application Support/Orvane");
}

TEST(MacBackend, IsInstalledReadsTheManifestOnEveryCall) {
    Scene s;
    auto& b = s.b();
    Answers a(AnswersFields{.install_dir = s.install});
    // Program files alone do not make an installation; it takes a manifest with the right format.
    // The file is then added and removed under the same backend, so a remembered result would fail
    // here.
    fs::create_directories(s.install / "app");
    EXPECT_FALSE(b.is_installed(a));
    write_file(s.install / "install.json", R"({"format": "other"})");
    EXPECT_FALSE(b.is_installed(a));
    write_manifest_users(s.install, {});
    EXPECT_TRUE(b.is_installed(a));
    fs::remove(s.install / "install.json");
    EXPECT_FALSE(b.is_installed(a));
}

TEST(MacBackend, OptionsOfAPackagedInstall) {
    Scene s;
    auto& b = s.b();
    Answers a(AnswersFields{.tray = false, .port = 8123, .lan = true, .start = false});
    Options o = b.options(a, "/p", "/d");
    EXPECT_EQ(o.program_dir, "/p");
    EXPECT_EQ(o.data_dir, "/d");
    EXPECT_EQ(o.user, std::nullopt);
    EXPECT_EQ(o.port, 8123);
    EXPECT_TRUE(o.lan);
    EXPECT_FALSE(o.tray);
    EXPECT_FALSE(o.start);
    EXPECT_EQ(o.time_server, std::nullopt);
    EXPECT_TRUE(o.frozen);
    EXPECT_FALSE(o.dev_source);
    EXPECT_FALSE(o.agent);
    EXPECT_EQ(o.uid, 299);
    // With several users the options carry the first one.
    EXPECT_EQ(b.options(a, "/p", "/d", {"ann", "bob"}).user, std::optional<std::string>("ann"));
}

TEST(MacPlan, StepsByAnswers) {
    Scene s;
    auto& b = s.b();
    // The five steps that every install has. Network time and start each add one, which gives 6
    // with one of them and 7 with both; other tests use 7 as the mark of a full plan.
    EXPECT_EQ(titles(plan_of(b, s.answers({.w32time = false, .start = false}))),
              (std::vector<std::string>{title("stop_service"), title("copy_files"), title("service_account"),
                                        title("service"), title("mac_launcher_tray")}));
    EXPECT_EQ(plan_of(b, s.answers({.w32time = true, .start = false})).size(), 6u);
    auto all = titles(plan_of(b, s.answers({.w32time = true, .start = true})));
    ASSERT_EQ(all.size(), 7u);
    // The w32time answer selects the network time step on macOS too. It comes before the start,
    // which is last.
    EXPECT_EQ(all[5], title("mac_network_time"));
    EXPECT_EQ(all[6], title("start"));
}

TEST(MacPlan, RefusalsInOrder) {
    Scene s;
    auto& b = s.b();
    // All three obstacles exist at once and are then passed one by one, so each message shows
    // which check comes first.
    fs::remove_all(s.payload);
    // Upgrade of a folder without a manifest, with a file as data folder and no payload: the first wins.
    put(s.data, "a file");
    try {
        plan_of(b, s.answers({.action = "upgrade"}));
        FAIL();
    } catch (const AnswersError& e) {
        EXPECT_EQ(std::string(e.what()),
                  t("installer.routine.not_installed", {{"action", "upgrade"}, {"where", s.install.string()}}));
    }
    try {
        // An install needs no manifest, so the next check is reached: the data folder is a file,
        // and the message names it.
        plan_of(b, s.answers({.action = "install"}));
        FAIL();
    } catch (const AnswersError& e) {
        EXPECT_NE(std::string(e.what()).find(s.data.string()), std::string::npos);
    }
    fs::remove(s.data);
    try {
        // Built directly, because s.answers() would fill in the scene's payload. With none given,
        // the message shows "None".
        plan_of(b, Answers(AnswersFields{.install_dir = s.install, .data_dir = s.data}));
        FAIL();
    } catch (const AnswersError& e) {
        EXPECT_EQ(std::string(e.what()),
                  t("installer.routine.payload_missing", {{"exe", "orvane-core"}, {"payload", "None"}}));
    }
    fs::create_directories(s.payload / "orvane-core");  // a folder of that name is no program
    EXPECT_THROW(plan_of(b, s.answers()), AnswersError);
    // All refusals come while planning, before a single command has run.
    EXPECT_TRUE(s.exec.calls().empty());
}

TEST(MacPlan, BackendPayloadWinsOverTheAnswers) {
    Scene s;
    // Set before the first s.b(), which builds the backend from these options; a later change
    // would not reach it.
    s.options.payload = s.payload;
    auto& b = s.b();
    EXPECT_EQ(plan_of(b, s.answers({.payload = s.tmp / "nowhere"})).size(), 7u);
}

TEST(MacPlan, FolderWithALineBreakIsRefused) {
    Scene s;
    auto& b = s.b();
    EXPECT_THROW(plan_of(b, s.answers({.install_dir = s.tmp / "a\nb"})), AnswersError);
}

TEST(MacPlan, UninstallPlanNeedsNothingAndKeepsTheUsers) {
    Scene s;
    auto& b = s.b();
    // No payload, no manifest and a file in place of the data folder: an install would be refused,
    // but an uninstall must still work on a damaged system.
    fs::remove_all(s.payload);
    put(s.data, "a file");
    // An uninstall serves nobody: its context settles no accounts.
    const RunContext ctx = b.context(s.answers({.action = "uninstall", .remove_data = true}));
    auto steps = b.plan(ctx);
    EXPECT_EQ(titles(steps), (std::vector<std::string>{title("remove_service"), title("mac_remove_launcher"),
                                                       title("remove_app"), title("remove_data")}));
    EXPECT_TRUE(ctx.users.empty());
    EXPECT_TRUE(ctx.record_users.empty());
    // Without remove_data the last step is the one that keeps the data.
    EXPECT_EQ(titles(plan_of(b, s.answers({.action = "uninstall"}))).back(), title("keep_data"));
}

// users are the accounts this run serves; record_users are those the manifest will list, and they
// add up over runs. With bob answered and ann in the manifest, bob alone is served while ann and
// bob are both recorded. An answered user wins over the invoker, and a name already recorded is
// not repeated.
TEST(MacPlan, Users) {
    struct Row {
        const char* name;
        std::string action;
        std::optional<std::string> user, invoker;
        std::vector<std::string> manifest;
        bool has_manifest;
        std::vector<std::string> users, record_users;
        bool group_queried;
    };
    const std::string members = "GroupMembership: carl _orvane root";
    for (const auto& r : std::vector<Row>{
             {"nobody known", "install", {}, {}, {}, false, {}, {}, false},
             {"invoker", "install", {}, "ann", {}, false, {"ann"}, {"ann"}, false},
             {"answers first", "install", "bob", "ann", {"ann"}, true, {"bob"}, {"ann", "bob"}, false},
             {"recorded once", "install", "bob", {}, {"bob"}, true, {"bob"}, {"bob"}, false},
             {"upgrade takes the manifest", "upgrade", {}, {}, {"ann"}, true, {"ann"}, {"ann"}, false},
             {"upgrade asks the group", "upgrade", {}, {}, {}, true, {"carl"}, {"carl"}, true},
         }) {
        Scene s;
        // Of the three members only carl counts as a user; _orvane and root are left out. The
        // group is the last source, asked in the upgrade row whose manifest lists nobody.
        s.exec.on({"/usr/bin/dscl", ".", "-read", "/Groups/orvane", "GroupMembership"}).returns(0, members);
        auto inv = r.invoker;
        // Has to be in place before s.b() builds the backend from the options.
        s.options.invoking_user = [inv] { return inv; };
        if (r.has_manifest) write_manifest_users(s.install, r.manifest, s.data);
        auto& b = s.b();
        const RunContext ctx = b.context(s.answers({.action = r.action, .user = r.user}));
        auto steps = b.plan(ctx);
        EXPECT_EQ(ctx.users, r.users) << r.name;
        EXPECT_EQ(ctx.record_users, r.record_users) << r.name;
        EXPECT_EQ(s.exec.ran_prefix({"/usr/bin/dscl", ".", "-read", "/Groups/orvane"}), r.group_queried) << r.name;
    }
}

TEST(MacPlan, GroupQueryFailureGivesNoUsers) {
    Scene s;
    // Stands for a dscl that cannot be started at all, as opposed to one that reports a failure.
    // The plan goes on with nobody to serve.
    s.exec.on({"/usr/bin/dscl", ".", "-read", "/Groups/orvane", "GroupMembership"}).throws([] {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    });
    write_manifest_users(s.install, {}, s.data);
    auto& b = s.b();
    const RunContext ctx = b.context(s.answers({.action = "repair"}));
    b.plan(ctx);
    EXPECT_TRUE(ctx.users.empty());
}

TEST(MacBackendFor, DarwinGivesThisBackendItsOwnOptions) {
    BackendArgs args;
    args.mac_options.applications_dir = "/X";
    args.mac_options.daemon_dir = "/D";
    auto b = backend_for("darwin", args);
    // ASSERT ends the test here if another backend came back; the reference cast below would throw
    // instead.
    ASSERT_TRUE(b->macos());
    auto& mac = dynamic_cast<MacBackend&>(*b);
    EXPECT_EQ(mac.launcher(), "/X/Orvane.app");
    EXPECT_EQ(mac.daemon_plist(), "/D/com.orvane.supervisor.plist");
}

}  // namespace
}  // namespace orvane::install::routine::macos_os::testing
