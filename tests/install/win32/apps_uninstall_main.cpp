// The installer's entry as a Windows program under Wine, installing and uninstalling for real where Wine
// has the real thing: the registry (reg.exe and the registry calls), the service control manager (sc.exe,
// which stands in for the service wrapper's own "install"), the files, the kept copy of this very
// program, and the command line the installed-apps list starts. What Wine lacks (PowerShell, the task
// scheduler's cmdlets, the firewall, the local groups) is a little machine kept in files of the folder
// ORVANE_TEST_MACHINE names, so that the install and the uninstall, two processes, see one machine:
//   tasks.txt     "<task>|<program>" per scheduled task
//   firewall.txt  the firewall rules by name
//   net.txt       every net.exe command, its words joined by "|"
// The wizard is one that takes the answers as they stand. ORVANE_TEST_UNELEVATED=1 plays a run without
// administrator rights (under Wine every account is one): its re-run goes through the real elevation
// prompt, started by the account ORVANE_TEST_STARTED_BY names; the re-run has Wine's own USERNAME, as when
// an administrator's name and password were given.
//
// Besides the installer's own command line, two modes of the test itself:
//   --test-apps-list [--old-form] [--program PATH]
//       reads the UninstallString and starts it as the apps list does (the whole text to CreateProcessW),
//       optionally as an earlier version wrote it (without --install-dir) or with another program first;
//       writes the text and its words (CommandLineToArgvW) to uninstall-string.txt; gives the exit code;
//   --test-registered
//       writes what the machine has registered to registered.txt.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/install/elevate/base.hpp"
#include "orvane/install/elevate/plan.hpp"
#include "orvane/install/elevate/reexec.hpp"
#include "orvane/install/installer_main/main.hpp"
#include "orvane/install/routine/backend_factories.hpp"
#include "orvane/install/routine/executor.hpp"
#include "orvane/platform/execute.hpp"
#include "orvane/platform/held_program.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win32/wide.hpp"
#include "orvane/platform/winapi.hpp"

namespace fs = std::filesystem;
using namespace orvane;
using platform::win32::utf8;
using platform::win32::wide;

namespace {

constexpr auto HKLM = platform::RegistryRoot::local_machine;
const std::string UNINSTALL = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane";

fs::path machine() { return platform::utf8_path(platform::environment_variable("ORVANE_TEST_MACHINE").value_or(".")); }

std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

void write_lines(const fs::path& p, const std::vector<std::string>& lines) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (const auto& l : lines) out << l << '\n';
}

void append_line(const fs::path& p, const std::string& line) {
    std::ofstream(p, std::ios::binary | std::ios::app) << line << '\n';
}

std::string joined(const platform::Argv& argv, const char* sep) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : sep) + a;
    return out;
}

std::string lower_name(const std::string& program) {
    std::string name = platform::utf8_text(platform::utf8_path(program).filename());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

// The single-quoted PowerShell literal after `option` in a script.
std::vector<std::string> literals_after(const std::string& script, const std::string& option) {
    std::vector<std::string> out;
    const std::regex re(option + " '((?:[^']|'')*)'");
    for (std::sregex_iterator it(script.begin(), script.end(), re), end; it != end; ++it)
        out.push_back(std::regex_replace((*it)[1].str(), std::regex("''"), "'"));
    return out;
}

platform::CommandResult ok(std::string out = {}) { return {0, std::move(out), ""}; }

// The machine's answer to one command.
platform::CommandResult answer(const platform::Argv& argv, const platform::RunOptions& o) {
    append_line(machine() / "commands.txt", joined(argv, " "));
    const std::string program = lower_name(argv.front());
    const auto real = platform::system_execute();
    if (program == "reg" || program == "reg.exe") return real->run(argv, o);
    if (program == "sc" || program == "sc.exe") {
        const std::string verb = argv.size() > 1 ? argv[1] : "";
        if (verb == "query" || verb == "delete") return real->run(argv, o);
        // Never started here; Wine's sc answers 1 where Windows says ERROR_SERVICE_NOT_ACTIVE.
        if (verb == "stop") return {1062, "[SC] ControlService FAILED 1062:\r\n", ""};
        return ok();  // config, failure, failureflag, sdshow (nothing read), sdset
    }
    if (program == "orvaneservice.exe" && argv.size() == 2 && argv[1] == "install")
        return real->run({"sc", "create", "Orvane", "binPath=", "\"" + argv[0] + "\""}, o);
    if (program == "schtasks") {
        if (argv.size() > 3 && argv[1] == "/delete") {
            std::vector<std::string> tasks = lines_of(machine() / "tasks.txt");
            const auto was = tasks.size();
            std::erase_if(tasks, [&](const std::string& t) { return t.rfind(argv[3] + "|", 0) == 0; });
            write_lines(machine() / "tasks.txt", tasks);
            return {tasks.size() < was ? 0 : 1, "", ""};
        }
        return ok();
    }
    if (program == "netsh") {
        std::vector<std::string> rules = lines_of(machine() / "firewall.txt");
        const std::string rule = argv.size() > 5 ? argv[5] : "";
        if (argv.size() > 4 && argv[3] == "add") rules.push_back(rule);
        const auto was = rules.size();
        if (argv.size() > 4 && argv[3] == "delete") std::erase(rules, rule);
        write_lines(machine() / "firewall.txt", rules);
        return {argv[3] == "delete" && rules.size() == was ? 1 : 0, "", ""};
    }
    if (program == "net") {
        append_line(machine() / "net.txt", joined(platform::Argv(argv.begin() + 1, argv.end()), "|"));
        return ok();
    }
    if (program == "powershell") {
        const std::string& script = argv.back();
        if (script.find("Register-ScheduledTask") != std::string::npos) {
            const auto paths = literals_after(script, "-TaskPath"), names = literals_after(script, "-TaskName");
            const auto programs = literals_after(script, "-Execute");
            std::vector<std::string> tasks = lines_of(machine() / "tasks.txt");
            for (std::size_t i = 0; i < names.size() && i < paths.size(); ++i) {
                const std::string name = paths[i] + names[i];
                std::erase_if(tasks, [&](const std::string& t) { return t.rfind(name + "|", 0) == 0; });
                tasks.push_back(name + "|" + (programs.empty() ? "" : programs.front()));
            }
            write_lines(machine() / "tasks.txt", tasks);
            return ok();
        }
        if (script.find("Get-ScheduledTask") != std::string::npos) {
            std::string out;
            for (const auto& t : lines_of(machine() / "tasks.txt")) out += "TASK " + t + "\r\n";
            return ok(out);
        }
        if (script.find(").SID.Value") != std::string::npos) return ok("S-1-5-21-1-2-3-1005\r\n");
        return ok();
    }
    return ok();  // icacls, w32tm and the rest: done
}

std::optional<std::string> registry_text(const std::string& key, const std::string& name) {
    auto v = platform::system_winapi()->registry_value(HKLM, key, name);
    if (!v) return std::nullopt;
    return v->text;
}

int apps_list(const std::vector<std::string>& args) {
    const std::optional<std::string> stored = registry_text(UNINSTALL, "UninstallString");
    if (!stored) return 90;
    int n = 0;
    wchar_t** w = ::CommandLineToArgvW(wide(*stored).c_str(), &n);
    std::vector<std::string> words;
    for (int i = 0; i < n; ++i) words.push_back(utf8(w[i]));
    ::LocalFree(w);
    std::vector<std::string> report{*stored};
    report.insert(report.end(), words.begin(), words.end());
    write_lines(machine() / "uninstall-string.txt", report);

    std::string command = *stored;
    const bool old_form = std::find(args.begin(), args.end(), "--old-form") != args.end();
    const auto program = std::find(args.begin(), args.end(), "--program");
    if (old_form || program != args.end()) {
        if (old_form) {
            const auto dir = std::find(words.begin(), words.end(), "--install-dir");
            if (dir != words.end()) words.erase(dir, std::min(dir + 2, words.end()));
        }
        if (program != args.end() && program + 1 != args.end()) words.front() = *(program + 1);
        command = platform::windows_command_line(words);
    }
    // As the apps list starts it: the whole text, the program found by the system in it.
    std::wstring line = wide(command);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 91;
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

int registered() {
    std::vector<std::string> out;
    auto add = [&out](const std::string& what, const std::optional<std::string>& v) {
        out.push_back(what + "=" + (v ? *v : "(none)"));
    };
    add("entry", registry_text(UNINSTALL, "InstallLocation"));
    add("run", registry_text("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "OrvaneTray"));
    add("aumid", registry_text("SOFTWARE\\Classes\\AppUserModelId\\Orvane.Tray", "DisplayName"));
    add("service", registry_text("SYSTEM\\CurrentControlSet\\Services\\Orvane", "ImagePath"));
    add("cleanup", registry_text("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", "OrvaneCleanup"));
    for (const auto& t : lines_of(machine() / "tasks.txt")) out.push_back("task=" + t);
    for (const auto& r : lines_of(machine() / "firewall.txt")) out.push_back("firewall=" + r);
    write_lines(machine() / "registered.txt", out);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    platform::hold_running_program();
    const std::vector<std::string> args = platform::utf8_arguments(argc, argv);
    if (!args.empty() && args.front() == "--test-apps-list") return apps_list(args);
    if (!args.empty() && args.front() == "--test-registered") return registered();

    install::installer_main::set_process_args(args);
    install::installer_main::MainDeps deps;
    const bool unelevated = platform::environment_variable("ORVANE_TEST_UNELEVATED").value_or("") == "1";
    // Wine sets USERNAME to the account it runs as in every process: the run without rights plays another.
    if (auto by = platform::environment_variable("ORVANE_TEST_STARTED_BY"); by && unelevated)
        platform::set_environment_variable("USERNAME", *by);
    deps.is_elevated = [unelevated] { return !unelevated; };
    deps.reexec = [](const std::vector<std::string>& raw) {
        install::elevate::ReexecOptions o = install::installer_main::detail::reexec_options();
        o.plan_options.elevated = false;
        o.plan = install::elevate::elevation_plan(raw, o.plan_options);
        platform::set_environment_variable("ORVANE_TEST_UNELEVATED", "0");
        return install::elevate::reexec_elevated(raw, o);
    };
    deps.tidy = [](install::routine::Log&, install::routine::Backend&) {};
    deps.lock_dir = machine();
    deps.wizard = install::installer_main::WizardEntry{
        [](const install::Answers& a, install::routine::Backend& b, install::routine::Log& log,
           const install::wizard::PayloadSource&) { return install::routine::run(a, b, log).code; },
        false};
    deps.backend_args = [](install::routine::BackendArgs& a) {
        a.windows_options.execute = platform::execute_from(answer);
        a.windows_options.sleep = [](std::chrono::milliseconds) {};
        // The service wrapper, whose "install" sc.exe plays.
        a.windows_options.winsw = machine() / "winsw.exe";
        a.windows_options.user_logs = [] { return std::vector<install::routine::UserLogDir>{}; };
    };
    return install::installer_main::main(std::nullopt, deps);
}
