/*
 * Builds the PowerShell text that registers the update task, and finds the Windows system folder.
 * The script first creates the task, then opens the same task through the scheduler's COM object
 * to widen its access list. Nothing is run here: the caller gets the text.
 */
#include "orvane/install/routine/windows/update_task.hpp"

#include <system_error>

#include "orvane/install/routine/linux/update_units.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::update_helper {

std::string task_script(std::string_view app_exe, std::string_view app_dir, std::string_view operators_group,
                        std::string_view user) {
    using platform::ps_literal;
    // "\Orvane\Update" splits into the folder "\Orvane" and the name "Update". Registering wants
    // the folder with a closing backslash, GetFolder without one.
    const std::size_t cut = TASK_NAME.rfind('\\');
    const std::string folder(TASK_NAME.substr(0, cut));
    const std::string name(TASK_NAME.substr(cut + 1));
    std::string out;
    // Makes a failed command end the script, so that no access is granted after a failed
    // registration.
    out += "$ErrorActionPreference = 'Stop'\n";
    out += "$a = New-ScheduledTaskAction -Execute " + ps_literal(app_exe) + " -Argument " + ps_literal(SUBCOMMAND) +
           " -WorkingDirectory " + ps_literal(app_dir) + "\n";
    out +=
        "$s = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries "
        "-ExecutionTimeLimit (New-TimeSpan -Seconds " +
        std::to_string(TIMEOUT_S) + ") -MultipleInstances IgnoreNew\n";
    out += "$p = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest\n";
    out += "Register-ScheduledTask -TaskPath " + ps_literal(folder + "\\") + " -TaskName " + ps_literal(name) +
           " -Action $a -Settings $s -Principal $p -Force | Out-Null\n";
    out += "$svc = New-Object -ComObject Schedule.Service; $svc.Connect()\n";
    out += "$t = $svc.GetFolder(" + ps_literal(folder) + ").GetTask(" + ps_literal(name) + ")\n";
    out += "$sid = (Get-LocalGroup -Name " + ps_literal(operators_group) + ").SID.Value\n";
    out += "$aces = @('(A;;FRFX;;;LS)', \"(A;;FRFX;;;$sid)\")\n";
    if (!user.empty())
        out += "$aces += \"(A;;FRFX;;;$((New-Object System.Security.Principal.NTAccount(" + ps_literal(user) +
               ")).Translate([System.Security.Principal.SecurityIdentifier]).Value))\"\n";
    // The 4 asks for the access list alone. An entry already in the text is not appended again.
    out += "$sd = $t.GetSecurityDescriptor(4)\n";
    out += "foreach ($ace in $aces) { if (-not $sd.Contains($ace)) { $sd += $ace } }\n";
    out += "$t.SetSecurityDescriptor($sd, 0)\n";
    return out;
}

std::string system_dir(platform::WinApiPtr api, platform::Platform on) {
    static constexpr std::size_t BUFFER_CHARS = 520;
    if (on.is_windows()) {
        try {
            const std::string found = platform::or_system(std::move(api))->system_folder();
            // A name of 520 characters or more is passed over like an empty one, and the fixed
            // path below is returned.
            if (!found.empty() && text_forms::to_u32(found).size() < BUFFER_CHARS) return found;
        } catch (const platform::Unavailable&) {
        } catch (const std::system_error&) {}
    }
    return "C:\\Windows\\System32";
}

}  // namespace orvane::install::routine::update_helper
