// The Linux backend object, its folder resolution and its install plan.
#include "orvane/install/routine/linux/backend.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "install/routine/linux/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/backend_factories.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/wrapper.hpp"
#include "orvane/text/text.hpp"
#include "support/scoped_env.hpp"

namespace orvane::install::routine::testing {
namespace {

// Expected titles go through the same text lookup as the plan's, so rewording a step's text does
// not break these tests.
std::string title(const char* key) { return t(std::string("installer.steps.") + key); }

void put_manifest(const fs::path& install, const std::string& json) { put(install / "install.json", json); }

TEST(LinuxBackendObject, DefaultsAndDerivedFolders) {
    LinuxBackendOptions o;
    o.execute = orvane::platform::execute_from([](const orvane::platform::Argv&, const orvane::platform::RunOptions&) {
        return orvane::platform::CommandResult{};
    });
    LinuxBackend b(o);
    EXPECT_FALSE(b.windows());
    EXPECT_FALSE(b.macos());
    EXPECT_EQ(b.unit_dir, "/etc/systemd/system");
    EXPECT_EQ(b.polkit_dir, "/etc/polkit-1/rules.d");
    EXPECT_EQ(b.udev_dir, "/etc/udev/rules.d");
    EXPECT_EQ(b.autostart_dir, "/etc/xdg/autostart");
    EXPECT_EQ(b.applications_dir, "/usr/share/applications");
    EXPECT_EQ(b.icons_dir, "/usr/share/icons/hicolor");
    EXPECT_EQ(b.bin_dir, "/usr/local/bin");
    EXPECT_FALSE(b.payload_dir());
    auto s = b.staging();
    EXPECT_FALSE(s.parent);
    EXPECT_FALSE(s.secure);

    // The icons folder follows the applications folder unless it is set itself: /srv/x/apps gives
    // /srv/x/icons/hicolor, a sibling under the same parent.
    o.applications_dir = "/srv/x/apps";
    // An environment that is given but empty is kept as empty; it is not replaced by that of the
    // running process.
    o.environment = Env{};
    LinuxBackend custom(o);
    EXPECT_EQ(custom.icons_dir, "/srv/x/icons/hicolor");
    EXPECT_TRUE(custom.environ_.empty());
}

// The given function decides alone and its answer is not cached: two questions make two calls, so
// a caller sees a change between them.
TEST(LinuxBackendObject, GivenElevationIsTheOnlyTest) {
    Scene s;
    int calls = 0;
    s.options.is_elevated = [&] {
        ++calls;
        return false;
    };
    EXPECT_FALSE(s.b().is_elevated());
    EXPECT_FALSE(s.b().is_elevated());
    EXPECT_EQ(calls, 2);
}

// The command runner must follow set_log. If it held on to the log it was built with, the echo
// would go there and seen would stay empty.
TEST(LinuxBackendObject, LaterLogReceivesTheCommandEcho) {
    Scene s;
    auto& b = s.make();
    std::vector<std::string> seen;
    Log other(s.tmp / "other.log", [&](const std::string& line) { seen.push_back(line); });
    b.set_log(other);
    b.cmd.try_run({"systemctl", "daemon-reload"});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "  > systemctl daemon-reload");
}

TEST(LinuxBackendObject, FactoryBuildsTheLinuxBackend) {
    BackendArgs args;
    args.linux_options.execute =
        orvane::platform::execute_from([](const orvane::platform::Argv&, const orvane::platform::RunOptions&) {
            return orvane::platform::CommandResult{};
        });
    args.linux_options.unit_dir = "/x/units";
    args.linux_options.environment = Env{{"DISPLAY", ":0"}};
    auto b = backend_for("linux", args);
    auto* lb = dynamic_cast<LinuxBackend*>(b.get());
    // This has to be an ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(lb, nullptr);
    EXPECT_EQ(lb->unit_dir, "/x/units");
    EXPECT_EQ(lb->environ_.at("DISPLAY"), ":0");
}

struct ResolveCase {
    const char* name;
    const char* manifest;  // nullptr: none
    bool name_data;
    std::string want_data;  // "default", "recorded", "named"
    bool installed;
};

// A manifest counts as an install only if it parses, is an object and has the right format.
// Whether it names a data folder does not matter for that: with an empty or absent data_dir the
// folder falls back to the default, yet is_installed is still true.
TEST(LinuxBackendResolve, Table) {
    const ResolveCase cases[] = {
        {"no manifest", nullptr, false, "default", false},
        {"recorded data folder", R"({"format": "orvane-install", "data_dir": "/srv/recorded"})", false, "recorded",
         true},
        {"empty data folder", R"({"format": "orvane-install", "data_dir": ""})", false, "default", true},
        {"no data folder", R"({"format": "orvane-install"})", false, "default", true},
        {"named wins", R"({"format": "orvane-install", "data_dir": "/srv/recorded"})", true, "named", true},
        {"not json", "{not json", false, "default", false},
        {"a list", R"([1, 2])", false, "default", false},
        {"foreign format", R"({"format": "other", "data_dir": "/srv/recorded"})", false, "default", false},
    };
    for (const auto& c : cases) {
        Scene s;
        if (c.manifest) put_manifest(s.install, c.manifest);
        AnswersFields f;
        f.install_dir = s.install;
        if (c.name_data) f.data_dir = s.data;
        Answers a(f);
        auto folders = s.b().resolve(a);
        ASSERT_TRUE(folders) << c.name;
        EXPECT_EQ(folders->install_dir, s.install) << c.name;
        // The keyword becomes a path only here, because the named folder lies in the scene's own
        // temporary tree and is not known when the table is written.
        fs::path want = c.want_data == "default" ? fs::path("/var/lib/orvane")
                        : c.want_data == "named" ? s.data
                                                 : fs::path("/srv/recorded");
        EXPECT_EQ(folders->data_dir, want) << c.name;
        EXPECT_EQ(s.b().is_installed(a), c.installed) << c.name;
    }
}

// Once a half-finished uninstall took the manifest, the account the install made still names its data
// folder as its home: that folder, not the default, is the one the uninstall and the wizard name.
TEST(LinuxBackendResolve, WithoutTheManifestTheAccountsHomeIsTheDataFolder) {
    struct Row {
        const char* name;
        std::string action;
        std::function<fs::path(Scene&)> home;  // the account's home; empty: no account
        bool name_data, other_install;
        std::function<fs::path(Scene&)> want;
    };
    // The blank in the folder name checks that the home is taken whole from the account's record,
    // which is split at colons and not at blanks.
    auto custom = [](Scene& s) { return s.tmp / "srv2" / "Orvane Data"; };
    auto fallback = [](Scene&) { return fs::path("/var/lib/orvane"); };
    const Row rows[] = {
        {"the home that is there", "uninstall", custom, false, false, custom},
        {"also for a repair", "repair", custom, false, false, custom},
        {"a home that went", "uninstall", [](Scene& s) { return s.tmp / "gone"; }, false, false, fallback},
        {"no account", "uninstall", {}, false, false, fallback},
        {"a system folder as its home", "uninstall", [](Scene&) { return fs::path("/usr"); }, false, false, fallback},
        {"the account of an install elsewhere", "uninstall", custom, false, true, fallback},
        {"a named folder wins", "uninstall", custom, true, false, [](Scene& s) { return s.data; }},
        {"an install keeps the default", "install", custom, false, false, fallback},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s;
        // The custom folder is made for each row with an account, even when the home is another
        // path. In "a home that went" the account therefore points at tmp/gone, which does not
        // exist, and the default must win although a usable folder stands nearby.
        if (row.home) {
            const fs::path home = row.home(s);
            fs::create_directories(custom(s));
            s.exec.on({"getent", "passwd", "orvane"})
                .returns(0, "orvane:x:990:990::" + home.string() + ":/usr/sbin/nologin\n");
        }
        // The wrapper in bin_dir starts a program under opt/elsewhere, so the account is taken to
        // belong to that install. Its home must not be used for this one, or an uninstall here
        // would name the other install's data folder.
        if (row.other_install) {
            const fs::path other = s.tmp / "opt" / "elsewhere";
            put(s.b().bin_dir / "orvane",
                wrapper_script(other / "app" / "orvane-core", other / "orvane-installer", other));
        }
        AnswersFields f;
        f.action = row.action;
        f.install_dir = s.install;
        if (row.name_data) f.data_dir = s.data;
        const auto folders = s.b().resolve(Answers(f));
        ASSERT_TRUE(folders);
        EXPECT_EQ(folders->install_dir, s.install);
        EXPECT_EQ(folders->data_dir, row.want(s));
    }
}

TEST(LinuxBackendResolve, DefaultFolders) {
    Scene s;
    auto folders = s.b().resolve(Answers());
    EXPECT_EQ(folders->install_dir, "/opt/orvane");
    EXPECT_EQ(folders->data_dir, "/var/lib/orvane");
}

// The keys are the expected steps in their exact order, since the titles are compared as whole
// vectors.
struct PlanShape {
    const char* name;
    bool start;
    std::optional<bool> tray;
    bool chrony;
    bool timesyncd;
    std::vector<const char*> keys;
};

// Five steps are in each of these plans, and the tray answer does not change their number:
// menu_tray is there for true and false alike. Either clock answer alone adds time_sync, and start
// comes last. The "timesyncd only" row thus gives the five, then time_sync, then start, seven in
// all.
TEST(LinuxPlan, StepsAndTitlesFollowTheAnswers) {
    const std::vector<const char*> base = {"stop_service", "copy_files", "service_account", "service", "menu_tray"};
    auto with = [&](std::vector<const char*> extra) {
        auto v = base;
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    const PlanShape cases[] = {
        {"no start", false, true, false, false, base},
        {"no start, chrony", false, true, true, false, with({"time_sync"})},
        {"start", true, true, false, false, with({"start"})},
        {"timesyncd only", true, false, false, true, with({"time_sync", "start"})},
    };
    for (const auto& c : cases) {
        Scene s;
        AnswersFields f;
        f.start = c.start;
        f.tray = c.tray;
        f.install_chrony = c.chrony;
        f.disable_timesyncd = c.timesyncd;
        auto steps = plan_of(s.b(), s.answers(f));
        std::vector<std::string> want;
        for (auto k : c.keys) want.push_back(title(k));
        EXPECT_EQ(titles(steps), want) << c.name;
    }
}

// A plan can be built and then dropped, so commands and folders must wait until a step is
// performed. Choosing the payload and logging the warning are the effects that building does have.
TEST(LinuxPlan, BuildingThePlanChangesNothing) {
    Scene s;
    auto steps = plan_of(s.b(), s.answers({.lan = true}));
    EXPECT_TRUE(s.commands().empty());
    EXPECT_FALSE(fs::exists(s.install));
    EXPECT_FALSE(fs::exists(s.data));
    EXPECT_EQ(s.b().payload_dir(), s.payload);
    // The LAN warning is logged once, when the plan is built.
    EXPECT_EQ(std::count(s.echoed.begin(), s.echoed.end(), "warn: " + lan_no_password_warning()), 1);
}

TEST(LinuxPlan, UninstallNeedsNoPayloadAndGivesNoLanWarning) {
    Scene s;
    AnswersFields f;
    f.action = "uninstall";
    f.lan = true;
    f.install_dir = s.install;
    f.data_dir = s.data;
    // The manifest makes the scene an existing install, which the uninstall then plans to remove.
    write_manifest(s.install, s.data, Answers());
    // The answers are built directly and not with s.answers, so no payload is named and
    // payload_dir stays empty.
    auto steps = plan_of(s.b(), Answers(f));
    EXPECT_EQ(titles(steps), (std::vector<std::string>{title("remove_service"), title("remove_menu"),
                                                       title("remove_app"), title("keep_data")}));
    EXPECT_TRUE(s.echoed.empty());
    EXPECT_FALSE(s.b().payload_dir());
}

// Each block gets its own scene, so one refusal cannot be caused by what an earlier block left
// behind. The first block has two faults at once, and the message shows which check runs first.
TEST(LinuxPlan, RefusalsComeInTheirOrder) {
    {  // upgrade without an install, payload missing too: the install is reported
        Scene s;
        AnswersFields f;
        f.action = "upgrade";
        f.payload = s.tmp / "nowhere";
        try {
            plan_of(s.b(), s.answers(f));
            FAIL();
        } catch (const AnswersError& e) {
            EXPECT_EQ(std::string(e.what()),
                      t("installer.routine.not_installed", {{"action", "upgrade"}, {"where", s.install}}));
        }
    }
    {  // the program folder is a file
        // Putting a file at the install path itself makes a folder there impossible, so the plan
        // is refused before any step exists.
        Scene s;
        put(s.install, "file");
        EXPECT_THROW(plan_of(s.b(), s.answers()), AnswersError);
    }
    {  // no payload at all
        Scene s;
        AnswersFields f;
        f.install_dir = s.install;
        f.data_dir = s.data;
        try {
            plan_of(s.b(), Answers(f));
            FAIL();
        } catch (const AnswersError& e) {
            EXPECT_EQ(std::string(e.what()), t("installer.routine.no_payload"));
        }
    }
    {  // the core program is a folder
        Scene s;
        // The file has to go first, because create_directories fails where a plain file stands.
        // Afterwards the name exists but is a folder, which shows that the check wants a file and
        // not just any entry.
        fs::remove(s.payload / std::string(APP_EXE));
        fs::create_directories(s.payload / std::string(APP_EXE));
        try {
            plan_of(s.b(), s.answers());
            FAIL();
        } catch (const AnswersError& e) {
            EXPECT_EQ(std::string(e.what()),
                      t("installer.routine.payload_missing", {{"exe", APP_EXE}, {"payload", s.payload}}));
        }
    }
}

TEST(LinuxPlan, InstallOverItsOwnInstallPasses) {
    Scene s;
    put_manifest(s.install, R"({"format": "orvane-install", "users": ["ann"]})");
    put(s.data / "config.toml", "# Written by the Orvane installer\n");
    // It is declared outside the loop so that the checks after it can read the context of the last
    // action, which is the repair.
    RunContext ctx;
    for (const char* action : {"install", "upgrade", "repair"}) {
        AnswersFields f;
        f.action = action;
        ctx = s.b().context(s.answers(f));
        auto steps = s.b().plan(ctx);
        // The five fixed steps plus start make six; no clock answer is given, so time_sync is
        // absent.
        EXPECT_EQ(steps.size(), 6u) << action;
    }
    // An upgrade with no person known serves the recorded accounts.
    EXPECT_EQ(ctx.users, (std::vector<std::string>{"ann"}));
    EXPECT_EQ(ctx.record_users, (std::vector<std::string>{"ann"}));
}

// Both places name a payload here: s.answers brings the scene's own and the options bring another.
// The one in the options is used, and it needs a core program of its own to pass the plan's check.
TEST(LinuxPlan, TheBackendsPayloadWins) {
    Scene s;
    fs::path other = s.tmp / "other";
    put(other / std::string(APP_EXE), "x", 0755);
    s.options.payload = other;
    plan_of(s.b(), s.answers());
    EXPECT_EQ(s.b().payload_dir(), other);
}

// A user named in the answers replaces the invoking one and is not added to it: carol alone, not
// carol and bob. The users are read after plan has run on the context.
TEST(LinuxPlan, UsersComeFromTheAnswersAndTheInvoker) {
    Scene s;
    s.options.invoking_user = []() -> std::optional<std::string> { return "bob"; };
    RunContext ctx = s.b().context(s.answers({.user = "carol"}));
    s.b().plan(ctx);
    EXPECT_EQ(ctx.users, (std::vector<std::string>{"carol"}));
    ctx = s.b().context(s.answers());
    s.b().plan(ctx);
    EXPECT_EQ(ctx.users, (std::vector<std::string>{"bob"}));
}

// The same step is performed twice. With no unit file it runs no command; once the file exists it
// stops the service. Looking for the unit while the plan is built would fix the first result for
// good.
TEST(LinuxPlan, StopStepLooksForTheUnitWhenItRuns) {
    Scene s;
    auto steps = plan_of(s.b(), s.answers());
    steps[0].perform();
    EXPECT_TRUE(s.commands().empty());
    put(s.b().unit_dir / "orvane.service", "[Unit]\n");
    // A stop that exits with a nonzero code does not throw, so it does not end the install.
    s.exec.on({"systemctl", "stop", "orvane.service"}).returns(5);
    steps[0].perform();
    EXPECT_EQ(s.commands(), (std::vector<std::string>{"systemctl stop orvane.service"}));
}

// The last step restarts the service first and turns to the trays only if that worked. The failure
// has to leave as an InstallError with the counter still at 0; performing the same step again
// after the command is made to succeed raises it to 1.
TEST(LinuxPlan, FailedRestartStartsNoTray) {
    Scene s;
    int restarts = 0;
    s.options.restart_trays = [&](const fs::path&, const std::vector<unsigned>&) {
        ++restarts;
        return std::vector<TrayRestart>{};
    };
    s.exec.on({"systemctl", "restart", "orvane.service"}).returns(1, "failed");
    auto steps = plan_of(s.b(), s.answers({.tray = true}));
    EXPECT_THROW(steps.back().perform(), InstallError);
    EXPECT_EQ(restarts, 0);
    s.exec.on({"systemctl", "restart", "orvane.service"}).returns(0);
    steps.back().perform();
    EXPECT_EQ(restarts, 1);
}

// SUDO_USER is the fallback when the id is unset, is 0, is not a whole number or has no account.
// The value 1x must not be read as 1, and 4000000000 fits in 32 bits, so its row relies on the
// machine having no such account. A fallback of root or an empty name gives no user.
TEST(DefaultInvokingUser, EnvironmentRules) {
    struct Case {
        const char* uid;
        const char* sudo;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {nullptr, "dave", "dave"},        {"0", "dave", "dave"},           {"1x", "dave", "dave"},
        {"4000000000", "dave", "dave"},   {nullptr, "root", std::nullopt}, {nullptr, "", std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    const orvane::testing::ScopedEnv uid("ORVANE_INSTALLER_UID"), sudo("SUDO_USER");
    // A null pointer becomes an empty optional and "" stays a string, which keeps an unset
    // variable apart from an empty one.
    const auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    for (const auto& c : cases) {
        uid.set(value(c.uid));
        sudo.set(value(c.sudo));
        EXPECT_EQ(default_invoking_user(), c.want) << (c.uid ? c.uid : "-") << " " << (c.sudo ? c.sudo : "-");
    }
    // An id with a password entry names that account.
    uid.set(std::to_string(::getuid()));
    sudo.set("dave");
    // Root is left out because id 0 falls through to SUDO_USER, as in the table, and would rightly
    // give dave.
    if (::getuid() != 0) EXPECT_NE(default_invoking_user(), std::optional<std::string>("dave"));
}

}  // namespace
}  // namespace orvane::install::routine::testing
