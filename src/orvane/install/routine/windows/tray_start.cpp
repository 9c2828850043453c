/*
 * Composes the script as text, one statement or block per line call; nothing runs here. The script
 * first collects signed-in accounts, narrows them to $cand and then to a list without repeats in
 * $users, and finally handles those accounts one at a time under a single task name. Its output
 * lines are the only report of what happened to each account.
 */
#include "orvane/install/routine/windows/tray_start.hpp"

#include "orvane/platform/quoting.hpp"

namespace orvane::install::routine::windows_os {

std::string ps_quote(std::string_view text) { return platform::ps_literal(text); }

std::string tray_start_script(std::string_view exe, std::string_view workdir, std::string_view args,
                              std::string_view prefer_user, bool all_users) {
    // Gives -TaskPath '\Orvane\' and -TaskName 'TrayStart'. The constant holds no quote, so plain
    // quotes are enough here.
    const std::size_t cut = TRAY_START_TASK.rfind('\\');
    const std::string task = "-TaskPath '" + std::string(TRAY_START_TASK.substr(0, cut)) + "\\' -TaskName '" +
                             std::string(TRAY_START_TASK.substr(cut + 1)) + "'";
    const std::string not_run = std::to_string(TASK_NOT_YET_RUN);
    std::string s;
    auto line = [&s](const std::string& text) { s += text + "\n"; };
    line("$ErrorActionPreference = 'Stop'");
    line("$want = " + ps_quote(prefer_user));
    line(std::string("$all = $") + (all_users ? "true" : "false"));
    // Whoever owns an explorer.exe process has a desktop session. A process whose owner cannot be
    // told gives no entry.
    line(
        "$owners = @(Get-CimInstance Win32_Process -Filter \"Name='explorer.exe'\" | ForEach-Object { "
        "$o = Invoke-CimMethod -InputObject $_ -MethodName GetOwner; "
        "if ($o.User) { \"$($o.Domain)\\$($o.User)\" } })");
    line("$cand = @()");
    // Only the part after the last backslash is compared, ignoring case, so "ann" finds "PC\Ann".
    // An empty $want skips the search.
    line(
        "if ($want) { $wname = $want.Substring($want.LastIndexOf('\\') + 1); "
        "$cand += @($owners | Where-Object { $_.Substring($_.LastIndexOf('\\') + 1) -ieq $wname } | "
        "Select-Object -First 1) }");
    line("if ($all) { $cand += $owners }");
    line("if ($cand.Count -eq 0) { $cand += [string](Get-CimInstance Win32_ComputerSystem).UserName }");
    // The console user can come back blank, for instance in a remote session; then the first
    // desktop owner is taken.
    line("if (-not ($cand | Where-Object { $_ })) { $cand += @($owners | Select-Object -First 1) }");
    // Keeps the order of $cand and drops blanks and repeats, so the preferred user stays first and
    // is not started again by $all.
    line(
        "$users = @(); $seen = @{}; foreach ($c in $cand) { if ($c) { $k = ([string]$c).ToLower(); "
        "if (-not $seen.ContainsKey($k)) { $seen[$k] = $true; $users += [string]$c } } }");
    line("if ($users.Count -eq 0) { Write-Output '" + std::string(TRAY_NOUSER) + "'; exit 0 }");
    line("$a = New-ScheduledTaskAction -Execute " + ps_quote(exe) + " -Argument " + ps_quote(args) +
         " -WorkingDirectory " + ps_quote(workdir));
    // A zero limit means no limit; otherwise Task Scheduler would end the tray after its default
    // time.
    line(
        "$s = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries "
        "-ExecutionTimeLimit ([TimeSpan]::Zero) -MultipleInstances IgnoreNew");
    line("foreach ($u in $users) {");
    line("  try {");
    // Interactive places the tray in the user's own session, and Limited keeps it from inheriting
    // the installer's elevation.
    line("    $p = New-ScheduledTaskPrincipal -UserId $u -LogonType Interactive -RunLevel Limited");
    line("    Register-ScheduledTask " + task + " -Action $a -Principal $p -Settings $s -Force | Out-Null");
    line("    Start-ScheduledTask " + task);
    // Waits at most 20 times 500 ms, about 10 seconds, for the task to leave the not-yet-run
    // state, because the finally block removes it right afterwards.
    line("    for ($i = 0; $i -lt " + std::to_string(TRAY_POLLS) + "; $i++) { if ((Get-ScheduledTaskInfo " + task +
         ").LastTaskResult -ne " + not_run + ") { break }; Start-Sleep -Milliseconds " + std::to_string(TRAY_POLL_MS) +
         " }");
    line("    Write-Output \"STARTED $u\"");
    line("  } catch {");
    // An error ends only this account's turn. The braces in $($u) are needed, as PowerShell would
    // read "$u:" as a scope prefix.
    line("    Write-Output \"FAILED $($u): $($_.Exception.Message)\"");
    line("  } finally {");
    line("    Unregister-ScheduledTask " + task + " -Confirm:$false -ErrorAction SilentlyContinue");
    line("  }");
    line("}");
    return s;
}

}  // namespace orvane::install::routine::windows_os
