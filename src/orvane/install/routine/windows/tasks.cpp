/*
 * Builds PowerShell text and runs nothing itself. endpoint_task_script registers the task, then
 * fetches it through the Schedule.Service COM object as $t, the variable that the fragment from
 * task_ace_script works on, so registration has to come first. Folders, names and arguments enter
 * the script through ps_literal.
 */
#include "orvane/install/routine/windows/tasks.hpp"

#include "orvane/platform/quoting.hpp"

namespace orvane::install::routine::windows_os {

using platform::ps_literal;

std::string endpoint_task_script(const Options& o, std::string_view arguments) {
    const std::string_view task = endpoint::TASK_NAME;
    // Divides at the last backslash: \A\B gives folder \A and name B. GetFolder takes the folder
    // as it is, while -TaskPath gets a backslash appended.
    const std::size_t cut = task.rfind('\\');
    const std::string folder(task.substr(0, cut));
    const std::string name(task.substr(cut + 1));
    std::string s;
    s += "$ErrorActionPreference = 'Stop'\n";
    s += "$a = New-ScheduledTaskAction -Execute " + ps_literal(o.runtime_exe()) + " -Argument " +
         ps_literal(arguments) + " -WorkingDirectory " + ps_literal(o.app_dir()) + "\n";
    s += "$boot = New-ScheduledTaskTrigger -AtStartup\n";
    s += "$rep = New-ScheduledTaskTrigger -Once -At (Get-Date) -RepetitionInterval (New-TimeSpan -Minutes 5)\n";
    // The time limit equals the repetition interval, and IgnoreNew drops a start that comes while
    // an earlier run is still going.
    s += "$s = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries "
         "-ExecutionTimeLimit (New-TimeSpan -Minutes 5) -MultipleInstances IgnoreNew\n";
    s += "$p = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest\n";
    s += "Register-ScheduledTask -TaskPath " + ps_literal(folder + "\\") + " -TaskName " + ps_literal(name) +
         " -Action $a -Trigger $boot,$rep -Settings $s -Principal $p -Force | Out-Null\n";
    s += "$svc = New-Object -ComObject Schedule.Service; $svc.Connect()\n";
    s += "$t = $svc.GetFolder(" + ps_literal(folder) + ").GetTask(" + ps_literal(name) + ")\n";
    const bool has_user = o.user && valid_account_name(*o.user);
    s += task_ace_script(has_user ? std::string_view(*o.user) : std::string_view());
    return s;
}

std::string task_ace_script(std::string_view user) {
    std::string s;
    s += "$sid = (Get-LocalGroup -Name " + ps_literal(OPERATORS_GROUP) + ").SID.Value\n";
    s += "$aces = @('(A;;FRFX;;;LS)', \"(A;;FRFX;;;$sid)\")\n";
    if (!user.empty()) s += "$aces += \"(A;;FRFX;;;$(" + user_sid_script(user) + "))\"\n";
    // The 4 asks for the discretionary list alone, so entries can go at the very end. The Contains
    // test keeps a second run from adding them twice.
    s += "$sd = $t.GetSecurityDescriptor(4)\n";
    s += "foreach ($ace in $aces) { if (-not $sd.Contains($ace)) { $sd += $ace } }\n";
    s += "$t.SetSecurityDescriptor($sd, 0)\n";
    return s;
}
}  // namespace orvane::install::routine::windows_os
