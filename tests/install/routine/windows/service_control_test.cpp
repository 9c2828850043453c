/*
 * Checks the Windows steps that stop and start the service, end processes holding the program
 * folder, fill the operators group and set the firewall rule, without touching the machine. A step
 * test scripts command answers in a FakeExec, passes its execute function to a Runner, calls the
 * step and then compares the recorded commands with the expected ones. The Runner's first argument
 * selects a dry run, and its second receives the echoed lines. A command without a scripted answer
 * counts as successful, so tests script just the answers that matter. Waiting goes through
 * FakeClock, which lets the 90-poll limit be tested without delay.
 */
#include "orvane/install/routine/windows/service_control.hpp"

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "support/fake_exec.hpp"

using namespace orvane::install::routine::windows_os;
using orvane::platform::CommandResult;
using orvane::testing::Call;
using orvane::testing::FakeExec;

namespace {

// Used both to script the answer and to count how often the query ran, so the two cannot drift
// apart.
const std::vector<std::string> QUERY = {"sc", "query", "Orvane"};
const std::string RUNNING = "SERVICE_NAME: Orvane\n        STATE              : 4  RUNNING\n";
const std::string STOPPED = "SERVICE_NAME: Orvane\n        STATE              : 1  STOPPED\n";
const std::string ABSENT = "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n";

// Counts the pauses instead of taking them.
struct FakeClock {
    std::vector<std::chrono::milliseconds> pauses;
    // The returned function holds a pointer to this clock, so the clock must outlive each step
    // that uses it.
    Sleep sleep() {
        return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    }
};

// Leaves the other fields at their defaults, and tests rely on two of them: start is on, and lan
// is off.
Options sample() {
    Options o;
    o.program_dir = "C:\\Program Files\\Orvane";
    o.data_dir = "C:\\ProgramData\\Orvane";
    return o;
}

// The service reports RUNNING for the first `running` queries, then STOPPED.
void stops_after(FakeExec& fake, int running) {
    // The rule keeps running after this function returns, so the counter is shared with the lambda
    // rather than living on this stack frame.
    auto seen = std::make_shared<int>(0);
    fake.on(QUERY).respond([seen, running](const Call&, FakeExec&) {
        // The counter is compared before it is raised: with `running` at 4, queries one to four
        // see 0 to 3 and answer RUNNING, and the fifth sees 4 and answers STOPPED.
        return CommandResult{0, (*seen)++ < running ? RUNNING : STOPPED, ""};
    });
}

}  // namespace

TEST(ServiceExists, OnlyTheServiceNameLineCounts) {
    struct Case {
        const char* label;
        int code;
        std::string out;
        bool want;
    };
    // The printed output decides, not the exit code: code 5 with the right name line still means
    // the service exists. The match is case-sensitive, so the lower-case line does not count.
    const Case cases[] = {
        {"running", 0, RUNNING, true},
        {"stopped", 0, STOPPED, true},
        {"not registered", 1060, ABSENT, false},
        {"failing query still printing the name", 5, STOPPED, true},
        {"other service", 0, "SERVICE_NAME: Other\n", false},
        {"lower case", 0, "service_name: orvane\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeExec fake;
        fake.on(QUERY).returns(c.code, c.out);
        Runner r(false, {}, fake.execute());
        EXPECT_EQ(_service_exists(r), c.want) << c.label;
    }
}

TEST(StopService, NotRegisteredRunsOnlyTheQuery) {
    FakeExec fake;
    fake.on(QUERY).returns(1060, ABSENT);
    std::vector<std::string> echoed;
    Runner r(
        false, [&](const std::string& l) { echoed.push_back(l); }, fake.execute());
    FakeClock clock;
    _stop_service(r, clock.sleep());
    EXPECT_EQ(fake.lines(), std::vector<std::string>{"sc query Orvane"});
    // An absent service is a silent success: no stop request, no message and no wait.
    EXPECT_TRUE(echoed.empty());
    EXPECT_TRUE(clock.pauses.empty());
}

TEST(StopService, PollCountsWithTheFakeClock) {
    struct Case {
        const char* label;
        int running_queries;  // the existence query included
        std::size_t queries, pauses;
    };
    // Query one is the existence check, then the stop request goes out, and the polls follow. With
    // 4 running queries, polls one to three still see RUNNING and each is followed by a pause, and
    // poll four sees STOPPED: 5 queries, 3 pauses. With 90, the 90th and last allowed poll
    // succeeds: 91 queries, 89 pauses.
    const Case cases[] = {
        {"already stopped", 0, 2, 0},
        {"stopped on the fourth poll", 4, 5, 3},
        {"stopped on the last poll", 90, 91, 89},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeExec fake;
        stops_after(fake, c.running_queries);
        // The stop request is sent even to a service that already reports STOPPED. It then answers
        // 1062, which the step has to accept.
        fake.on({"sc", "stop", "Orvane"}).returns(c.running_queries == 0 ? 1062 : 0);
        Runner r(false, {}, fake.execute());
        FakeClock clock;
        _stop_service(r, clock.sleep());
        EXPECT_EQ(fake.count(QUERY), c.queries) << c.label;
        EXPECT_EQ(clock.pauses.size(), c.pauses) << c.label;
        for (auto d : clock.pauses) EXPECT_EQ(d, std::chrono::milliseconds(1000)) << c.label;
        EXPECT_EQ(fake.count({"sc", "stop", "Orvane"}), 1u) << c.label;
    }
}

TEST(StopService, GivesUpAfterNinetyQueries) {
    FakeExec fake;
    // The state never changes, and the unscripted stop request is accepted, so the poll limit is
    // the only way out.
    fake.on(QUERY).returns(0, RUNNING);
    Runner r(false, {}, fake.execute());
    FakeClock clock;
    try {
        _stop_service(r, clock.sleep());
        FAIL() << "no error";
    } catch (const orvane::InstallError& e) {
        EXPECT_NE(std::string(e.what()).find("did not stop"), std::string::npos) << e.what();
    }
    EXPECT_EQ(fake.count(QUERY), 91u);  // the existence query and 90 polls
    // One more than when the last poll succeeds, because the final RUNNING answer is also followed
    // by a pause before the error.
    EXPECT_EQ(clock.pauses.size(), 90u);
}

TEST(StopService, RefusedStopRequestFailsBeforeAnyPoll) {
    FakeExec fake;
    fake.on(QUERY).returns(0, RUNNING);
    fake.on({"sc", "stop", "Orvane"}).returns(5, "", "Access is denied.");
    Runner r(false, {}, fake.execute());
    FakeClock clock;
    EXPECT_THROW(_stop_service(r, clock.sleep()), orvane::InstallError);
    // Only the existence query ran: a refused request is reported at once instead of after 90
    // seconds of polling.
    EXPECT_EQ(fake.count(QUERY), 1u);
    EXPECT_TRUE(clock.pauses.empty());
}

TEST(StopService, DryRunDoesNothing) {
    FakeExec fake;
    fake.on(QUERY).returns(0, RUNNING);
    std::vector<std::string> echoed;
    Runner r(
        true, [&](const std::string& l) { echoed.push_back(l); }, fake.execute());
    FakeClock clock;
    _stop_service(r, clock.sleep());
    // Even the read-only query is skipped, so a dry run cannot tell whether the service exists and
    // echoes nothing.
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(echoed.empty());
    EXPECT_TRUE(clock.pauses.empty());
}

TEST(HoldersScript, GoldenText) {
    // The script first builds $keep by walking from its own process and the given ids up through
    // their parents. A walk ends at 0, at an unknown parent or at an id already kept, so a loop of
    // reused ids cannot hang it. It then selects processes whose executable lies in the folder or
    // whose command line mentions it, leaving out those tied to the uninstall subfolder. $in ends
    // in a backslash, so a sibling such as "OrvaneOld" does not match. A null path or command line
    // matches nothing.
    EXPECT_EQ(
        _holders_script("C:\\Program Files\\Orvane", {4242, 17}),
        R"PS($r = 'C:\Program Files\Orvane'; $in = $r + '\'; $un = $r + '\uninstall\'; $all = @(Get-CimInstance Win32_Process); $parent = @{}; foreach ($p in $all) { $parent[[uint32]$p.ProcessId] = [uint32]$p.ParentProcessId }; $keep = @{}; foreach ($id in @([uint32]$PID, 4242, 17)) { $n = [uint32]$id; while ($n -ne 0 -and -not $keep.ContainsKey($n)) { $keep[$n] = $true; if (-not $parent.ContainsKey($n)) { break }; $n = $parent[$n] } }; function Test-Under($s, $p) { $null -ne $s -and ([string]$s).StartsWith($p, [StringComparison]::OrdinalIgnoreCase) }; function Test-Names($s, $p) { $null -ne $s -and ([string]$s).IndexOf($p, [StringComparison]::OrdinalIgnoreCase) -ge 0 }; $all | Where-Object { -not $keep.ContainsKey([uint32]$_.ProcessId) -and -not (Test-Under $_.ExecutablePath $un) -and -not (Test-Names $_.CommandLine $un) -and ((Test-Under $_.ExecutablePath $in) -or (Test-Names $_.CommandLine $in)) })PS");
}

TEST(HoldersScript, FolderNamesCannotEscapeOrBecomePatterns) {
    // Quotes of every kind PowerShell honours are doubled; brackets and stars stay plain text, since the
    // script compares prefixes and substrings and never uses -like.
    const std::string script = _holders_script("C:\\O'Neil\u2019s [x]*\\");
    // The trailing backslash of the folder is dropped, because the script appends its own
    // separator to $r.
    EXPECT_EQ(script.rfind("$r = 'C:\\O''Neil\u2019\u2019s [x]*'; ", 0), 0u) << script;
    EXPECT_EQ(script.find("-like"), std::string::npos);
    EXPECT_EQ(script.find("-notlike"), std::string::npos);
    EXPECT_EQ(script.find("-match"), std::string::npos);
}

TEST(StopHolders, EndsTheTaskStopsHoldersAndPauses) {
    FakeExec fake;
    Runner r(false, {}, fake.execute());
    FakeClock clock;
    Options o = sample();
    _stop_holders(o, r, clock.sleep(), {99});
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"schtasks", "/end", "/tn", "\\Orvane\\EndpointHelper"}));
    // The listing script is piped into Stop-Process. SilentlyContinue covers a process that ends
    // by itself between being listed and being stopped.
    EXPECT_EQ(calls[1].argv,
              (std::vector<std::string>{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                        _holders_script(o.program_dir, {99}) +
                                            " | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction "
                                            "SilentlyContinue }"}));
    EXPECT_EQ(clock.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
}

TEST(StopHolders, SparesThisProcessByDefault) {
    FakeExec fake;
    Runner r(false, {}, fake.execute());
    FakeClock clock;
    _stop_holders(sample(), r, clock.sleep());
    const std::string script = fake.calls().at(1).argv.back();
    // The ids follow [uint32]$PID in the script's list, as in "@([uint32]$PID, 4242, 17)", so each
    // one is preceded by a comma and a blank.
    for (std::uint32_t id : installer_process_chain()) {
        EXPECT_NE(script.find(", " + std::to_string(id)), std::string::npos) << id;
    }
    // Without this check, an empty chain would let the loop above pass without testing anything.
    EXPECT_FALSE(installer_process_chain().empty());
}

TEST(StopHolders, TaskNotRunningIsFineOtherCodesFail) {
    FakeClock clock;
    {
        FakeExec fake;
        // Exit code 1 from schtasks is tolerated, since the helper task may simply not be running.
        // The same code from PowerShell is an error, as the next block shows.
        fake.on_prefix({"schtasks"}).returns(1);
        Runner r(false, {}, fake.execute());
        EXPECT_NO_THROW(_stop_holders(sample(), r, clock.sleep()));
    }
    {
        FakeExec fake;
        fake.on_prefix({"powershell"}).returns(1, "", "boom");
        Runner r(false, {}, fake.execute());
        EXPECT_THROW(_stop_holders(sample(), r, clock.sleep()), orvane::InstallError);
    }
}

TEST(StopHolders, DryRunEchoesBothAndDoesNotPause) {
    FakeExec fake;
    std::vector<std::string> echoed;
    Runner r(
        true, [&](const std::string& l) { echoed.push_back(l); }, fake.execute());
    FakeClock clock;
    _stop_holders(sample(), r, clock.sleep());
    ASSERT_EQ(echoed.size(), 2u);
    EXPECT_EQ(echoed[0], "  > schtasks /end /tn \\Orvane\\EndpointHelper");
    // Only the beginning is compared, because the rest of the script contains process ids that
    // differ from run to run. The script is one argument with blanks in it, so the echo puts it in
    // quotes.
    EXPECT_EQ(echoed[1].rfind("  > powershell -NoProfile -ExecutionPolicy Bypass -Command \"$r = ", 0), 0u);
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_TRUE(clock.pauses.empty());
}

TEST(StartService, OnlyWhenAskedAndRunningIsFine) {
    {
        FakeExec fake;
        Runner r(false, {}, fake.execute());
        Options o = sample();
        o.start = false;
        step_start(o, r);
        EXPECT_TRUE(fake.calls().empty());
    }
    {
        FakeExec fake;
        // A service that is already running answers 1056, which is the state the step wants. The
        // next block shows that 1053 is not excused in the same way.
        fake.on({"sc", "start", "Orvane"}).returns(1056);
        Runner r(false, {}, fake.execute());
        step_start(sample(), r);
        EXPECT_EQ(fake.lines(), std::vector<std::string>{"sc start Orvane"});
    }
    {
        FakeExec fake;
        fake.on({"sc", "start", "Orvane"}).returns(1053);
        Runner r(false, {}, fake.execute());
        EXPECT_THROW(step_start(sample(), r), orvane::InstallError);
    }
}

TEST(OperatorsGroup, MembersAreFilteredAndAddedOnce) {
    struct Case {
        const char* label;
        std::optional<std::string> user;
        std::vector<std::string> users;
        std::vector<std::string> added;
    };
    // The single user comes first, then the list. Exact repeats are dropped, but the comparison
    // respects case, so "Bob" and "bob" are both added. System accounts, names ending in "$" and
    // empty names are left out, as are names with a leading "-" or "/", list or wildcard
    // characters, quotes or a second backslash.
    const Case cases[] = {
        {"nobody", std::nullopt, {}, {}},
        {"persons only, each once, case kept",
         "alice",
         {"alice", "Bob", "bob", "NT AUTHORITY\\SYSTEM", "PC$", ""},
         {"alice", "Bob", "bob"}},
        {"domain account", "CONTOSO\\ann", {}, {"CONTOSO\\ann"}},
        {"names that could be options or lists never reach net",
         "-ann",
         {"/delete", "a,b", "x;y", "c*d", "e\"f", "DOM\\a\\b", "good"},
         {"good"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeExec fake;
        std::vector<std::string> out;
        Runner r(
            false, [&](const std::string& l) { out.push_back(l); }, fake.execute());
        Options o = sample();
        o.user = c.user;
        o.users = c.users;
        step_group(o, r);
        // The group is created even when there is nobody to add.
        std::vector<std::string> want = {"net localgroup Orvane Operators /add /comment:Control the Orvane service"};
        for (const auto& a : c.added) want.push_back("net localgroup Orvane Operators " + a + " /add");
        EXPECT_EQ(fake.lines(), want) << c.label;
        // group_members must give the same names in the same order as the step adds them, so both
        // are held to one expected list.
        EXPECT_EQ(group_members(o), c.added) << c.label;
    }
}

TEST(OperatorsGroup, InvalidNamesAreReported) {
    FakeExec fake;
    std::vector<std::string> out;
    Runner r(
        false, [&](const std::string& l) { out.push_back(l); }, fake.execute());
    Options o = sample();
    o.user = "a;b";
    step_group(o, r);
    bool warned = false;
    // The echo also receives other lines, so the quoted name is searched for in all of them.
    for (const auto& l : out) warned = warned || l.find("\"a;b\"") != std::string::npos;
    EXPECT_TRUE(warned);
}

TEST(OperatorsGroup, ExistingGroupAndMemberAcceptedAFailingGroupStopsTheStep) {
    {
        FakeExec fake;
        // Code 2 answers both the group's creation and the member's addition, and both are
        // accepted, so a repeated install passes. Two calls show that the member is still tried
        // after the group was found to exist.
        fake.on_prefix({"net"}).returns(2);
        Runner r(false, {}, fake.execute());
        Options o = sample();
        o.user = "alice";
        EXPECT_NO_THROW(step_group(o, r));
        EXPECT_EQ(fake.calls().size(), 2u);
    }
    {
        FakeExec fake;
        // Only the creation has "/add" right after the group name. In a member command the user
        // name stands between them, so this rule leaves it alone.
        fake.on_prefix({"net", "localgroup", "Orvane Operators", "/add"}).returns(5);
        Runner r(false, {}, fake.execute());
        Options o = sample();
        o.user = "alice";
        EXPECT_THROW(step_group(o, r), orvane::InstallError);
        // No member is added once the group could not be created.
        EXPECT_EQ(fake.calls().size(), 1u);
    }
}

TEST(Firewall, DeletesAndAddsALocalSubnetRuleOnlyWithLan) {
    {
        FakeExec fake;
        // Deleting a rule that does not exist fails with 1, which must not stop the step. Without
        // lan the delete still runs, so a rule left by an earlier install goes away.
        fake.on_prefix({"netsh"}).returns(1);
        Runner r(false, {}, fake.execute());
        step_firewall(sample(), r);
        EXPECT_EQ(fake.lines(), std::vector<std::string>{"netsh advfirewall firewall delete rule name=Orvane"});
    }
    {
        FakeExec fake;
        Runner r(false, {}, fake.execute());
        Options o = sample();
        o.lan = true;
        step_firewall(o, r);
        // The second run repeats the delete before its add. netsh would otherwise accept a second
        // rule of the same name, and the rules would pile up.
        step_firewall(o, r);
        const std::string add =
            "netsh advfirewall firewall add rule name=Orvane dir=in action=allow protocol=TCP localport=3600";
        EXPECT_EQ(fake.lines(), (std::vector<std::string>{"netsh advfirewall firewall delete rule name=Orvane", add,
                                                          "netsh advfirewall firewall delete rule name=Orvane", add}));
    }
    {
        FakeExec fake;
        // Only the add fails here, and unlike a failed delete it is an error, since the port the
        // user asked for would stay closed.
        fake.on_prefix({"netsh", "advfirewall", "firewall", "add"}).returns(1);
        Runner r(false, {}, fake.execute());
        Options o = sample();
        o.lan = true;
        EXPECT_THROW(step_firewall(o, r), orvane::InstallError);
    }
}
