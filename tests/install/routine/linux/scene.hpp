#pragma once
// A Linux backend over temporary system folders and recorded commands, with a payload and a log whose
// lines the test can read.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/install/routine/log.hpp"
#include "support/fake_exec.hpp"
#include "support/planned_run.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine::testing {

namespace fs = std::filesystem;
using orvane::testing::FakeExec;
using orvane::testing::file_mode;
using orvane::testing::plan_of;
using orvane::testing::planned_run;
using orvane::testing::put;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// A file status as the trust checks take it in a test: whoever runs the test stands for root, and the shared
// temporary folder that holds the test's own folders (sticky, everyone writes to it) stands for a folder only
// root may change, such as /opt, since no program folder is put below a folder others may write to.
inline std::optional<FolderStat> stand_in_lstat(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    static const fs::path shared = fs::temp_directory_path();
    mode_t mode = st.st_mode;
    if (p == shared) mode &= ~mode_t(S_IWGRP | S_IWOTH | S_ISVTX);
    return FolderStat{st.st_uid == 0 ? ::geteuid() : st.st_uid, st.st_gid, mode};
}

struct Scene {
    TempDir tmp;
    fs::path sys = tmp / "sys";
    fs::path install = tmp / "opt" / "orvane";
    fs::path data = tmp / "var" / "orvane";
    fs::path payload = tmp / "payload";
    FakeExec exec;
    std::vector<std::string> echoed;  // what the log showed, warnings with "warn: "
    std::unique_ptr<Log> log;
    LinuxBackendOptions options;
    std::unique_ptr<LinuxBackend> backend;

    Scene() {
        exec.simulate_accounts({}, {"audio"});
        log = std::make_unique<Log>(tmp / "installer.log", [this](const std::string& s) { echoed.push_back(s); });
        options.execute = exec.execute();
        options.is_elevated = [] { return true; };
        options.unit_dir = sys / "systemd";
        options.polkit_dir = sys / "polkit";
        options.udev_dir = sys / "udev";
        options.autostart_dir = sys / "autostart";
        options.applications_dir = sys / "share" / "applications";
        options.bin_dir = sys / "bin";
        options.record_dir = sys / "orvane-installer";
        options.account_files_dir = sys / "etc";
        options.environment = Env{};
        options.invoking_user = []() -> std::optional<std::string> { return std::nullopt; };
        options.which = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };
        options.user_logs = [] { return std::vector<UserLogDir>{}; };
        options.restart_trays = [](const fs::path&, const std::vector<unsigned>&) {
            return std::vector<TrayRestart>{};
        };
        options.chrony_plan = [] { return timesync_linux::ChronyPlan{}; };
        // The service account is whoever runs the test, so the data folder can be given to it.
        options.service_owner = [] { return std::optional<orvane::Owner>(orvane::Owner{::geteuid(), ::getegid()}); };
        options.account_exists = [](const std::string&) { return true; };
        options.home_folders = [] { return std::vector<fs::path>{}; };
        // The service account is whoever runs the test, so it reaches the test's own temporary folders.
        options.reach.account = [](const std::string&) {
            return std::optional<AccountIds>(AccountIds{::geteuid(), {}});
        };
        // Whoever runs the test stands for root: the folders root owns are taken as theirs.
        options.trust.admin = ::geteuid();
        options.trust.lstat = stand_in_lstat;
        // The installer file a test names stands for the running program: the rule of the real opener
        // holds (no single file here), with the file found at the path as the one that runs.
        options.open_installer = [](const fs::path& p) {
            InstallerSourceDeps deps;
            deps.single_file = [] { return std::optional<fs::path>(); };
            deps.running = [p](struct stat& st) { return ::stat(p.c_str(), &st) == 0; };
            return open_installer_source(p, deps);
        };
        options.chrony_runner = [](const std::vector<std::string>&, const timesync_linux::Env&) {
            return std::pair<int, std::string>{0, ""};
        };
        put(payload / std::string(APP_EXE), "#!/bin/sh\n", 0755);
    }

    LinuxBackend& make() {
        backend = std::make_unique<LinuxBackend>(options);
        backend->set_log(*log);
        return *backend;
    }
    LinuxBackend& b() { return backend ? *backend : make(); }

    Answers answers(AnswersFields f = {}) const {
        if (!f.install_dir) f.install_dir = install;
        if (!f.data_dir) f.data_dir = data;
        if (!f.payload) f.payload = payload;
        return Answers(std::move(f));
    }

    // The install record, which a kept-data uninstall keeps.
    fs::path record() const { return options.record_dir / std::string(INSTALL_RECORD_FILE); }

    bool logged(const std::string& text) const { return std::find(echoed.begin(), echoed.end(), text) != echoed.end(); }
    bool logged_part(const std::string& part) const {
        return std::any_of(echoed.begin(), echoed.end(),
                           [&](const std::string& s) { return s.find(part) != std::string::npos; });
    }
    std::vector<std::string> commands() const { return exec.lines(); }
};

// What is below each of `roots` (the roots themselves left out), path by path: the kind, the mode and,
// for a file, its content or, for a link, its target. With `folders` false only what is not a folder.
inline std::map<fs::path, std::string> tree_of(const std::vector<fs::path>& roots, bool folders = true) {
    std::map<fs::path, std::string> out;
    for (const auto& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(root, ec))) continue;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            const auto st = e.symlink_status();
            const std::string mode = std::to_string(static_cast<unsigned>(st.permissions()));
            if (fs::is_symlink(st))
                out[e.path()] = "link " + fs::read_symlink(e.path()).string();
            else if (fs::is_directory(st)) {
                if (folders) out[e.path()] = "folder " + mode;
            } else
                out[e.path()] = "file " + mode + " " + read_file(e.path());
        }
    }
    return out;
}

// The paths that are new, gone or different in `after`.
inline std::vector<fs::path> changed(const std::map<fs::path, std::string>& before,
                                     const std::map<fs::path, std::string>& after) {
    std::vector<fs::path> out;
    for (const auto& [p, what] : after) {
        auto it = before.find(p);
        if (it == before.end() || it->second != what) out.push_back(p);
    }
    for (const auto& [p, what] : before)
        if (!after.count(p)) out.push_back(p);
    return out;
}

inline std::vector<std::string> titles(const Steps& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.title);
    return out;
}

}  // namespace orvane::install::routine::testing
