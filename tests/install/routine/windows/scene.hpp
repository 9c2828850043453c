#pragma once
// A Windows backend over a sandbox of Windows paths, scripted Windows calls and recorded commands, with a
// payload folder, a fixed environment and a log whose lines the test can read.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/routine/windows/backend.hpp"
#include "support/fake_exec.hpp"
#include "support/fake_winapi.hpp"
#include "support/temp_dir.hpp"
#include "support/win_sandbox.hpp"

namespace orvane::install::routine::windows_os::testing {

namespace fs = std::filesystem;
using orvane::testing::FakeExec;
using orvane::testing::FakeWinApi;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::WinSandbox;
using orvane::testing::write_file;

inline constexpr const char* PROGRAM = "C:\\Program Files\\Orvane";
inline constexpr const char* DATA = "C:\\ProgramData\\Orvane";

struct Scene {
    TempDir tmp;
    WinSandbox box;
    std::shared_ptr<FakeWinApi> api = std::make_shared<FakeWinApi>();
    FakeExec exec;
    fs::path payload = tmp / "payload";
    std::map<std::string, std::string> environment = {{"ProgramFiles", "C:\\Program Files"},
                                                      {"ProgramData", "C:\\ProgramData"}};
    std::optional<std::string> invoking;            // what the "USERNAME" default would give
    int user_queries = 0;                           // calls of the invoking-user action
    std::vector<std::chrono::milliseconds> sleeps;  // the pauses the steps asked for
    std::vector<std::string> echoed;                // what the log showed, warnings with "warn: "
    std::unique_ptr<Log> log;
    WindowsBackendOptions options;
    std::unique_ptr<WindowsBackend> backend;

    Scene() {
        api->sandbox(box);
        log = std::make_unique<Log>(tmp / "installer.log", [this](const std::string& s) { echoed.push_back(s); });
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

    bool logged(const std::string& text) const { return std::find(echoed.begin(), echoed.end(), text) != echoed.end(); }
    std::vector<std::string> commands() const { return exec.lines(); }
};

inline std::vector<std::string> keys(const Steps& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.key);
    return out;
}

}  // namespace orvane::install::routine::windows_os::testing
