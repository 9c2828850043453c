// The chrony time-sync plan and the Linux backend's time-sync step.
#include "orvane/install/routine/linux/timesync.hpp"

#include <gtest/gtest.h>

#include <set>

#include "install/routine/linux/scene.hpp"

namespace orvane::install::routine::testing {
namespace {

using namespace timesync_linux;

TEST(OsRelease, Parsing) {
    auto f = parse_os_release("ID=ubuntu\r\nPRETTY_NAME=\"Example OS 1.0\"\n# comment\n\nVERSION_ID=\n");
    EXPECT_EQ(f.size(), 3u);
    EXPECT_EQ(f["ID"], "ubuntu");
    EXPECT_EQ(f["PRETTY_NAME"], "Example OS 1.0");
    EXPECT_EQ(f["VERSION_ID"], "");
    struct Case {
        const char* text;
        const char* key;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"ID=\"\"", "ID", ""},
        {"ID=debian # comment", "ID", "debian"},
        {"ID=#x", "ID", "#x"},
        {"ID='it''s'", "ID", "its"},
        {"ID='it'\"s\"", "ID", "its"},
        {"NAME=Fedora Linux", "NAME", "Fedora"},
        {"ID=a=b", "ID", "a=b"},
        {"ID= arch", "ID", "arch"},
        {"  ID=x", "ID", "x"},
        {"ID =x", "ID", std::nullopt},
        {"export ID=x", "ID", std::nullopt},
        {"_=x", "_", std::nullopt},
        {"NAME=old\nNAME=\"open", "NAME", "old"},
        {"NAME=one\nNAME=two", "NAME", "two"},
        {"ID=a\\", "ID", std::nullopt},
        {"ID=\"a\\\"b\\\\c\\d\"", "ID", "a\"b\\c\\d"},
    };
    for (const auto& c : cases) {
        auto m = parse_os_release(c.text);
        auto it = m.find(c.key);
        std::optional<std::string> got;
        if (it != m.end()) got = it->second;
        EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST(OsRelease, PackageManagers) {
    EXPECT_EQ(package_manager_for("Ubuntu"), "apt");
    EXPECT_EQ(package_manager_for("linuxmint", {"ubuntu", "debian"}), "apt");
    EXPECT_EQ(package_manager_for("unlisted", {"rhel", "fedora"}), "dnf");
    EXPECT_EQ(package_manager_for("opensuse-microos", {"fedora"}), "zypper");
    EXPECT_EQ(package_manager_for("fedora", {"debian"}), "dnf");
    EXPECT_EQ(package_manager_for("gentoo"), std::nullopt);
    EXPECT_EQ(package_manager_for("cachyos"), "pacman");
    EXPECT_EQ(package_manager_for("devuan"), "apt");
}

TEST(OsRelease, DetectReadsTheFirstReadableFile) {
    TempDir tmp;
    put(tmp / "second", "ID=Fedora\nID_LIKE=\"Rhel  Centos\"\nPRETTY_NAME=\nNAME=Fedora Linux\nVERSION_ID=40\n");
    auto d = detect_distro({(tmp / "missing").string(), (tmp / "second").string()});
    EXPECT_EQ(d.id, "fedora");
    EXPECT_EQ(d.id_like, (std::vector<std::string>{"rhel", "centos"}));
    EXPECT_EQ(d.name, "Fedora");
    EXPECT_EQ(d.version_id, "40");
    EXPECT_EQ(d.package_manager, "dnf");
    put(tmp / "empty", "");
    auto e = detect_distro({(tmp / "empty").string(), (tmp / "second").string()});
    EXPECT_EQ(e, Distro{});
}

struct ProbeScript {
    std::vector<std::string> asked;
    std::set<std::string> active;
    Probe probe() {
        return [this](const std::vector<std::string>& argv) {
            asked.push_back(argv.back());
            return active.count(argv.back()) ? 0 : 3;
        };
    }
};

PlanDeps deps(ProbeScript& p, bool chronyd) {
    PlanDeps d;
    d.probe = p.probe();
    d.which = [chronyd](const std::string&) -> std::optional<std::string> {
        if (chronyd) return std::string("/usr/sbin/chronyd");
        return std::nullopt;
    };
    d.chronyd_paths = {};
    return d;
}

TEST(ChronyPlanTest, UnknownDistributionWithTimesyncd) {
    ProbeScript p;
    p.active = {"systemd-timesyncd"};
    Distro d;
    d.id = "gentoo";
    auto plan = chrony_plan(d, deps(p, false));
    EXPECT_FALSE(plan.supported());
    EXPECT_FALSE(plan.service);
    EXPECT_EQ(p.asked, (std::vector<std::string>{"chronyd", "chrony", "systemd-timesyncd"}));
    EXPECT_TRUE(plan.install_steps.empty());
    EXPECT_TRUE(plan.enable_steps.empty());
    ASSERT_EQ(plan.steps().size(), 1u);
    EXPECT_TRUE(plan.steps()[0].optional);
    EXPECT_EQ(plan.steps()[0].argv, (std::vector<std::string>{"systemctl", "disable", "--now", "systemd-timesyncd"}));
}

TEST(ChronyPlanTest, UbuntuWithoutChrony) {
    ProbeScript p;
    p.active = {"systemd-timesyncd"};
    Distro d;
    d.id = "ubuntu";
    d.package_manager = "apt";
    auto plan = chrony_plan(d, deps(p, false));
    auto steps = plan.steps();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].argv, (std::vector<std::string>{"apt-get", "update"}));
    EXPECT_EQ(steps[1].argv, (std::vector<std::string>{"apt-get", "install", "-y", "chrony"}));
    EXPECT_EQ(steps[1].env, (Env{{"DEBIAN_FRONTEND", "noninteractive"}}));
    EXPECT_EQ(steps[1].description, "Install chrony (apt)");
    EXPECT_EQ(steps[2].argv.back(), "systemd-timesyncd");
    EXPECT_EQ(steps[3].argv, (std::vector<std::string>{"systemctl", "enable", "--now", "chrony"}));
    EXPECT_EQ(steps[3].description, "Start chrony at boot and now");
    EXPECT_EQ(plan.steps(false, true).size(), 1u);
    EXPECT_EQ(plan.steps(true, false).size(), 3u);
    EXPECT_TRUE(plan.steps(false, false).empty());
    EXPECT_EQ(plan.status_line(), "");
}

TEST(ChronyPlanTest, FedoraInstalledAndRunning) {
    ProbeScript p;
    p.active = {"chronyd"};
    Distro d;
    d.id = "fedora";
    d.package_manager = "dnf";
    auto plan = chrony_plan(d, deps(p, true));
    EXPECT_TRUE(plan.chrony_ready());
    EXPECT_TRUE(plan.steps().empty());
    EXPECT_EQ(plan.status_line(), "chrony is installed and running; systemd-timesyncd is off");
}

// The backend's step with a scripted plan and runner.
struct SyncScene : Scene {
    ChronyPlan plan;
    std::vector<std::vector<std::string>> ran;
    std::map<std::string, int> codes;  // first argument -> exit code
    SyncScene() {
        options.chrony_plan = [this] { return plan; };
        options.chrony_runner = [this](const std::vector<std::string>& argv, const Env&) {
            ran.push_back(argv);
            auto it = codes.find(argv.front());
            return std::pair<int, std::string>{it == codes.end() ? 0 : it->second, "out"};
        };
    }
};

Step timesyncd_step() { return {{"systemctl", "disable", "--now", "systemd-timesyncd"}, "Turn off", {}, true}; }

TEST(LinuxTimeSync, OnlyTimesyncdAsked) {
    SyncScene s;
    s.plan.timesyncd_active = true;
    s.plan.disable_timesyncd_steps = {timesyncd_step()};
    s.codes["systemctl"] = 1;
    s.b()._timesync(s.answers({.disable_timesyncd = true}));
    EXPECT_EQ(s.ran.size(), 1u);
    EXPECT_TRUE(s.logged("  > systemctl disable --now systemd-timesyncd -> 1"));
    EXPECT_FALSE(s.logged_part("time sync setup did not finish"));
}

TEST(LinuxTimeSync, AlreadyInPlace) {
    struct Case {
        bool installed, active, timesyncd, chrony, disable;
        std::string status;
    };
    const Case cases[] = {
        {true, true, true, true, false, "chrony is installed and running"},
        {true, true, false, true, true, "chrony is installed and running; systemd-timesyncd is off"},
        {false, false, true, false, false, "nothing to do"},
    };
    for (const auto& c : cases) {
        SyncScene s;
        s.plan.installed = c.installed;
        s.plan.active = c.active;
        s.plan.timesyncd_active = c.timesyncd;
        s.plan.distro.package_manager = "apt";
        s.b()._timesync(s.answers({.install_chrony = c.chrony, .disable_timesyncd = c.disable}));
        EXPECT_TRUE(s.ran.empty());
        EXPECT_TRUE(s.logged("Time sync already in place (" + c.status + "); left as it is.")) << c.status;
    }
}

TEST(LinuxTimeSync, UnknownDistributionOnlyWarns) {
    SyncScene s;
    s.plan.distro.id = "gentoo";
    s.b()._timesync(s.answers({.install_chrony = true}));
    EXPECT_TRUE(s.logged("warn: unknown distro (gentoo): install chrony with your package manager"));
    EXPECT_TRUE(s.ran.empty());
    EXPECT_FALSE(s.logged_part("time sync setup did not finish"));
}

TEST(LinuxTimeSync, AFailedInstallWarnsAndStops) {
    SyncScene s;
    s.plan.distro.package_manager = "apt";
    s.plan.install_steps = {{{"apt-get", "update"}, "Install chrony (apt)", {}, false},
                            {{"apt-get", "install", "-y", "chrony"}, "Install chrony (apt)", {}, false}};
    s.plan.enable_steps = {{{"systemctl", "enable", "--now", "chrony"}, "Start", {}, false}};
    s.codes["apt-get"] = 100;
    s.b()._timesync(s.answers({.install_chrony = true}));
    EXPECT_EQ(s.ran.size(), 1u);
    EXPECT_TRUE(s.logged("  > apt-get update -> 100"));
    EXPECT_TRUE(s.logged("warn: time sync setup did not finish; Orvane is installed, set up chrony by hand"));
}

TEST(LinuxTimeSync, ThePlanSourceIsCalledForEveryStep) {
    SyncScene s;
    int calls = 0;
    s.options.chrony_plan = [&] {
        ++calls;
        return ChronyPlan{};
    };
    s.b()._timesync(s.answers({.install_chrony = true}));
    s.b()._timesync(s.answers({.install_chrony = true}));
    EXPECT_EQ(calls, 2);
}

TEST(ChronyApply, SucceededIgnoresOptionalFailures) {
    Step must{{"a"}, "", {}, false}, may{{"b"}, "", {}, true};
    EXPECT_TRUE(succeeded({}));
    EXPECT_TRUE(succeeded({{may, 1, ""}, {must, 0, ""}}));
    EXPECT_FALSE(succeeded({{must, 2, ""}}));
}

}  // namespace
}  // namespace orvane::install::routine::testing
