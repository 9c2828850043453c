// The chrony time-sync plan and the Linux backend's time-sync step.
#include "orvane/install/routine/linux/timesync.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>

#include "install/routine/linux/scene.hpp"
#include "orvane/errors.hpp"
#include "support/fake_exec.hpp"

namespace orvane::install::routine::testing {
namespace {

using namespace timesync_linux;

TEST(OsRelease, Parsing) {
    // Five lines give three entries: the comment and the blank line vanish, the carriage return is
    // not part of the value, and a key with nothing after the equals sign is kept with an empty
    // value.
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
    // Values follow shell quoting. A # starts a comment after a space but not at the start of the
    // value. Adjacent quoted pieces join, and an unquoted value ends at the first space, so Fedora
    // Linux gives Fedora. Inside double quotes a backslash escapes a quote or a backslash but
    // stays in front of d. A line with an open quote or a trailing backslash is dropped whole, so
    // the earlier NAME=old survives. Otherwise the last assignment wins.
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
        // find() keeps a missing key apart from an empty value; operator[] would insert the key
        // and hide the difference.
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
    // The distribution's own id decides before the related ones: fedora in the list would have
    // given dnf.
    EXPECT_EQ(package_manager_for("opensuse-microos", {"fedora"}), "zypper");
    EXPECT_EQ(package_manager_for("fedora", {"debian"}), "dnf");
    // No guess is made for an unknown family. The plan relies on the empty result to leave out
    // installing.
    EXPECT_EQ(package_manager_for("gentoo"), std::nullopt);
    EXPECT_EQ(package_manager_for("cachyos"), "pacman");
    EXPECT_EQ(package_manager_for("devuan"), "apt");
}

TEST(OsRelease, DetectReadsTheFirstReadableFile) {
    TempDir tmp;
    // The doubled space must not give an empty related id. The empty PRETTY_NAME falls back to
    // NAME, whose unquoted value is cut to Fedora.
    put(tmp / "second", "ID=Fedora\nID_LIKE=\"Rhel  Centos\"\nPRETTY_NAME=\nNAME=Fedora Linux\nVERSION_ID=40\n");
    auto d = detect_distro({(tmp / "missing").string(), (tmp / "second").string()});
    EXPECT_EQ(d.id, "fedora");
    EXPECT_EQ(d.id_like, (std::vector<std::string>{"rhel", "centos"}));
    EXPECT_EQ(d.name, "Fedora");
    EXPECT_EQ(d.version_id, "40");
    EXPECT_EQ(d.package_manager, "dnf");
    // An empty file still counts as readable, so it ends the search: the result is a blank Distro
    // and not the Fedora data of the second file.
    put(tmp / "empty", "");
    auto e = detect_distro({(tmp / "empty").string(), (tmp / "second").string()});
    EXPECT_EQ(e, Distro{});
}

// Plays systemctl for the planner: it notes the last word of each question, which is the unit
// name, and answers 0 for the units listed as active and 3 for others.
struct ProbeScript {
    std::vector<std::string> asked;
    std::set<std::string> active;
    Probe probe() {
        // The lambda holds a pointer to this object, so the script must stay alive and in place
        // while the plan is made. In return, a test may still fill in active after calling
        // probe().
        return [this](const std::vector<std::string>& argv) {
            asked.push_back(argv.back());
            return active.count(argv.back()) ? 0 : 3;
        };
    }
};

// Replaces the lookups that would otherwise depend on the machine running the test.
PlanDeps deps(ProbeScript& p, bool chronyd) {
    PlanDeps d;
    d.probe = p.probe();
    d.which = [chronyd](const std::string&) -> std::optional<std::string> {
        if (chronyd) return std::string("/usr/sbin/chronyd");
        return std::nullopt;
    };
    // With no fixed paths to try, the answer of which alone decides whether chrony counts as
    // installed.
    d.chronyd_paths = {};
    d.sources = "/nonexistent/orvane-chrony";  // no chrony pair: no drop-in check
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
    // Both service names are asked because distributions differ in what they call the chrony unit.
    // Neither is active here, so service stays empty.
    EXPECT_EQ(p.asked, (std::vector<std::string>{"chronyd", "chrony", "systemd-timesyncd"}));
    EXPECT_TRUE(plan.install_steps.empty());
    EXPECT_TRUE(plan.enable_steps.empty());
    // Turning off systemd-timesyncd needs no package manager, so that step is planned even where
    // chrony cannot be installed.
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
    // Two install commands, one to turn off systemd-timesyncd and one to start chrony, in that
    // order, so the old service is stopped before the new one is enabled.
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0].argv, (std::vector<std::string>{"apt-get", "update"}));
    EXPECT_EQ(steps[1].argv, (std::vector<std::string>{"apt-get", "install", "-y", "chrony"}));
    EXPECT_EQ(steps[1].env, (Env{{"DEBIAN_FRONTEND", "noninteractive"}}));
    EXPECT_EQ(steps[1].description, "Install chrony (apt)");
    EXPECT_EQ(steps[2].argv.back(), "systemd-timesyncd");
    EXPECT_EQ(steps[3].argv, (std::vector<std::string>{"systemctl", "enable", "--now", "chrony"}));
    EXPECT_EQ(steps[3].description, "Start chrony at boot and now");
    // The first flag selects the chrony steps and the second the systemd-timesyncd step: 1 and 3
    // of the 4 steps, and none with both off.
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
    // The lookup makes chrony installed and the probe makes it active. systemd-timesyncd is not in
    // the active set, which is why the status line can say that it is off.
    auto plan = chrony_plan(d, deps(p, true));
    EXPECT_TRUE(plan.chrony_ready());
    EXPECT_TRUE(plan.steps().empty());
    EXPECT_EQ(plan.status_line(), "chrony is installed and running; systemd-timesyncd is off");
}

// The backend's step with a scripted plan and runner.
struct SyncScene : Scene {
    // Tests edit this after construction. The lambda reads it when the step asks for a plan and
    // returns a copy, so changes made before that call count.
    ChronyPlan plan;
    std::vector<std::vector<std::string>> ran;
    std::map<std::string, int> codes;  // first argument -> exit code
    SyncScene() {
        options.chrony_plan = [this] { return plan; };
        options.chrony_runner = [this](const std::vector<std::string>& argv, const Env&) {
            ran.push_back(argv);
            // The code is looked up by program name, so both apt-get commands of a plan share one
            // entry. A program without an entry succeeds with 0.
            auto it = codes.find(argv.front());
            return std::pair<int, std::string>{it == codes.end() ? 0 : it->second, "out"};
        };
    }
};

// The last field marks the step as optional, so a failure is logged but does not count against the
// setup.
Step timesyncd_step() { return {{"systemctl", "disable", "--now", "systemd-timesyncd"}, "Turn off", {}, true}; }

TEST(LinuxTimeSync, OnlyTimesyncdAsked) {
    SyncScene s;
    s.plan.timesyncd_active = true;
    s.plan.disable_timesyncd_steps = {timesyncd_step()};
    // The command fails with 1. The log must show that code, yet no warning may follow because the
    // step is optional.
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
    // In the first case systemd-timesyncd still runs but nobody asked to turn it off, so the
    // status does not mention it. In the second it is already off. In the third it runs and chrony
    // is missing, but with both answers off there is nothing to do.
    const Case cases[] = {
        {true, true, true, true, false, "chrony is installed and running"},
        {true, true, false, true, true, "chrony is installed and running; systemd-timesyncd is off"},
        {false, false, true, false, false, "nothing to do"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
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
    // The step warns and returns normally. Since no command was tried, the message about an
    // unfinished setup would be wrong here.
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
    // The first apt-get exits with 100, so neither the second one nor systemctl may run: one
    // recorded command proves the stop. The install itself goes on, with a warning instead of an
    // exception.
    s.codes["apt-get"] = 100;
    s.b()._timesync(s.answers({.install_chrony = true}));
    EXPECT_EQ(s.ran.size(), 1u);
    EXPECT_TRUE(s.logged("  > apt-get update -> 100"));
    EXPECT_TRUE(s.logged("warn: time sync setup did not finish; Orvane is installed, set up chrony by hand"));
}

TEST(LinuxTimeSync, ThePlanSourceIsCalledForEveryStep) {
    SyncScene s;
    int calls = 0;
    // Replaces the fixture's source with one that counts. Two calls of the step must give two
    // plans, because a plan kept from the first call could describe a system that has changed
    // since.
    s.options.chrony_plan = [&] {
        ++calls;
        return ChronyPlan{};
    };
    s.b()._timesync(s.answers({.install_chrony = true}));
    s.b()._timesync(s.answers({.install_chrony = true}));
    EXPECT_EQ(calls, 2);
}

TEST(ChronyApply, SucceededIgnoresOptionalFailures) {
    // Same shape, except that the second step is optional.
    Step must{{"a"}, "", {}, false}, may{{"b"}, "", {}, true};
    EXPECT_TRUE(succeeded({}));
    // An optional failure with code 1 next to a required success still counts as success. An empty
    // result list does as well, since nothing failed.
    EXPECT_TRUE(succeeded({{may, 1, ""}, {must, 0, ""}}));
    EXPECT_FALSE(succeeded({{must, 2, ""}}));
}

}  // namespace
}  // namespace orvane::install::routine::testing

namespace orvane::install::routine::testing {
namespace {

using namespace timesync_linux;

TEST(ChronyTables, FamiliesAndLayouts) {
    // The sizes are pinned on purpose, so adding a distribution to the table means changing the
    // count here too.
    EXPECT_EQ(_FAMILY.size(), 29u);
    EXPECT_EQ(_FAMILY.at("nobara"), "dnf");
    EXPECT_EQ(_FAMILY.at("sled"), "zypper");
    EXPECT_EQ(INSTALL.at("apt").size(), 2u);
    EXPECT_EQ(INSTALL_ENV.size(), 1u);
    for (const char* pm : {"dnf", "zypper", "pacman"}) {
        EXPECT_EQ(LAYOUT.at(pm).confd, "/etc/chrony.d");
        // The flag adds the restorecon step to the drop-in steps; among these three managers it is
        // set just for dnf.
        EXPECT_EQ(LAYOUT.at(pm).selinux, std::string(pm) == "dnf");
    }
    EXPECT_EQ(SAFE_PATH, "/usr/bin:/usr/sbin:/bin:/sbin");
}

TEST(ChronyDropins, ScriptText) {
    // The script takes a backup, comments out makestep and maxslewrate, and adds confdir and
    // sourcedir lines unless the file already names those folders. Then chronyd prints the merged
    // configuration, and its last makestep line must equal the fourth argument. On a match the
    // backup is removed; otherwise it is moved back and the script exits with 1. The literal
    // starts with a line break, which belongs to the expected text.
    const std::string want = R"SCRIPT(
conf=$1 confd=$2 sourced=$3 want=$4
[ -f "$conf" ] || { echo "$conf not found" >&2; exit 1; }
bak="$conf.orvane-bak"
cp -p "$conf" "$bak" || exit 1
sed -i -E 's/^[[:space:]]*(makestep|maxslewrate)[[:space:]]/# Orvane: set in orvane.conf\n# &/' "$conf"
grep -Eq "^[[:space:]]*(confdir|include)[[:space:]].*$confd" "$conf" || printf 'confdir %s\n' "$confd" >> "$conf"
grep -Eq "^[[:space:]]*sourcedir[[:space:]].*$sourced" "$conf" || printf 'sourcedir %s\n' "$sourced" >> "$conf"
got=$(chronyd -p -f "$conf" 2>&1) && [ "$(printf '%s\n' "$got" | grep -E '^makestep[[:space:]]' | tail -1)" = "$want" ] \
  && { rm -f "$bak"; exit 0; }
printf '%s\n' "$got" | tail -n 5 >&2
mv -f "$bak" "$conf"
echo "chronyd did not accept the drop-in config; $conf left as it was" >&2
exit 1
)SCRIPT";
    EXPECT_EQ(DROPIN_SCRIPT, want);
}

TEST(ChronyDropins, LastMakestep) {
    // A later makestep overrides an earlier one, so the last is returned, without the spaces
    // around it.
    EXPECT_EQ(last_makestep("makestep 1 3\n   makestep 0.1 -1   \n"), "makestep 0.1 -1");
    // A commented line, a longer word and makestep in the middle of a line do not count. The
    // result is then empty, not an error.
    EXPECT_EQ(last_makestep("# makestep 1 3\nmakesteps 1\nserver x makestep\n"), "");
    EXPECT_EQ(last_makestep("makestep\n"), "makestep");
}

TEST(ChronyDropins, ProblemsAndSteps) {
    TempDir tmp;
    const fs::path pair = tmp / "pair";
    put(pair / "chrony-orvane.conf", "makestep 1 -1\n");
    put(pair / "chrony-orvane.sources", "server a\n");
    EXPECT_EQ(bundled_sources(pair), pair);
    EXPECT_EQ(bundled_sources(tmp / "none"), std::nullopt);
    // Both drop-ins go to one folder here, and the last field turns on the restorecon step.
    Layout l{(tmp / "chrony.conf").string(), (tmp / "d").string(), (tmp / "d").string(), true};
    std::vector<std::string> asked;
    DropinDeps deps;
    deps.chronyd_print = [] { return std::optional<std::string>("server x\n"); };
    // Answers yes to systemctl cat and no to everything else, so chrony-wait.service exists but is
    // not enabled.
    deps.probe = [&](const std::vector<std::string>& argv) {
        asked.push_back(argv[1]);
        return argv[1] == "cat" ? 0 : 1;
    };
    auto problems = dropin_problems(l, pair, true, deps);
    // One problem for each of the two files, one for the makestep value that chronyd reports, and
    // one for the wait service.
    ASSERT_EQ(problems.size(), 4u);
    EXPECT_EQ(problems[0], l.confd + "/orvane.conf is missing or differs");
    EXPECT_EQ(problems[2], "chrony uses \"no makestep\", not \"makestep 1 -1\"");
    EXPECT_EQ(problems[3], "chrony-wait.service is not enabled");
    // The installed copies have the same text as the pair, under other names. With the new answers
    // from chronyd and systemctl, nothing is left to report.
    put(tmp / "d" / "orvane.conf", "makestep 1 -1\n");
    put(tmp / "d" / "orvane.sources", "server a\n");
    deps.chronyd_print = [] { return std::optional<std::string>("makestep 1 -1\n"); };
    deps.probe = [](const std::vector<std::string>&) { return 0; };
    EXPECT_TRUE(dropin_problems(l, pair, true, deps).empty());

    auto steps = dropin_steps(l, pair, "chronyd");
    ASSERT_EQ(steps.size(), 7u);
    // The shared folder is named once. When the two folders differ, as in the Ubuntu plan further
    // down, both stand in this one command.
    EXPECT_EQ(steps[0].argv, (std::vector<std::string>{"install", "-d", "-m", "0755", l.confd}));
    // The wanted line is read from the pair's own file and becomes the fourth argument of the
    // script, which compares it with what chronyd prints.
    EXPECT_EQ(steps[3].argv.back(), "makestep 1 -1");
    EXPECT_EQ(steps[4].argv[0], "restorecon");
    EXPECT_EQ(steps[6].description, "Make boot wait for chronyd to sync");
    // Drop-ins refine a chrony that already works, so a failure in one of these steps must not
    // make the whole setup count as failed.
    for (auto& st : steps) EXPECT_TRUE(st.optional);
    // The pair folder does not exist, yet one step is still planned and nothing is thrown.
    EXPECT_EQ(dropin_steps(l, tmp / "missing", "chronyd", false, true).size(), 1u);
}

// The drop-in script against a stand-in chronyd that prints the wanted line, or not.
TEST(ChronyDropins, ScriptPatchesOnceAndRestoresOnRefusal) {
    TempDir tmp;
    const fs::path bin = tmp / "bin", conf = tmp / "chrony.conf";
    // The script calls chronyd -p -f with the file, so $3 is the configuration. FAKE_LINE is
    // printed last, and the script takes the last makestep line.
    put(bin / "chronyd", "#!/bin/sh\ncat \"$3\" | grep -E '^makestep' || true\necho \"$FAKE_LINE\"\n", 0755);
    // The include line already names the conf.d folder, so no confdir line may be added. No line
    // names the source folder, so sourcedir has to be.
    const std::string original =
        "server x\n  makestep 1 3\nmaxslewrate 100\ninclude " + (tmp / "conf.d").string() + "/*.conf\n";
    put(conf, original);
    auto run = [&](const std::string& line) {
        std::string script = tmp.path().string() + "/script.sh";
        put(script, DROPIN_SCRIPT);
        std::string cmd = "PATH=" + bin.string() + ":/usr/bin:/bin FAKE_LINE='" + line + "' /bin/sh " + script + " " +
                          conf.string() + " " + (tmp / "conf.d").string() + " " + (tmp / "src.d").string() + " '" +
                          line + "' 2>/dev/null";
        return std::system(cmd.c_str());
    };
    ASSERT_EQ(run("makestep 0.1 -1"), 0);
    std::string once = read_file(conf);
    // sed puts the marker line above and a # and a space before the matched text. The two leading
    // spaces are part of the match, hence three spaces after the #.
    EXPECT_NE(once.find("# Orvane: set in orvane.conf\n#   makestep 1 3\n"), std::string::npos);
    EXPECT_EQ(once.find("confdir"), std::string::npos);
    EXPECT_NE(once.find("sourcedir " + (tmp / "src.d").string() + "\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp / "chrony.conf.orvane-bak"));
    // The second run must change nothing: the commented lines no longer match the pattern, and the
    // sourcedir line is found.
    ASSERT_EQ(run("makestep 0.1 -1"), 0);
    EXPECT_EQ(read_file(conf), once);
    put(conf, original);
    // A chronyd that fails makes the script move the backup over the patched file.
    put(bin / "chronyd", "#!/bin/sh\nexit 1\n", 0755);
    EXPECT_NE(run("makestep 0.1 -1"), 0);
    EXPECT_EQ(read_file(conf), original);
}

// A refused patch puts the configuration back byte for byte, with its mode and times, and leaves no
// backup; a missing configuration is reported and nothing is made.
TEST(ChronyDropins, ScriptRestoresBytesModeAndTimes) {
    TempDir tmp;
    const fs::path bin = tmp / "bin", conf = tmp / "chrony.conf";
    auto run = [&](const std::string& conf_path, const std::string& err_file) {
        put(tmp / "script.sh", DROPIN_SCRIPT);
        std::string cmd = "PATH=" + bin.string() + ":/usr/bin:/bin /bin/sh " + (tmp / "script.sh").string() + " '" +
                          conf_path + "' " + (tmp / "conf.d").string() + " " + (tmp / "src.d").string() +
                          " 'makestep 0.1 -1' 2>" + err_file;
        int status = std::system(cmd.c_str());
        // A shell ended by a signal has no exit code; -1 keeps that apart from the 1 that the
        // script itself returns.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // The tab, the carriage return and the byte that is not UTF-8 would reveal a restore that
    // rewrites the text instead of moving the backup back.
    const std::string original = "server x\n\tmakestep 1 3\r\nmaxslewrate 100\n# \xff not text\n";
    struct Row {
        const char* name;
        std::string chronyd;
    };
    // Three refusals: chronyd fails, it reports another value, or it reports no makestep at all.
    // In the last two it exits with 0, so its exit code alone would not be enough.
    const Row rows[] = {
        {"chronyd_fails", "#!/bin/sh\necho 'bad directive' >&2\nexit 1\n"},
        {"chronyd_reports_another_makestep", "#!/bin/sh\necho 'makestep 1 3'\nexit 0\n"},
        {"chronyd_reports_none", "#!/bin/sh\necho 'server x'\nexit 0\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        put(bin / "chronyd", row.chronyd, 0755);
        put(conf, original, 0640);
        // The first entry is the access time and the second the modification time. Both lie well
        // in the past, so a file written during the test could not match by chance.
        struct timespec times[2] = {{1500000000, 123456789}, {1600000000, 987654321}};
        ASSERT_EQ(::utimensat(AT_FDCWD, conf.c_str(), times, 0), 0);
        EXPECT_EQ(run(conf.string(), (tmp / "err").string()), 1);
        EXPECT_EQ(read_file(conf), original);
        // cp -p carries mode and times into the backup and mv brings them back. A plain copy would
        // lose the times.
        EXPECT_EQ(file_mode(conf), 0640u);
        struct stat st {};
        ASSERT_EQ(::stat(conf.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
        EXPECT_FALSE(fs::exists(tmp / "chrony.conf.orvane-bak"));
        EXPECT_NE(read_file(tmp / "err")
                      .find("chronyd did not accept the drop-in config; " + conf.string() + " left as it was"),
                  std::string::npos);
    }
    // The parent folder is missing too. The script stops at its first check, before cp, so neither
    // a backup nor a folder may appear.
    const std::string missing = (tmp / "no" / "chrony.conf").string();
    EXPECT_EQ(run(missing, (tmp / "err").string()), 1);
    EXPECT_EQ(read_file(tmp / "err"), missing + " not found\n");
    EXPECT_FALSE(fs::exists(missing + ".orvane-bak"));
    EXPECT_FALSE(fs::exists(tmp / "no"));
}

}  // namespace
}  // namespace orvane::install::routine::testing

namespace orvane::install::routine::testing {
namespace {

TEST(ChronyPlanTest, UbuntuWithThePairPlansTheDropins) {
    using namespace timesync_linux;
    TempDir tmp;
    put(tmp / "pair" / "chrony-orvane.conf", "makestep 1 -1\n");
    put(tmp / "pair" / "chrony-orvane.sources", "server a\n");
    Distro d;
    d.id = "ubuntu";
    d.package_manager = "apt";
    PlanDeps deps;
    // Just systemd-timesyncd is active, so the plan holds the step that turns it off as well as
    // those for chrony.
    deps.probe = [](const std::vector<std::string>& argv) { return argv.back() == "systemd-timesyncd" ? 0 : 3; };
    deps.which = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    deps.chronyd_paths = {};
    deps.sources = tmp / "pair";
    // Counts the calls, to prove that the planner does not ask a chronyd that is not there.
    int printed = 0;
    deps.chronyd_print = [&] {
        ++printed;
        return std::optional<std::string>();
    };
    deps.read_text = [](const fs::path& p) { return timesync_linux::detail::_read(p); };
    auto plan = chrony_plan(d, deps);
    EXPECT_EQ(printed, 0);  // chrony is not installed: chronyd is not asked
    // The two drop-in files are reported. What chronyd would print is no problem yet, because
    // chrony still has to be installed.
    EXPECT_EQ(plan.dropin_problems.size(), 2u);
    auto steps = plan.steps();
    // Two apt-get commands, one to turn off systemd-timesyncd, six for the drop-ins and one to
    // enable chrony. The drop-ins are therefore steps 3 to 8, between turning off the old service
    // and starting the new one.
    ASSERT_EQ(steps.size(), 2u + 1u + 6u + 1u);
    EXPECT_EQ(steps[3].argv,
              (std::vector<std::string>{"install", "-d", "-m", "0755", "/etc/chrony/conf.d", "/etc/chrony/sources.d"}));
    EXPECT_EQ(steps[8].argv, (std::vector<std::string>{"systemctl", "enable", "chrony-wait.service"}));
    EXPECT_EQ(steps[9].argv, (std::vector<std::string>{"systemctl", "enable", "--now", "chrony"}));
    EXPECT_TRUE(plan.needs_action());
}

// Only a command that ran and failed is a warning; an error of the plan source or of the runner fails
// the step, so the run can offer its roll-back (run_test.cpp).
TEST(LinuxTimeSync, PlanAndRunnerErrorsFailTheStep) {
    {
        SyncScene s;
        s.options.chrony_plan = []() -> ChronyPlan {
            throw std::filesystem::filesystem_error("cannot read the chrony settings",
                                                    std::make_error_code(std::errc::io_error));
        };
        EXPECT_THROW(s.b()._timesync(s.answers({.install_chrony = true})), std::filesystem::filesystem_error);
        EXPECT_FALSE(s.logged_part("set up chrony by hand"));
    }
    {
        SyncScene s;
        s.plan.distro.package_manager = "apt";
        // One planned step is enough to reach the runner, which then throws as if no process could
        // be created.
        s.plan.install_steps = {{{"apt-get", "update"}, "Install chrony (apt)", {}, false}};
        s.options.chrony_runner = [](const std::vector<std::string>&, const Env&) -> std::pair<int, std::string> {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "fork");
        };
        EXPECT_THROW(s.b()._timesync(s.answers({.install_chrony = true})), std::system_error);
        EXPECT_FALSE(s.logged_part("set up chrony by hand"));
    }
}

TEST(ChronyRunner, StartFailureTimeLimitAndStop) {
    FakeExec fake;
    CommandDeps deps;
    deps.execute = fake.execute();
    // The lookup succeeds for any name, so the failures below come from running the command and
    // not from finding it.
    deps.resolve = [](const std::string& name) -> std::optional<std::string> { return "/usr/bin/" + name; };
    fake.on({"/usr/bin/apt-get", "update"}).throws([] {
        throw std::system_error(std::make_error_code(std::errc::permission_denied), "cannot start /usr/bin/apt-get");
    });
    // Found but not startable: no exit code stands for that, the runner raises.
    std::string text;
    // Another exception type would escape and fail the test, and no exception would leave text
    // empty, so the search in it fails too.
    try {
        (void)run_with(deps, {"apt-get", "update"}, {});
    } catch (const InstallError& e) {
        text = e.what();
    }
    EXPECT_NE(text.find("/usr/bin/apt-get: cannot be started: cannot start /usr/bin/apt-get"), std::string::npos)
        << text;
    ASSERT_EQ(fake.calls().size(), 1u);
    // Package managers get a generous limit, never none.
    ASSERT_TRUE(fake.calls()[0].timeout.has_value());
    // The default limit, read from the call that the fake recorded. A null timeout would mean that
    // a hanging package manager blocks the installer for good.
    EXPECT_EQ(*fake.calls()[0].timeout, std::chrono::minutes(30));

    // 2000 milliseconds have to show up as 2 s in the message.
    deps.step_timeout = std::chrono::milliseconds(2000);
    fake.on({"/usr/bin/dnf", "install", "-y", "chrony"}).throws([] {
        throw platform::TimeoutExpired({"/usr/bin/dnf"}, std::chrono::milliseconds(2000), "", "");
    });
    auto [late, why] = run_with(deps, {"dnf", "install", "-y", "chrony"}, {});
    // Unlike a failed start, a command stopped at its limit is reported as a code: 124, which the
    // timeout command also uses. The caller can treat it like any other failed step.
    EXPECT_EQ(late, 124);
    EXPECT_EQ(why, "/usr/bin/dnf: stopped after 2 s");
}

TEST(ChronyDropins, AnInstalledFileThatIsNotTextDiffers) {
    TempDir tmp;
    const fs::path pair = tmp / "pair";
    put(pair / "chrony-orvane.conf", "makestep 1 -1\n");
    put(pair / "chrony-orvane.sources", "server a\n");
    Layout l{(tmp / "chrony.conf").string(), (tmp / "d").string(), (tmp / "s").string(), false};
    // The first line matches the pair, and the two bytes after it are not valid UTF-8. They must
    // make the file count as different and must not raise an error while it is read.
    put(tmp / "d" / "orvane.conf", "makestep 1 -1\n\xff\xfe\n");
    put(tmp / "s" / "orvane.sources", "server a\n");
    DropinDeps deps;
    deps.chronyd_print = [] { return std::optional<std::string>("makestep 1 -1\n"); };
    deps.probe = [](const std::vector<std::string>&) { return 0; };
    std::vector<std::string> problems;
    ASSERT_NO_THROW(problems = dropin_problems(l, pair, true, deps));
    // The sources file, the makestep value and the wait service are all in order, so this one
    // problem is the complete list.
    EXPECT_EQ(problems, std::vector<std::string>{l.confd + "/orvane.conf is missing or differs"});
}

}  // namespace
}  // namespace orvane::install::routine::testing
