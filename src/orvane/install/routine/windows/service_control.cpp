/*
 * Runs the Windows command-line tools through the Runner and decides from their output and exit
 * codes. The numbers in braces after a command are the exit codes a step accepts, which lets it be
 * repeated on a machine already in the wanted state. Whether the service exists and whether it has
 * stopped are both read from the text of "sc query". Stopping the service and the holders of the
 * program folder belongs before its files are replaced, and starting comes last.
 */
#include "orvane/install/routine/windows/service_control.hpp"

#include <algorithm>
#include <thread>

#include "orvane/errors.hpp"
#include "orvane/install/answers.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace orvane::install::routine::windows_os {

namespace {

std::string sc_query(Runner& r) { return r.output({"sc", "query", std::string(SERVICE_ID)}); }

const Sleep& or_real(const Sleep& sleep) {
    // A reference is returned, so the default must be static; a local one would be gone before the
    // caller pauses.
    static const Sleep real = real_sleep;
    return sleep ? sleep : real;
}

}  // namespace

void real_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool _service_exists(Runner& r) {
    // The label is matched along with the id, so output that mentions the id elsewhere does not
    // count.
    return sc_query(r).find("SERVICE_NAME: " + std::string(SERVICE_ID)) != std::string::npos;
}

void _stop_service(Runner& r, const Sleep& sleep) {
    if (!_service_exists(r)) return;
    // 1062 means the service was not running; the first query below then finds it stopped.
    r.run({"sc", "stop", std::string(SERVICE_ID)}, {0, 1062});
    for (int attempt = 0; attempt < STOP_POLLS; ++attempt) {
        // A dry run has stopped nothing, so it leaves before polling instead of waiting for a
        // state that cannot come.
        if (r.dry_run) return;
        // A service still winding down reports STOP_PENDING, which does not contain this word. The
        // query precedes the pause, so a stopped service costs no wait; 90 rounds of 1000 ms allow
        // about a minute and a half.
        if (sc_query(r).find("STOPPED") != std::string::npos) return;
        or_real(sleep)(STOP_POLL_INTERVAL);
    }
    throw InstallError(t("installer.windows.service_not_stopped"));
}

std::vector<std::uint32_t> installer_process_chain() {
#ifdef _WIN32
    // The script walks the parents from here.
    return {static_cast<std::uint32_t>(_getpid())};
#else
    std::vector<std::uint32_t> chain = {static_cast<std::uint32_t>(getpid())};
    const pid_t parent = getppid();
    // getppid can give 0 when the parent lies outside this process's namespace, and 0 names no
    // process to spare.
    if (parent > 0) chain.push_back(static_cast<std::uint32_t>(parent));
    return chain;
#endif
}

std::string _holders_script(std::string_view program_dir, const std::vector<std::uint32_t>& spared) {
    std::string root(program_dir);
    // "C:\Orvane\" and "C:\Orvane" name one folder; the prefixes below add the separator themselves.
    while (root.size() > 1 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    // The shell's own command line contains the program folder, so without $PID it would list
    // itself. With 12 and 34 spared the list is "[uint32]$PID, 12, 34".
    std::string ids = "[uint32]$PID";
    for (std::uint32_t id : spared) ids += ", " + std::to_string(id);
    // One process snapshot gives both the parent map and the candidates. $keep climbs from each id
    // and stops at 0, an unknown parent or an id already kept, so a loop through reused ids ends.
    // The [uint32] casts matter because hashtable keys of different integer types never match. For
    // "C:\Orvane" the added separator takes in "C:\Orvane\app\x.exe" but not "C:\Orvane2\x.exe".
    return "$r = " + platform::ps_literal(root) +
           "; $in = $r + '\\'; $un = $r + '\\uninstall\\'"
           "; $all = @(Get-CimInstance Win32_Process)"
           "; $parent = @{}; foreach ($p in $all) { $parent[[uint32]$p.ProcessId] = [uint32]$p.ParentProcessId }"
           "; $keep = @{}; foreach ($id in @(" +
           ids +
           ")) { $n = [uint32]$id; while ($n -ne 0 -and -not $keep.ContainsKey($n)) { $keep[$n] = $true; "
           "if (-not $parent.ContainsKey($n)) { break }; $n = $parent[$n] } }"
           "; function Test-Under($s, $p) { $null -ne $s -and ([string]$s).StartsWith($p, "
           "[StringComparison]::OrdinalIgnoreCase) }"
           "; function Test-Names($s, $p) { $null -ne $s -and ([string]$s).IndexOf($p, "
           "[StringComparison]::OrdinalIgnoreCase) -ge 0 }"
           "; $all | Where-Object { -not $keep.ContainsKey([uint32]$_.ProcessId) -and "
           "-not (Test-Under $_.ExecutablePath $un) -and -not (Test-Names $_.CommandLine $un) -and "
           "((Test-Under $_.ExecutablePath $in) -or (Test-Names $_.CommandLine $in)) }";
}

void _stop_holders(const Options& o, Runner& r, const Sleep& sleep, const std::vector<std::uint32_t>& spared,
                   bool end_task) {
    if (end_task) r.run({"schtasks", "/end", "/tn", std::string(TASK_NAME)}, {0, 1});
    // A process that exits between the listing and the stop raises no error, thanks to
    // SilentlyContinue.
    r.powershell(_holders_script(o.program_dir, spared) +
                     " | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }",
                 {0});
    // Windows ends processes asynchronously, so their file handles can outlast Stop-Process for a
    // moment.
    if (!r.dry_run) or_real(sleep)(HOLDERS_PAUSE);
}

std::vector<std::vector<std::string>> service_settings_cmds() {
    const std::string id(SERVICE_ID);
    // sc takes "obj=" and its value as separate arguments. The reset time is in seconds, the
    // restart delays in milliseconds. The service must already exist.
    return {{"sc", "config", id, "obj=", "NT AUTHORITY\\LocalService", "password=", ""},
            {"sc", "failure", id, "reset=", "3600", "actions=", "restart/5000/restart/10000/restart/60000"},
            {"sc", "failureflag", id, "1"}};
}

void step_start(const Options& o, Runner& r) {
    if (!o.start) return;
    // sc returns once the start is requested, so success here does not mean the service has
    // reached RUNNING.
    r.run({"sc", "start", std::string(SERVICE_ID)}, {0, 1056});
}

std::vector<std::string> group_members(const Options& o, std::vector<std::string>* skipped) {
    std::vector<std::optional<std::string>> candidates;
    candidates.push_back(o.user);
    for (const auto& u : o.users) candidates.emplace_back(u);
    std::vector<std::string> members;
    for (const auto& c : candidates) {
        // Also turns away an unset user, which the dereferences below rely on.
        if (!is_person(c)) continue;
        if (!valid_account_name(*c)) {
            if (skipped && std::find(skipped->begin(), skipped->end(), *c) == skipped->end()) skipped->push_back(*c);
            continue;
        }
        // A linear search keeps the order: user "ann" with users "bob" and "ann" gives ann, bob.
        if (std::find(members.begin(), members.end(), *c) == members.end()) members.push_back(*c);
    }
    return members;
}

void step_group(const Options& o, Runner& r) {
    const std::string group(OPERATORS_GROUP);
    // net exits with 2 when the group exists, and below when the account is already a member.
    // Members are only added, so those of an earlier run stay.
    r.run({"net", "localgroup", group, "/add", std::string(GROUP_COMMENT)}, {0, 2});
    std::vector<std::string> skipped;
    const std::vector<std::string> members = group_members(o, &skipped);
    for (const auto& name : skipped) {
        if (r.out) r.out(t("installer.windows.bad_account", {{"user", name}, {"group", group}}));
    }
    for (const auto& name : members) r.run({"net", "localgroup", group, name, "/add"}, {0, 2});
}

void step_firewall(const Options& o, Runner& r) {
    const std::string rule = "name=" + std::string(FIREWALL_RULE);
    // netsh adds a second rule of the same name rather than replacing the first, so a changed port
    // would leave the old one open. Exit code 1 covers the case of no such rule. Without lan the
    // step ends after this, which closes the port again.
    r.run({"netsh", "advfirewall", "firewall", "delete", "rule", rule}, {0, 1});
    if (!o.lan) return;
    r.run({"netsh", "advfirewall", "firewall", "add", "rule", rule, "dir=in", "action=allow", "protocol=TCP",
           "localport=" + std::to_string(o.port)},
          {0});
}

}  // namespace orvane::install::routine::windows_os
