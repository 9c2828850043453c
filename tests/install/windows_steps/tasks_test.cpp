/*
 * Compares the PowerShell that registers the endpoint task with golden text, then checks how the
 * step runs it. The expected script is put together in a fixed order: HEAD registers the task and
 * fetches it as $t, ACES_HEAD starts the list of access entries, an optional user line adds one
 * more, and ACES_TAIL writes the list to $t.
 */
#include "orvane/install/windows_steps/tasks.hpp"

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "support/fake_exec.hpp"

using namespace orvane::install::windows_steps;
using orvane::testing::FakeExec;

namespace {

// A baseline with no user. HEAD repeats the program and source paths literally, so a change here
// needs the same change there.
Options sample() {
    Options o;
    o.program_dir = "C:\\Program Files\\Orvane";
    o.data_dir = "C:\\ProgramData\\Orvane";
    o.dev_source = "C:\\src\\orvane";
    return o;
}

// The interpreter path is program_dir plus .venv\Scripts, and the working directory is dev_source.
// The last two lines fetch the registered task through COM, which gives access to its security
// descriptor.
const std::string HEAD = R"PS($ErrorActionPreference = 'Stop'
$a = New-ScheduledTaskAction -Execute 'C:\Program Files\Orvane\.venv\Scripts\python.exe' -Argument '-m orvane endpoint-helper' -WorkingDirectory 'C:\src\orvane'
$boot = New-ScheduledTaskTrigger -AtStartup
$rep = New-ScheduledTaskTrigger -Once -At (Get-Date) -RepetitionInterval (New-TimeSpan -Minutes 5)
$s = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -ExecutionTimeLimit (New-TimeSpan -Minutes 5) -MultipleInstances IgnoreNew
$p = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest
Register-ScheduledTask -TaskPath '\Orvane\' -TaskName 'EndpointHelper' -Action $a -Trigger $boot,$rep -Settings $s -Principal $p -Force | Out-Null
$svc = New-Object -ComObject Schedule.Service; $svc.Connect()
$t = $svc.GetFolder('\Orvane').GetTask('EndpointHelper')
)PS";

// The first entry is single-quoted because it is fixed. The second is double-quoted so that
// PowerShell puts the value of $sid into it.
const std::string ACES_HEAD = R"PS($sid = (Get-LocalGroup -Name 'Orvane Operators').SID.Value
$aces = @('(A;;FRFX;;;LS)', "(A;;FRFX;;;$sid)")
)PS";

// An entry is appended only when the descriptor does not contain it yet, so running the script
// again adds no duplicates.
const std::string ACES_TAIL = R"PS($sd = $t.GetSecurityDescriptor(4)
foreach ($ace in $aces) { if (-not $sd.Contains($ace)) { $sd += $ace } }
$t.SetSecurityDescriptor($sd, 0)
)PS";

// Moves on by one character after a hit, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(EndpointTaskScript, GoldenWithoutAUser) {
    EXPECT_EQ(endpoint_task_script(sample()), HEAD + ACES_HEAD + ACES_TAIL);
    // The shorter script leaves out the registration and therefore relies on $t having been set by
    // the lines before it.
    EXPECT_EQ(task_ace_script(), ACES_HEAD + ACES_TAIL);
}

TEST(EndpointTaskScript, GoldenWithAUser) {
    Options o = sample();
    o.user = "PC\\ann";
    // The outer string is double-quoted so that $( ) is evaluated when the script runs and the
    // entry holds the SID, while the name itself stays in a single-quoted literal.
    const std::string user_line =
        "$aces += \"(A;;FRFX;;;$((New-Object System.Security.Principal.NTAccount('PC\\ann'))."
        "Translate([System.Security.Principal.SecurityIdentifier]).Value))\"\n";
    EXPECT_EQ(endpoint_task_script(o), HEAD + ACES_HEAD + user_line + ACES_TAIL);
    EXPECT_EQ(occurrences(task_ace_script("PC\\ann"), "$aces += "), 1u);
}

TEST(EndpointTaskScript, ThePackagedRemovalChangesOnlyTheArguments) {
    const std::string script = endpoint_task_script(sample());
    // One hit for each text means that replacing the arguments touches a single place in the
    // script.
    EXPECT_EQ(occurrences(script, "-m orvane endpoint-helper"), 1u);
    EXPECT_EQ(occurrences(script, "-m orvane "), 1u);
}

TEST(EndpointTaskScript, QuotesAreDoubledAndBadNamesLeftOut) {
    Options o = sample();
    // PowerShell also reads U+2019 as a single quote, so it is doubled as itself and not turned
    // into the ASCII one.
    o.program_dir = "C:\\O'Neil\u2019s";
    o.dev_source = "C:\\src\\it's";
    o.user = "Ann O'Neil";
    const std::string script = endpoint_task_script(o);
    EXPECT_NE(script.find("-Execute 'C:\\O''Neil\u2019\u2019s\\.venv\\Scripts\\python.exe'"), std::string::npos);
    EXPECT_NE(script.find("-WorkingDirectory 'C:\\src\\it''s'"), std::string::npos);
    EXPECT_NE(script.find("NTAccount('Ann O''Neil')"), std::string::npos);
    // A name with such characters is not escaped: its line is left out, and the rest of the script
    // is still built.
    o.user = "ann\"); Remove-Item C:\\ -Recurse; (\"";
    EXPECT_EQ(endpoint_task_script(o).find("$aces += "), std::string::npos);
}

TEST(EndpointTaskStep, RunsTheScriptThroughPowershell) {
    FakeExec fake;
    Runner r(false, {}, fake.execute());
    step_endpoint_task(sample(), r);
    // The whole script travels as one argument after -Command, and the step makes no other call.
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].argv, (std::vector<std::string>{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass",
                                                              "-Command", endpoint_task_script(sample())}));
    FakeExec failing;
    failing.on_prefix({"powershell"}).returns(1, "", "Get-LocalGroup : Group Orvane Operators was not found.");
    Runner r2(false, {}, failing.execute());
    // A non-zero exit of powershell must end the step with InstallError.
    EXPECT_THROW(step_endpoint_task(sample(), r2), orvane::InstallError);
}
