/*
 * Pins the PowerShell text that `tray_start_script` builds, without running it. The expected
 * script is put together from three pieces: `head` chooses the users, `ACTION` describes the
 * program to start, and `LOOP` registers, starts, polls and removes a scheduled task for each
 * user. Their order is fixed, because the loop reads the `$users` and `$a` set before it. Any
 * change to the generated text has to be repeated in these pieces.
 */
#include "orvane/install/routine/windows/tray_start.hpp"

#include <gtest/gtest.h>

using namespace orvane::install::routine::windows_os;

namespace {

// The part every script shares, after the action line.
const std::string LOOP =
    R"PS($s = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -ExecutionTimeLimit ([TimeSpan]::Zero) -MultipleInstances IgnoreNew
foreach ($u in $users) {
  try {
    $p = New-ScheduledTaskPrincipal -UserId $u -LogonType Interactive -RunLevel Limited
    Register-ScheduledTask -TaskPath '\Orvane\' -TaskName 'TrayStart' -Action $a -Principal $p -Settings $s -Force | Out-Null
    Start-ScheduledTask -TaskPath '\Orvane\' -TaskName 'TrayStart'
    for ($i = 0; $i -lt 20; $i++) { if ((Get-ScheduledTaskInfo -TaskPath '\Orvane\' -TaskName 'TrayStart').LastTaskResult -ne 267011) { break }; Start-Sleep -Milliseconds 500 }
    Write-Output "STARTED $u"
  } catch {
    Write-Output "FAILED $($u): $($_.Exception.Message)"
  } finally {
    Unregister-ScheduledTask -TaskPath '\Orvane\' -TaskName 'TrayStart' -Confirm:$false -ErrorAction SilentlyContinue
  }
}
)PS";

// Both arguments are pasted in as they are: `want` must bring its own quotes, with `''` for no
// user, and `all` is a bare word that becomes `$true` or `$false`.
std::string head(const std::string& want, const std::string& all) {
    // The wanted user is matched to the owners of explorer.exe by the part after the last
    // backslash, ignoring case, so `PC\alice` finds `alice` in any domain. If nothing is chosen,
    // the computer's current user is taken, then the first owner. Lower-cased keys drop
    // duplicates. `Stop` turns cmdlet errors into exceptions, which the loop's `catch` needs to
    // report FAILED.
    return "$ErrorActionPreference = 'Stop'\n$want = " + want + "\n$all = $" + all + "\n" +
           R"PS($owners = @(Get-CimInstance Win32_Process -Filter "Name='explorer.exe'" | ForEach-Object { $o = Invoke-CimMethod -InputObject $_ -MethodName GetOwner; if ($o.User) { "$($o.Domain)\$($o.User)" } })
$cand = @()
if ($want) { $wname = $want.Substring($want.LastIndexOf('\') + 1); $cand += @($owners | Where-Object { $_.Substring($_.LastIndexOf('\') + 1) -ieq $wname } | Select-Object -First 1) }
if ($all) { $cand += $owners }
if ($cand.Count -eq 0) { $cand += [string](Get-CimInstance Win32_ComputerSystem).UserName }
if (-not ($cand | Where-Object { $_ })) { $cand += @($owners | Select-Object -First 1) }
$users = @(); $seen = @{}; foreach ($c in $cand) { if ($c) { $k = ([string]$c).ToLower(); if (-not $seen.ContainsKey($k)) { $seen[$k] = $true; $users += [string]$c } } }
if ($users.Count -eq 0) { Write-Output 'NOUSER'; exit 0 }
)PS";
}

// Ends in a newline because `LOOP` begins with a new statement.
const std::string ACTION =
    "$a = New-ScheduledTaskAction -Execute 'C:\\Program Files\\Orvane\\app\\orvane-core.exe' -Argument 'tray' "
    "-WorkingDirectory 'C:\\Program Files\\Orvane\\app'\n";

}  // namespace

// An empty `$want` is false in PowerShell, so the lookup by name is skipped.
TEST(TrayStartScript, GoldenWithoutAUser) {
    EXPECT_EQ(
        tray_start_script("C:\\Program Files\\Orvane\\app\\orvane-core.exe", "C:\\Program Files\\Orvane\\app", "tray"),
        head("''", "false") + ACTION + LOOP);
}

TEST(TrayStartScript, GoldenWithAUserForEveryone) {
    EXPECT_EQ(tray_start_script("C:\\Program Files\\Orvane\\app\\orvane-core.exe", "C:\\Program Files\\Orvane\\app",
                                "tray", "PC\\alice", true),
              head("'PC\\alice'", "true") + ACTION + LOOP);
}

// PowerShell also accepts the curly quotes U+2018 and U+2019 as single quotes, so each is doubled
// as itself. In `''x'''` the last quote closes the string.
TEST(TrayStartScript, EveryValueStaysInsideItsLiteral) {
    const std::string script =
        tray_start_script("C:\\O'Neil\\core.exe", "C:\\O\u2019Neil", "tray --name 'x'", "d\u2018arcy");
    EXPECT_NE(script.find("$want = 'd\u2018\u2018arcy'\n"), std::string::npos);
    EXPECT_NE(script.find("-Execute 'C:\\O''Neil\\core.exe' -Argument 'tray --name ''x''' "
                          "-WorkingDirectory 'C:\\O\u2019\u2019Neil'\n"),
              std::string::npos)
        << script;
}

TEST(TrayStartScript, SameArgumentsSameText) {
    EXPECT_EQ(tray_start_script("a", "b", "c", "d", true), tray_start_script("a", "b", "c", "d", true));
    // Only the last flag differs, so it must reach the text.
    EXPECT_NE(tray_start_script("a", "b", "c", "d", true), tray_start_script("a", "b", "c", "d", false));
}

TEST(TrayStartScript, TaskPathAndResultLines) {
    // The constant joins the folder and the name that the script passes separately.
    EXPECT_EQ(TRAY_START_TASK, "\\Orvane\\TrayStart");
    const std::string script = tray_start_script("a", "b", "c");
    // Register, start, poll and remove all name the same task.
    std::size_t n = 0;
    // Searching from `at + 1` moves past the match just counted; from `at` the loop would never
    // end.
    for (std::size_t at = script.find("-TaskPath '\\Orvane\\' -TaskName 'TrayStart'"); at != std::string::npos;
         at = script.find("-TaskPath '\\Orvane\\' -TaskName 'TrayStart'", at + 1))
        ++n;
    EXPECT_EQ(n, 4u);
}
