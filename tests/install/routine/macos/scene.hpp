#pragma once
// A macOS backend over temporary system folders and recorded commands, with a payload, known accounts,
// a recorded sleep and a log whose lines the test can read.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/routine/macos/backend.hpp"
#include "support/fake_exec.hpp"
#include "support/planned_run.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine::macos_os::testing {

namespace fs = std::filesystem;
using orvane::testing::FakeExec;
using orvane::testing::file_mode;
using orvane::testing::plan_of;
using orvane::testing::planned_run;
using orvane::testing::put;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

struct Scene {
    TempDir tmp;
    RunOutcome outcome;  // what the start step tested reports
    fs::path sys = tmp / "sys";
    fs::path install = tmp / "usr" / "local" / "orvane";
    fs::path data = tmp / "Library" / "Application Support" / "Orvane";
    fs::path payload = tmp / "payload";
    FakeExec exec;
    std::vector<std::string> echoed;  // what the log showed, warnings with "warn: "
    std::vector<double> sleeps;
    std::map<std::string, unsigned long> uids = {{"ann", 501}, {"bob", 502}};
    std::vector<int> waited_ports;
    bool port_answers = true;
    std::unique_ptr<Log> log;
    MacBackendOptions options;
    std::unique_ptr<MacBackend> backend;

    Scene() {
        log = std::make_unique<Log>(tmp / "installer.log", [this](const std::string& s) { echoed.push_back(s); });
        options.execute = exec.execute();
        options.is_elevated = [] { return true; };
        options.invoking_user = []() -> std::optional<std::string> { return std::nullopt; };
        options.uid_of = [this](const std::string& name) -> std::optional<unsigned long> {
            auto it = uids.find(name);
            if (it == uids.end()) return std::nullopt;
            return it->second;
        };
        options.daemon_dir = sys / "LaunchDaemons";
        options.agent_dir = sys / "LaunchAgents";
        options.applications_dir = sys / "Applications";
        options.bin_dir = sys / "bin";
        options.sleep = [this](double s) { sleeps.push_back(s); };
        // The service account is whoever runs the test, so the data folder can be given to it.
        options.service_owner = [] { return std::optional<Owner>(Owner{::geteuid(), ::getegid()}); };
        options.wait_for_port = [this](int port, double) {
            waited_ports.push_back(port);
            return port_answers;
        };
        options.user_logs = [] { return std::vector<UserLogDir>{}; };
        put(payload / "orvane-core", "#!/bin/sh\n", 0755);
        exec.on({"/bin/launchctl", "print", "system/com.orvane.supervisor"}).returns(113, "Could not find service");
    }

    // launchd reports the daemon loaded for the next `checks` print queries, then gone.
    void loaded_for(int checks) {
        auto left = std::make_shared<int>(checks);
        exec.on({"/bin/launchctl", "print", "system/com.orvane.supervisor"})
            .respond([left](const orvane::testing::Call&, FakeExec&) {
                if (*left > 0) {
                    --*left;
                    return CommandResult{0, "loaded", ""};
                }
                return CommandResult{113, "", ""};
            });
    }

    MacBackend& make() {
        backend = std::make_unique<MacBackend>(options);
        backend->set_log(*log);
        return *backend;
    }
    MacBackend& b() { return backend ? *backend : make(); }

    Answers answers(AnswersFields f = {}) const {
        if (!f.install_dir) f.install_dir = install;
        if (!f.data_dir) f.data_dir = data;
        if (!f.payload) f.payload = payload;
        return Answers(std::move(f));
    }

    bool logged(const std::string& text) const { return std::find(echoed.begin(), echoed.end(), text) != echoed.end(); }
    bool logged_part(const std::string& part) const {
        return std::any_of(echoed.begin(), echoed.end(),
                           [&](const std::string& s) { return s.find(part) != std::string::npos; });
    }
    std::size_t count_logged_part(const std::string& part) const {
        return static_cast<std::size_t>(std::count_if(
            echoed.begin(), echoed.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; }));
    }
    std::vector<std::string> commands() const { return exec.lines(); }
};

inline std::vector<std::string> titles(const Steps& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.title);
    return out;
}

// Runs an outside checker (python3, sh) with the file as its last argument; its standard output, and
// "EXIT <code>" after it when it failed. The test starts it itself: the installer's own command
// execution is off in tests.
inline std::string check_with(const std::vector<std::string>& argv, const fs::path& file) {
    auto quoted = [](const std::string& word) {
        std::string q = "'";
        for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string line;
    for (const auto& a : argv) line += quoted(a) + " ";
    line += quoted(file.string()) + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(line.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int rc = ::pclose(p);
        if (rc != 0) out += "EXIT " + std::to_string(rc);
    }
    return out;
}

// The property list at the path parsed by Python's plistlib and printed back as JSON (sorted keys).
inline std::string plistlib_json(const fs::path& file) {
    return check_with({"python3", "-c",
                       "import json,plistlib,sys; print(json.dumps(plistlib.load(open(sys.argv[1],'rb')), "
                       "sort_keys=True))"},
                      file);
}

}  // namespace orvane::install::routine::macos_os::testing
