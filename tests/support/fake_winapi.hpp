#pragma once
// A scriptable stand-in for the Windows calls: folders, owners and the administrator answer are set by
// the test, the registry is a small in-memory model (keys compared ignoring case, as Windows does), and
// every call is recorded by name for tests that check what was asked.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "orvane/platform/win_path.hpp"
#include "orvane/platform/winapi.hpp"

namespace orvane::testing {

using platform::KnownFolder;
using platform::RegistryRoot;
using platform::RegistryValue;
using platform::RegistryView;

class FakeWinApi final : public platform::WinApi {
public:
    struct RunAs {
        std::string program, parameters;
        std::optional<std::string> folder;
    };

    // Windows' usual answers for a 64-bit machine with C:\ as its system drive.
    FakeWinApi() {
        folders_ = {
            {KnownFolder::program_files, "C:\\Program Files"},
            {KnownFolder::program_files_x86, "C:\\Program Files (x86)"},
            {KnownFolder::program_data, "C:\\ProgramData"},
            {KnownFolder::local_app_data, "C:\\Users\\tester\\AppData\\Local"},
            {KnownFolder::roaming_app_data, "C:\\Users\\tester\\AppData\\Roaming"},
            {KnownFolder::windows, "C:\\Windows"},
            {KnownFolder::system, "C:\\Windows\\system32"},
            {KnownFolder::start_menu_programs_common, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
            {KnownFolder::startup_common, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp"}};
    }
    FakeWinApi(const FakeWinApi&) = delete;
    FakeWinApi& operator=(const FakeWinApi&) = delete;

    // ---- scripting ----
    FakeWinApi& admin(bool yes) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        admin_ = yes;
        return *this;
    }
    FakeWinApi& folder(KnownFolder f, std::optional<std::string> path) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        if (path)
            folders_[f] = *path;
        else
            folders_.erase(f);
        return *this;
    }
    FakeWinApi& system_dir(std::string path) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        system_dir_ = std::move(path);
        return *this;
    }
    FakeWinApi& owner(const std::string& path, std::string sid) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        owners_[upper(path)] = std::move(sid);
        return *this;
    }
    // Sets one registry value; the key and its parents come into being.
    FakeWinApi& set_value(RegistryRoot root, const std::string& key, const std::string& name, RegistryValue value,
                          RegistryView view = RegistryView::native) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        add_key(root, key, view);
        values_[{root, view_of(view), norm(key), upper(name)}] = std::move(value);
        return *this;
    }
    FakeWinApi& add_key(RegistryRoot root, const std::string& key, RegistryView view = RegistryView::native) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        platform::WinPath p(key);
        std::string path;
        for (const auto& part : p.parts()) {
            const std::string parent = path;
            path = path.empty() ? part : path + "\\" + part;
            auto& subs = keys_[{root, view_of(view), upper(parent)}];
            bool known = false;
            for (const auto& s : subs) known = known || platform::win_names_equal(s, part);
            if (!known) subs.push_back(part);
            keys_[{root, view_of(view), upper(path)}];
        }
        return *this;
    }
    // The exit code the elevation prompt's child gives, or the Win32 error of a refused prompt.
    FakeWinApi& runas_exit(int code) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        runas_exit_ = code;
        runas_error_.reset();
        return *this;
    }
    FakeWinApi& runas_refused(int win32_error = 1223) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        runas_error_ = win32_error;
        return *this;
    }

    // ---- what was asked ----
    std::vector<std::string> calls() const {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        return calls_;
    }
    std::vector<RunAs> runas_calls() const {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        return runas_;
    }

    // ---- the interface ----
    std::string system_folder() override {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        calls_.push_back("system_folder");
        return system_dir_;
    }
    std::optional<std::string> known_folder(KnownFolder f) override {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        calls_.push_back("known_folder");
        auto it = folders_.find(f);
        if (it == folders_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> owner_sid(const std::string& path) override {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        calls_.push_back("owner_sid " + path);
        auto it = owners_.find(upper(path));
        if (it == owners_.end()) return std::nullopt;
        return it->second;
    }
    bool is_user_an_admin() override {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        calls_.push_back("is_user_an_admin");
        return admin_;
    }
    std::optional<RegistryValue> registry_value(RegistryRoot root, const std::string& key, const std::string& name,
                                                RegistryView view = RegistryView::native) override {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        calls_.push_back("registry_value " + key + " " + name);
        auto it = values_.find({root, view_of(view), norm(key), upper(name)});
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::vector<std::string>> registry_subkeys(RegistryRoot root, const std::string& key,
                                                             RegistryView view = RegistryView::native) override {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        calls_.push_back("registry_subkeys " + key);
        auto it = keys_.find({root, view_of(view), norm(key)});
        if (it == keys_.end()) return std::nullopt;
        return it->second;
    }
    int run_as_admin(const std::string& program, const std::string& parameters,
                     const std::optional<std::string>& folder = std::nullopt) override {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        calls_.push_back("run_as_admin " + program);
        runas_.push_back({program, parameters, folder});
        if (runas_error_) throw std::system_error(*runas_error_, std::system_category(), "ShellExecuteExW");
        return runas_exit_;
    }

private:
    using Key = std::tuple<RegistryRoot, RegistryView, std::string>;
    using ValueKey = std::tuple<RegistryRoot, RegistryView, std::string, std::string>;

    static std::string upper(const std::string& s) { return platform::win_upper(s); }
    static std::string norm(const std::string& key) { return upper(platform::WinPath(key).str()); }
    // A 64-bit machine: the native view is the 64-bit one.
    static RegistryView view_of(RegistryView v) { return v == RegistryView::native ? RegistryView::view_64 : v; }

    mutable std::recursive_mutex mu_;
    bool admin_ = false;
    std::string system_dir_ = "C:\\Windows\\system32";
    std::map<KnownFolder, std::string> folders_;
    std::map<std::string, std::string> owners_;
    std::map<Key, std::vector<std::string>> keys_;
    std::map<ValueKey, RegistryValue> values_;
    int runas_exit_ = 0;
    std::optional<int> runas_error_;
    std::vector<std::string> calls_;
    std::vector<RunAs> runas_;
};

}  // namespace orvane::testing
