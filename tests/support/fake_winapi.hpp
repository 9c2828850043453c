#pragma once
// A scriptable stand-in for the Windows calls: folders, owners, signatures and the administrator answer are
// set by the test, the registry is a FakeRegistry (which can also answer reg.exe commands of a FakeExec),
// Windows paths map into a WinSandbox when one is given, and every call is recorded by name for tests that
// check what was asked.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "orvane/platform/win_path.hpp"
#include "orvane/platform/winapi.hpp"
#include "support/fake_registry.hpp"
#include "support/win_sandbox.hpp"

namespace orvane::testing {

using platform::FileSignature;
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
        registry_.set(root, key, name, std::move(value), view);
        return *this;
    }
    FakeWinApi& add_key(RegistryRoot root, const std::string& key, RegistryView view = RegistryView::native) {
        registry_.add_key(root, key, view);
        return *this;
    }
    // The registry behind registry_value and registry_subkeys; serve() it to a FakeExec so that reg.exe
    // commands change it.
    FakeRegistry& registry() { return registry_; }
    // The signature a file carries; a file without one answers as unsigned (TRUST_E_NOSIGNATURE).
    FakeWinApi& signature(const std::string& path, FileSignature sig) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        signatures_[upper(path)] = std::move(sig);
        return *this;
    }
    // A valid signature of the operating system's vendor.
    static FileSignature vendor_signature() { return {true, 0, "Microsoft Corporation", "Microsoft Corporation"}; }
    // Windows paths of local_path and create_protected_folder live in `box` (which must outlive this).
    FakeWinApi& sandbox(const WinSandbox& box) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        sandbox_ = &box;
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
    // The folders made by create_protected_folder, in order.
    std::vector<std::string> protected_folders() const {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        return protected_;
    }

    // What GetSystemDirectoryW returns from now on (none: the folder's length, 0 for an empty folder).
    FakeWinApi& system_dir_length(std::optional<std::uint32_t> n) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        system_dir_length_ = n;
        return *this;
    }
    // The buffer sizes get_system_directory was asked with, in order.
    std::vector<std::uint32_t> system_dir_buffers() const {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        return system_dir_buffers_;
    }

    // ---- the interface ----
    // Like GetSystemDirectoryW: the folder when it fits the buffer, the size needed when it does not.
    std::uint32_t get_system_directory(std::uint32_t size, std::string& out) override {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        calls_.push_back("get_system_directory");
        system_dir_buffers_.push_back(size);
        const auto n = system_dir_length_.value_or(static_cast<std::uint32_t>(system_dir_.size()));
        if (n > 0 && n < size) out = system_dir_;
        return n;
    }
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
        return registry_.value(root, key, name, view);
    }
    std::optional<std::vector<std::string>> registry_subkeys(RegistryRoot root, const std::string& key,
                                                             RegistryView view = RegistryView::native) override {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        calls_.push_back("registry_subkeys " + key);
        return registry_.subkeys(root, key, view);
    }
    std::string owner_sid_or_throw(const std::string& path) override {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        calls_.push_back("owner_sid_or_throw " + path);
        auto it = owners_.find(upper(path));
        if (it == owners_.end())
            throw std::system_error(2, std::system_category(), "GetNamedSecurityInfoW failed");  // not found
        return it->second;
    }
    FileSignature file_signature(const std::string& path) override {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        calls_.push_back("file_signature " + path);
        auto it = signatures_.find(upper(path));
        if (it == signatures_.end()) return {false, platform::UNSIGNED_STATUS, "", ""};
        return it->second;
    }
    // Records the folder; with a sandbox it is made there, failing as Windows does when something is there
    // already (183) or the parent is missing (3). Administrators own it.
    void create_protected_folder(const std::string& path) override {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        calls_.push_back("create_protected_folder " + path);
        if (sandbox_) {
            const auto local = sandbox_->local(path);
            if (std::filesystem::exists(local))
                throw std::system_error(183, std::system_category(), "CreateDirectoryW");
            if (!std::filesystem::is_directory(local.parent_path()))
                throw std::system_error(3, std::system_category(), "CreateDirectoryW");
            std::filesystem::create_directory(local);
        }
        protected_.push_back(path);
        owners_[upper(path)] = "S-1-5-32-544";
    }
    std::filesystem::path local_path(const std::string& windows_path) override {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        if (!sandbox_) throw std::logic_error("FakeWinApi::local_path needs a sandbox: " + windows_path);
        return sandbox_->local(windows_path);
    }
    std::string windows_path(const std::filesystem::path& local) override {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        if (!sandbox_) throw std::logic_error("FakeWinApi::windows_path needs a sandbox: " + local.string());
        try {
            return sandbox_->windows(local);
        } catch (const std::invalid_argument&) {
            throw platform::Unavailable("a path outside the sandbox: " + local.string());
        }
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
    static std::string upper(const std::string& s) { return platform::win_upper(s); }

    mutable std::recursive_mutex mu_;
    bool admin_ = false;
    std::string system_dir_ = "C:\\Windows\\system32";
    std::optional<std::uint32_t> system_dir_length_;
    std::vector<std::uint32_t> system_dir_buffers_;
    std::map<KnownFolder, std::string> folders_;
    std::map<std::string, std::string> owners_;
    FakeRegistry registry_;
    std::map<std::string, FileSignature> signatures_;
    const WinSandbox* sandbox_ = nullptr;
    std::vector<std::string> protected_;
    int runas_exit_ = 0;
    std::optional<int> runas_error_;
    std::vector<std::string> calls_;
    std::vector<RunAs> runas_;
};

}  // namespace orvane::testing
