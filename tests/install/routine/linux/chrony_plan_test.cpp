// The chrony plan as a table of machines: what is installed and running, how the installed drop-ins
// compare with the pair, and which steps follow, without reading anything of the host's own /etc.
#include <gtest/gtest.h>

#include <set>

#include "install/routine/linux/scene.hpp"
#include "orvane/install/routine/linux/timesync.hpp"

namespace orvane::install::routine::testing {
namespace {

using namespace timesync_linux;

// The last makestep line here is the value the plan holds chrony to, so the rows below quote
// "makestep 0.1 -1" literally; changing it means changing their expected problem texts too.
const std::string SETTINGS = "makestep 0.1 -1\nmaxslewrate 500\n";
const std::string SERVERS = "pool pool.example.org iburst\n";

// One machine: the answers of every collaborator, and what the plan asked of them, in order.
struct Machine {
    TempDir tmp;
    // An empty value stands for a distro with no known package manager; plan() then also swaps the
    // distro id, so both inputs agree.
    std::optional<std::string> pm = "apt";
    bool which_finds = false;
    std::set<std::string> active;            // active units
    std::map<std::string, std::string> etc;  // installed files by path
    // Left empty, it means chronyd could not print its configuration, which differs from printing
    // one without a makestep line.
    std::optional<std::string> printed;      // what chronyd -p prints
    bool wait_exists = true, wait_enabled = true;
    // Grows with every plan() call and is never cleared, so a test that compares the whole list
    // must plan once per Machine.
    std::vector<std::string> events;

    Machine() {
        put(tmp / "pair" / std::string(CONF_SRC), SETTINGS);
        put(tmp / "pair" / std::string(SOURCES_SRC), SERVERS);
    }
    // Makes both installed files byte-equal to the pair, at the paths the layout of that package
    // manager gives. The name must be a key of LAYOUT, as at() throws for an unknown one.
    void dropins_equal(const std::string& pm_name = "apt") {
        const Layout& l = LAYOUT.at(pm_name);
        etc[l.confd + "/orvane.conf"] = SETTINGS;
        etc[l.sourced + "/orvane.sources"] = SERVERS;
    }
    // Wires each collaborator to a lambda that first records the question and then answers from
    // the fields, so a scenario must set its fields before calling this. The lambdas hold a
    // pointer to this Machine rather than a copy of it.
    ChronyPlan plan(std::vector<std::string> chronyd_paths = {}) {
        Distro d;
        d.id = pm ? "somedistro" : "gentoo";
        d.package_manager = pm;
        PlanDeps deps;
        deps.probe = [this](const std::vector<std::string>& argv) {
            std::string line = "probe";
            // Starts at 1 to leave the program itself out of the event, so the expected lists hold
            // only the arguments, as in "probe is-active --quiet chrony".
            for (std::size_t i = 1; i < argv.size(); ++i) line += " " + argv[i];
            events.push_back(line);
            // The unit is the last argument, after --quiet. Status 3 is what systemctl gives for a
            // unit that is not active.
            if (argv[1] == "is-active") return active.count(argv.back()) ? 0 : 3;
            if (argv[1] == "cat") return wait_exists ? 0 : 1;
            if (argv[1] == "is-enabled") return wait_enabled ? 0 : 1;
            // A subcommand the scenarios don't foresee gets a failing status of its own, and its
            // event still shows up in the recorded order.
            return 99;
        };
        deps.which = [this](const std::string& name) -> std::optional<std::string> {
            events.push_back("which " + name);
            if (which_finds) return "/usr/sbin/" + name;
            return std::nullopt;
        };
        deps.chronyd_paths = std::move(chronyd_paths);
        deps.sources = tmp / "pair";
        deps.read_text = [this](const fs::path& p) -> std::optional<std::string> {
            const std::string path = p.string();
            // A match at position 0 means the path starts with the temporary folder, so it belongs
            // to the pair and is really read from disk. Only the file name is recorded, because
            // the folder differs from run to run.
            if (path.rfind(tmp.path().string(), 0) == 0) {
                events.push_back("read pair " + p.filename().string());
                return timesync_linux::detail::_read(p);
            }
            events.push_back("read " + path);
            // Any other path is answered from the map alone, so a drop-in on the host running the
            // tests can't change the outcome.
            auto it = etc.find(path);
            if (it == etc.end()) return std::nullopt;
            return it->second;
        };
        deps.chronyd_print = [this] {
            events.push_back("print");
            return printed;
        };
        deps.os_release = {(tmp / "never-read").string()};
        return chrony_plan(d, deps);
    }
};

std::vector<std::string> descriptions(const std::vector<Step>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.description);
    return out;
}

// These five come as one group: a problem with either drop-in or with the makestep in use asks for
// all of them, while a wait unit that is merely not enabled asks only for the step below.
const std::vector<std::string> CONFIG_STEPS_APT = {
    "Create the chrony config folders", "Install the chrony clock settings", "Install the extra time servers",
    "Make chrony read them (and drop the distro's own makestep)", "Restart chrony"};
const std::string WAIT_STEP_APT = "Make boot wait for chrony to sync";

TEST(ChronyPlanScenarios, InstalledChrony) {
    struct Row {
        const char* name;
        std::function<void(Machine&)> setup;
        std::vector<std::string> problems;
        std::vector<std::string> dropin;  // descriptions of the drop-in steps
        bool needs_action;
        // Also decides the expected enable steps: none when chrony is ready, one when it is not.
        bool ready;
    };
    // The baseline with nothing left to do. Each row starts from it and breaks as little as it
    // needs, so the expected problems can be traced to that change. Only chrony is active, which
    // leaves timesyncd off.
    auto installed_running = [](Machine& m) {
        m.which_finds = true;
        m.active = {"chrony"};
        m.dropins_equal();
        m.printed = "server x\nmakestep 0.1 -1\n";
    };
    std::vector<std::string> config_and_wait = CONFIG_STEPS_APT;
    config_and_wait.push_back(WAIT_STEP_APT);
    const Row rows[] = {
        {"everything_in_place", installed_running, {}, {}, false, true},
        {"wait_unit_not_enabled",
         [&](Machine& m) {
             installed_running(m);
             m.wait_enabled = false;
         },
         {"chrony-wait.service is not enabled"},
         {WAIT_STEP_APT},
         true,
         true},
        {"wait_unit_absent_is_no_problem",
         [&](Machine& m) {
             installed_running(m);
             m.wait_exists = false;
             // is-enabled would fail here as well, yet no problem is expected: a unit that doesn't
             // exist is not reported as one that isn't enabled.
             m.wait_enabled = false;
         },
         {},
         {},
         false,
         true},
        {"settings_dropin_differs",
         [&](Machine& m) {
             installed_running(m);
             // Only maxslewrate changes, 500 to 501, while chronyd still prints the wanted
             // makestep. The file comparison alone must notice it, giving one problem and not two.
             m.etc["/etc/chrony/conf.d/orvane.conf"] = "makestep 0.1 -1\nmaxslewrate 501\n";
         },
         {"/etc/chrony/conf.d/orvane.conf is missing or differs"},
         CONFIG_STEPS_APT,
         true,
         true},
        {"servers_dropin_missing",
         [&](Machine& m) {
             installed_running(m);
             m.etc.erase("/etc/chrony/sources.d/orvane.sources");
         },
         {"/etc/chrony/sources.d/orvane.sources is missing or differs"},
         CONFIG_STEPS_APT,
         true,
         true},
        {"chrony_uses_another_makestep",
         [&](Machine& m) {
             installed_running(m);
             // The first line matches the wanted value and the second doesn't. The last one
             // counts, so the problem names "makestep 1 3"; a check that stopped at the first
             // match would pass this machine.
             m.printed = "makestep 0.1 -1\nmakestep 1 3\n";
         },
         {"chrony uses \"makestep 1 3\", not \"makestep 0.1 -1\""},
         CONFIG_STEPS_APT,
         true,
         true},
        {"chrony_uses_no_makestep",
         [&](Machine& m) {
             installed_running(m);
             m.printed = "server x\n";
         },
         {"chrony uses \"no makestep\", not \"makestep 0.1 -1\""},
         CONFIG_STEPS_APT,
         true,
         true},
        {"chronyd_cannot_print_skips_the_comparison",
         [&](Machine& m) {
             installed_running(m);
             m.printed.reset();
         },
         {},
         {},
         false,
         true},
        {"installed_not_running",
         [&](Machine& m) {
             installed_running(m);
             // The drop-ins still match, so no problem is listed, but a stopped chrony is reason
             // enough to act: needs_action() holds through the enable step alone.
             m.active.clear();
         },
         {},
         {},
         true,
         false},
        {"settings_and_wait_both",
         [&](Machine& m) {
             installed_running(m);
             m.etc.clear();
             m.wait_enabled = false;
         },
         {"/etc/chrony/conf.d/orvane.conf is missing or differs",
          "/etc/chrony/sources.d/orvane.sources is missing or differs", "chrony-wait.service is not enabled"},
         config_and_wait,
         true,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Machine m;
        row.setup(m);
        const ChronyPlan plan = m.plan();
        EXPECT_TRUE(plan.installed);
        EXPECT_TRUE(plan.install_steps.empty());
        EXPECT_EQ(plan.dropin_problems, row.problems);
        EXPECT_EQ(descriptions(plan.dropin_steps), row.dropin);
        EXPECT_EQ(plan.needs_action(), row.needs_action);
        EXPECT_EQ(plan.chrony_ready(), row.ready);
        EXPECT_EQ(plan.enable_steps.size(), row.ready ? 0u : 1u);
        // Without the install choice, the drop-in steps never run.
        EXPECT_TRUE(plan.steps(false, false).empty());
    }
}

TEST(ChronyPlanScenarios, CallOrder) {
    Machine m;
    m.which_finds = true;
    m.active = {"chrony"};
    m.dropins_equal();
    m.printed = "makestep 0.1 -1\n";
    m.plan();
    // Compares the full list, so an added, dropped or reordered question fails. With apt the unit
    // name is known, hence a single is-active probe for chrony; both files of the pair are read
    // before the installed ones, and the wait unit is looked up before asking whether it is
    // enabled.
    EXPECT_EQ(m.events, (std::vector<std::string>{
                            "which chronyd",
                            "probe is-active --quiet chrony",
                            "probe is-active --quiet systemd-timesyncd",
                            "read pair chrony-orvane.conf",
                            "read pair chrony-orvane.sources",
                            "read /etc/chrony/conf.d/orvane.conf",
                            "read /etc/chrony/sources.d/orvane.sources",
                            "print",
                            "probe cat chrony-wait.service",
                            "probe is-enabled --quiet chrony-wait.service",
                        }));

    // Not installed: chronyd is not asked, and every problem asks for both groups of steps.
    Machine fresh;
    fresh.dropins_equal();
    // The only problem on this machine. On an installed chrony it would give the wait step alone,
    // as in the row wait_unit_not_enabled; here the config steps come along too.
    fresh.wait_enabled = false;
    const ChronyPlan plan = fresh.plan();
    EXPECT_EQ(std::count(fresh.events.begin(), fresh.events.end(), "print"), 0);
    std::vector<std::string> both = CONFIG_STEPS_APT;
    both.push_back(WAIT_STEP_APT);
    EXPECT_EQ(descriptions(plan.dropin_steps), both);
    EXPECT_EQ(descriptions(plan.steps()).front(), "Install chrony (apt)");
    // Enabling comes last, so chrony is set to start at boot only after the package and its
    // drop-ins are in place.
    EXPECT_EQ(plan.steps().back().argv, (std::vector<std::string>{"systemctl", "enable", "--now", "chrony"}));

    // Not installed, drop-ins already equal and no wait unit: no drop-in steps, install and enable stay.
    Machine same;
    same.dropins_equal();
    same.wait_exists = false;
    const ChronyPlan quiet = same.plan();
    EXPECT_TRUE(quiet.dropin_problems.empty());
    EXPECT_TRUE(quiet.dropin_steps.empty());
    EXPECT_EQ(quiet.install_steps.size(), 2u);
    EXPECT_EQ(quiet.enable_steps.size(), 1u);
}

TEST(ChronyPlanScenarios, UnknownPackageManager) {
    // Chrony missing, timesyncd running: only the timesyncd step, and no drop-in check at all.
    Machine m;
    // Without a package manager there is no layout to take a unit name or drop-in folders from, so
    // both possible unit names are probed, chronyd before chrony.
    m.pm.reset();
    m.active = {"systemd-timesyncd"};
    const ChronyPlan plan = m.plan();
    EXPECT_FALSE(plan.supported());
    EXPECT_FALSE(plan.service);
    EXPECT_FALSE(plan.installed);
    EXPECT_EQ(m.events, (std::vector<std::string>{"which chronyd", "probe is-active --quiet chronyd",
                                                  "probe is-active --quiet chrony",
                                                  "probe is-active --quiet systemd-timesyncd"}));
    EXPECT_TRUE(plan.install_steps.empty());
    EXPECT_TRUE(plan.enable_steps.empty());
    EXPECT_TRUE(plan.dropin_steps.empty());
    EXPECT_TRUE(plan.dropin_problems.empty());
    // True although every group checked above is empty: the running timesyncd is what asks for
    // action.
    EXPECT_TRUE(plan.needs_action());
    ASSERT_EQ(plan.steps().size(), 1u);
    EXPECT_EQ(plan.steps()[0].argv, (std::vector<std::string>{"systemctl", "disable", "--now", "systemd-timesyncd"}));
    EXPECT_TRUE(plan.steps()[0].optional);

    // The first unit that is active ends the unit tests.
    Machine running;
    running.pm.reset();
    running.active = {"chronyd"};
    EXPECT_TRUE(running.plan().active);
    EXPECT_EQ(std::count(running.events.begin(), running.events.end(), "probe is-active --quiet chrony"), 0);
}

TEST(ChronyPlanScenarios, ChronydFoundByItsPathAlone) {
    Machine m;
    m.pm = "dnf";
    // Found by neither lookup nor an executable bit: the file's presence is enough.
    put(m.tmp / "sbin" / "chronyd", "", 0644);
    // The first path doesn't exist and must be passed over for the second, which does. The lookup
    // by name finds nothing on this machine, so installed can come only from this list.
    const ChronyPlan plan = m.plan({(m.tmp / "missing").string(), (m.tmp / "sbin" / "chronyd").string()});
    EXPECT_TRUE(plan.installed);
    EXPECT_TRUE(plan.install_steps.empty());
    // With dnf the unit is called chronyd, where the apt scenarios expect chrony.
    EXPECT_EQ(plan.enable_steps.at(0).argv, (std::vector<std::string>{"systemctl", "enable", "--now", "chronyd"}));
    EXPECT_EQ(plan.status_line(), "systemd-timesyncd is off");
    // A link whose target is gone does not count.
    Machine gone;
    fs::create_directories(gone.tmp / "sbin");
    // The link itself exists but its target was never made, so a check that doesn't follow links
    // would wrongly count it as an installed chronyd.
    fs::create_symlink(gone.tmp / "nowhere", gone.tmp / "sbin" / "chronyd");
    EXPECT_FALSE(gone.plan({(gone.tmp / "sbin" / "chronyd").string()}).installed);
}

// The source tree carries the pair the payload ships: a settings file whose last makestep line is the
// one chrony must end up with, and a file of time sources.
TEST(ChronyPlanScenarios, TheSourceTreeCarriesThePair) {
    ASSERT_EQ(bundled_sources(), source_tree_systemd());
    auto settings = timesync_linux::detail::_read(source_tree_systemd() / std::string(CONF_SRC));
    ASSERT_TRUE(settings);
    // A result of 0 means the text begins with "makestep ". The numbers after it are left open, so
    // the shipped values can change without touching this test.
    EXPECT_EQ(last_makestep(*settings).rfind("makestep ", 0), 0u);
    auto servers = timesync_linux::detail::_read(source_tree_systemd() / std::string(SOURCES_SRC));
    ASSERT_TRUE(servers);
    EXPECT_NE(servers->find("pool "), std::string::npos);
}

}  // namespace
}  // namespace orvane::install::routine::testing
