#pragma once
// Windows machines for the backend's tests: a sandbox of Windows paths, scripted Windows calls and
// recorded commands. Scene is a backend over such a machine with a payload folder, a fixed environment
// and a log file; StepScene is one whose registry answers reg.exe and whose sc, net and PowerShell answer
// from a little state (is the service there and running, does the group exist), so that steps and their
// undos can run one after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/errors.hpp"
#include "orvane/install/answers.hpp"
#include "orvane/install/routine/commands.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/routine/windows/access.hpp"
#include "orvane/install/routine/windows/backend.hpp"
#include "orvane/install/routine/windows/steps.hpp"
#include "support/fake_exec.hpp"
#include "support/planned_run.hpp"
#include "support/fake_winapi.hpp"
#include "support/temp_dir.hpp"
#include "support/win_sandbox.hpp"

namespace orvane::install::routine::windows_os::testing {

namespace fs = std::filesystem;
using orvane::testing::FakeExec;
using orvane::testing::FakeWinApi;
using orvane::testing::plan_of;
using orvane::testing::planned_run;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::WinSandbox;
using orvane::testing::write_file;

// What the installer reads of a PowerShell script's output on a Western Windows: a script that sets its
// console output to UTF-8, read as UTF-8, comes through whole; otherwise the child writes in the OEM code
// page, which has no character beyond U+00FF, so each such character arrives as "?".
inline std::string as_read(const orvane::testing::Call& call, const std::string& written) {
    const bool utf8 = call.encoding == platform::OutputEncoding::utf8 && !call.argv.empty() &&
                      call.argv.back().rfind(UTF8_CONSOLE, 0) == 0;
    if (utf8) return written;
    std::string out;
    for (std::size_t i = 0; i < written.size(); ++i) {
        const auto byte = static_cast<unsigned char>(written[i]);
        if (byte < 0x80) {
            out.push_back(written[i]);
            continue;
        }
        std::size_t len = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        const std::string ch = written.substr(i, len);
        out += byte < 0xC4 ? ch : "?";  // U+0080..U+00FF lead with 0xC2 or 0xC3
        i += len - 1;
    }
    return out;
}

inline const std::string PROGRAM = "C:\\Program Files\\Orvane";
inline const std::string DATA = "C:\\ProgramData\\Orvane";
inline const std::string WINSW = PROGRAM + "\\service\\OrvaneService.exe";
inline const std::string WINSW_XML = PROGRAM + "\\service\\OrvaneService.xml";
inline const std::string LNK = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Orvane.lnk";
inline const std::string GROUP_SID = "S-1-5-21-100-200-300-1005";
inline const std::string ALICE_SID = "S-1-5-21-100-200-300-1001";
inline const std::string SDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)";

// What both scenes have: the machine's files, its Windows calls, the commands run and what the log echoed
// (info as it stands, warnings after "warn: ").
struct Machine {
    WinSandbox box;
    std::shared_ptr<FakeWinApi> api = std::make_shared<FakeWinApi>();
    FakeExec exec;
    std::vector<std::string> lines;

    Machine() { api->sandbox(box); }

    fs::path local(const std::string& p) const { return box.local(p); }
    bool logged(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    bool logged_part(const std::string& part) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // Every command run so far, as its words joined by blanks.
    std::vector<std::string> commands() const { return exec.lines(); }
    // The commands run so far whose first word is one of `programs`, each as its words joined by blanks.
    std::vector<std::string> ran(std::initializer_list<std::string> programs) const {
        std::vector<std::string> out;
        for (const auto& c : exec.calls()) {
            for (const auto& p : programs)
                if (!c.argv.empty() && c.argv[0] == p) out.push_back(c.line());
        }
        return out;
    }
};

// A backend built from `options` on first use over a bare machine, with a payload folder holding the
// core program and a log file.
struct Scene : Machine {
    TempDir tmp;
    fs::path payload = tmp / "payload";
    std::map<std::string, std::string> environment = {{"ProgramFiles", "C:\\Program Files"},
                                                      {"ProgramData", "C:\\ProgramData"}};
    std::optional<std::string> invoking;            // what the "USERNAME" default would give
    int user_queries = 0;                           // calls of the invoking-user action
    std::vector<std::chrono::milliseconds> sleeps;  // the pauses the steps asked for
    std::unique_ptr<Log> log;
    WindowsBackendOptions options;
    std::unique_ptr<WindowsBackend> backend;

    Scene() {
        log = std::make_unique<Log>(tmp / "installer.log", [this](const std::string& s) { lines.push_back(s); });
        options.execute = exec.execute();
        options.winapi = api;
        options.is_elevated = [] { return true; };
        options.env = [this](const std::string& name) -> std::optional<std::string> {
            auto it = environment.find(name);
            if (it == environment.end()) return std::nullopt;
            return it->second;
        };
        options.invoking_user = [this] {
            ++user_queries;
            return invoking;
        };
        options.user_logs = [] { return std::vector<UserLogDir>{}; };
        options.wait_for_port = [](int, double) { return true; };
        options.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
        fs::create_directories(payload);
        write_file(payload / "orvane-core.exe", "MZ");
    }

    WindowsBackend& make() {
        backend = std::make_unique<WindowsBackend>(options);
        backend->set_log(*log);
        return *backend;
    }
    WindowsBackend& b() { return backend ? *backend : make(); }

    // Answers with the payload folder filled in (the folders stay as given: none means the defaults).
    Answers answers(AnswersFields f = {}) const {
        if (!f.payload) f.payload = payload;
        return Answers(std::move(f));
    }

    // A manifest in the sandboxed program folder.
    void manifest(const std::string& json, const std::string& program = PROGRAM) {
        box.write(program + "\\install.json", json);
    }
};

// A backend ready at once over a machine that answers as described at the top.
struct StepScene : Machine {
    Log log{Log::NoFile{}, [this](const std::string& s) { lines.push_back(s); }};
    fs::path outside;  // a local folder beside the sandbox for the installer program and the payload
    std::unique_ptr<WindowsBackend> backend;

    explicit StepScene(WindowsBackendOptions o = {}) {
        api->registry().serve(exec);
        outside = box.root() / "local";
        fs::create_directories(outside);
        simulate_machine();
        rebuild(std::move(o));
    }

    // A new backend on the same machine.
    void rebuild(WindowsBackendOptions o) {
        o.execute = exec.execute();
        o.winapi = api;
        if (!o.env) o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
        if (!o.sleep) o.sleep = [](std::chrono::milliseconds) {};
        if (!o.wait_for_port) o.wait_for_port = [](int, double) { return true; };
        if (!o.user_logs) o.user_logs = [] { return std::vector<UserLogDir>{}; };
        if (!o.invoking_user) o.invoking_user = []() -> std::optional<std::string> { return std::nullopt; };
        if (!o.copy_installer) o.copy_installer = held_installer(o.installer_src);
        backend = std::make_unique<WindowsBackend>(std::move(o));
        backend->set_log(log);
    }

    WindowsBackend& b() { return *backend; }

    // The held program file of a run started from `src`: its bytes, permissions and time as they were when
    // the backend was built, whatever stands at the name later; none held when `src` is no file.
    static std::function<void(const fs::path&, const fs::path&)> held_installer(const std::optional<fs::path>& src) {
        std::error_code ec;
        if (!src || !fs::is_regular_file(*src, ec))
            return [](const fs::path&, const fs::path&) { throw InstallError("no program file is held"); };
        const std::string bytes = orvane::testing::read_file(*src);
        const auto perms = fs::status(*src).permissions();
        const auto time = fs::last_write_time(*src);
        return [bytes, perms, time](const fs::path&, const fs::path& to) {
            if (fs::exists(fs::symlink_status(to))) throw InstallError("the copy's name is taken: " + to.string());
            orvane::testing::write_file(to, bytes);
            fs::permissions(to, perms);
            fs::last_write_time(to, time);
        };
    }

    // A machine with nothing of the product on it: commands answer from the facts "service", "running"
    // and "group".
    void simulate_machine() {
        exec.on({"sc", "query", "Orvane"}).returns(1060, "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n");
        exec.on({"sc", "query", "Orvane"})
            .when("service")
            .returns(0, "SERVICE_NAME: Orvane\n        STATE              : 1  STOPPED\n");
        exec.on({"sc", "query", "Orvane"})
            .when("running")
            .returns(0, "SERVICE_NAME: Orvane\n        STATE              : 4  RUNNING\n");
        exec.on({"sc", "stop", "Orvane"}).returns(0).clears("running");
        exec.on({"sc", "start", "Orvane"}).returns(0).sets("running");
        exec.on({"sc", "start", "Orvane"}).when("running").returns(1056);
        exec.on({"sc", "delete", "Orvane"}).returns(0).clears("service").clears("running");
        exec.on({WINSW, "install"}).returns(0).sets("service");
        exec.on({"sc", "sdshow", "Orvane"}).returns(0, "\n" + SDDL + "\n\n");
        exec.on({"net", "localgroup", "Orvane Operators"}).returns(2, "", "System error 1376 has occurred.\n");
        exec.on({"net", "localgroup", "Orvane Operators"}).when("group").returns(0, "Members\n");
        exec.on({"net", "localgroup", "Orvane Operators", "/add", "/comment:Control the Orvane service"})
            .returns(0)
            .sets("group");
        exec.on({"net", "localgroup", "Orvane Operators", "/delete"}).returns(2);
        exec.on({"net", "localgroup", "Orvane Operators", "/delete"}).when("group").returns(0).clears("group");
        exec.on(read_script_command("(Get-LocalGroup -Name 'Orvane Operators').SID.Value").argv())
            .returns(0, GROUP_SID + "\r\n");
        exec.on(read_script_command(user_sid_script("alice")).argv()).returns(0, ALICE_SID + "\n");
    }

    // The operators group lists these members (as the group query prints them, and as the runner then reads
    // that: see as_read).
    void group_members(const std::vector<std::string>& names) {
        exec.on_prefix({"powershell", "-NoProfile", "-Command"})
            .respond([names](const orvane::testing::Call& call, FakeExec&) -> platform::CommandResult {
                if (call.argv.size() != 4 || call.argv[3].find("Get-LocalGroupMember") == std::string::npos)
                    return {0, "", ""};
                std::string out;
                for (const auto& n : names) out += std::string(GROUP_MEMBER_MARK) + n + "\r\n";
                return {0, as_read(call, out), ""};
            });
        // The rules made before this one would be shadowed: the SID queries answer again.
        exec.on(read_script_command("(Get-LocalGroup -Name 'Orvane Operators').SID.Value").argv())
            .returns(0, GROUP_SID + "\r\n");
        exec.on(read_script_command(user_sid_script("alice")).argv()).returns(0, ALICE_SID + "\n");
    }

    // An installed service (running or not) and an existing operators group.
    void installed_service(bool running) {
        exec.set("service");
        if (running) exec.set("running");
    }

    ProductOptions options(const Answers& a) { return b().options(a); }

    // The undo plan of a run with these answers as the run takes it (its context, its plan, the plan's
    // undo plan), with a payload beside the sandbox when the answers name none.
    rollback::Plan undo_plan(const Answers& a) {
        const fs::path payload = outside / "payload";
        if (!fs::exists(payload / "orvane-core.exe")) write_file(payload / "orvane-core.exe", "MZ");
        auto run = planned_run(b(), a.payload() ? a : a.with_payload(payload));
        return std::move(*run.undo);
    }
};

inline std::vector<std::string> keys(const Steps& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.key);
    return out;
}

inline Answers install_answers(std::string action = "install") {
    return Answers(AnswersFields{.action = std::move(action), .tray = true, .user = std::string("alice")});
}

}  // namespace orvane::install::routine::windows_os::testing
