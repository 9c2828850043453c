#pragma once
// A Windows machine for the backend's steps: its files in a sandbox, its registry answering reg.exe, and
// sc, net and PowerShell answering from a little state (is the service there and running, does the group
// exist), so that steps and their undos can run one after another.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/routine/windows/backend.hpp"
#include "orvane/install/routine/windows/steps.hpp"
#include "orvane/install/windows_steps/access.hpp"
#include "support/fake_exec.hpp"
#include "support/fake_winapi.hpp"
#include "support/win_sandbox.hpp"

namespace orvane::install::routine::windows_os::step_testing {

namespace fs = std::filesystem;
using orvane::testing::FakeExec;
using orvane::testing::FakeWinApi;
using orvane::testing::WinSandbox;

inline const std::string PROGRAM = "C:\\Program Files\\Orvane";
inline const std::string DATA = "C:\\ProgramData\\Orvane";
inline const std::string WINSW = PROGRAM + "\\service\\OrvaneService.exe";
inline const std::string WINSW_XML = PROGRAM + "\\service\\OrvaneService.xml";
inline const std::string LNK = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Orvane.lnk";
inline const std::string GROUP_SID = "S-1-5-21-100-200-300-1005";
inline const std::string ALICE_SID = "S-1-5-21-100-200-300-1001";
inline const std::string SDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)";

struct Scene {
    WinSandbox box;
    std::shared_ptr<FakeWinApi> api = std::make_shared<FakeWinApi>();
    FakeExec exec;
    std::vector<std::string> lines;  // what the log echoed: info as it stands, warnings after "warn: "
    Log log{Log::NoFile{}, [this](const std::string& s) { lines.push_back(s); }};
    fs::path outside;  // a local folder beside the sandbox for the installer program and the payload
    std::unique_ptr<WindowsBackend> backend;

    explicit Scene(WindowsBackendOptions o = {}) {
        api->sandbox(box);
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
        backend = std::make_unique<WindowsBackend>(std::move(o));
        backend->set_log(log);
    }

    WindowsBackend& b() { return *backend; }
    fs::path local(const std::string& p) const { return box.local(p); }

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
        exec.on({"powershell", "-NoProfile", "-Command", "(Get-LocalGroup -Name 'Orvane Operators').SID.Value"})
            .returns(0, GROUP_SID + "\r\n");
        exec.on({"powershell", "-NoProfile", "-Command", windows_steps::user_sid_script("alice")})
            .returns(0, ALICE_SID + "\n");
    }

    // The operators group lists these members (as the group query prints them).
    void group_members(const std::vector<std::string>& names) {
        exec.on_prefix({"powershell", "-NoProfile", "-Command"})
            .respond([names](const orvane::testing::Call& call, FakeExec&) -> platform::CommandResult {
                if (call.argv.size() != 4 || call.argv[3].rfind("Get-LocalGroupMember", 0) != 0) return {0, "", ""};
                std::string out;
                for (const auto& n : names) out += std::string(GROUP_MEMBER_MARK) + n + "\r\n";
                return {0, out, ""};
            });
        // The rules made before this one would be shadowed: the SID queries answer again.
        exec.on({"powershell", "-NoProfile", "-Command", "(Get-LocalGroup -Name 'Orvane Operators').SID.Value"})
            .returns(0, GROUP_SID + "\r\n");
        exec.on({"powershell", "-NoProfile", "-Command", windows_steps::user_sid_script("alice")})
            .returns(0, ALICE_SID + "\n");
    }

    // An installed service (running or not) and an existing operators group.
    void installed_service(bool running) {
        exec.set("service");
        if (running) exec.set("running");
    }

    ProductOptions options(const Answers& a) { return b().options(a); }

    bool logged(const std::string& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    bool logged_part(const std::string& part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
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

inline Answers install_answers(std::string action = "install") {
    return Answers(AnswersFields{.action = std::move(action), .tray = true, .user = std::string("alice")});
}

}  // namespace orvane::install::routine::windows_os::step_testing
