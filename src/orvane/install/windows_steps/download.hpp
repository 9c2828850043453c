#pragma once
// The outside-world readers of the Windows service steps: one file fetched over HTTPS (written only when its
// SHA-256 matches), one registry value under HKEY_LOCAL_MACHINE, and the development install's Visual C++
// runtime step built on both.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvane/install/routine/commands.hpp"
#include "orvane/install/windows_steps/options.hpp"
#include "orvane/platform/download.hpp"
#include "orvane/platform/winapi.hpp"

namespace orvane::install::windows_steps {

using routine::Runner;

// Fetches `url` into `dest` (a path this program can open; its folder must exist). With a non-empty
// `sha256` the body's digest must equal it exactly (64 lower-case hexadecimal digits), else InstallError
// "installer.windows.checksum_mismatch" and `dest` stays as it was. The body goes into a temporary file
// beside `dest` that is renamed over it, so no half-written file is ever left at `dest`. Transfer failures
// are platform::TransferError.
void _download(const std::string& url, const std::filesystem::path& dest, const std::optional<std::string>& sha256 = {},
               platform::HttpClientPtr http = {}, const platform::FetchOptions& options = {});

// One value under HKEY_LOCAL_MACHINE in the program's own registry view; none when it cannot be read.
std::optional<platform::RegistryValue> _reg_value(const std::string& key, const std::string& name,
                                                  platform::WinApiPtr api = {});

// Whether VCREDIST_KEY's "Installed" is the integer 1.
bool vcredist_installed(platform::WinApiPtr api = {});

// A valid Authenticode signature whose signing certificate names the operating system's vendor.
bool signed_by_vendor(const platform::FileSignature& sig);

// A fresh temporary folder, removed with its content when the object goes.
class StepTempFolder {
public:
    virtual ~StepTempFolder() = default;
    // The folder as a Windows path text (what commands are given).
    virtual std::string path() const = 0;
};
using MakeTempFolder = std::function<std::unique_ptr<StepTempFolder>()>;

struct VcredistDeps {
    platform::WinApiPtr api;       // registry, signature check, local paths; empty: the system's
    platform::HttpClientPtr http;  // empty: libcurl
    MakeTempFolder temp_folder;    // empty: a new folder under the system's temporary folder
};

// Installs the x64 Visual C++ runtime unless it is present: o.vcredist, or the vendor's installer fetched
// into a temporary folder and run only when its signature is the vendor's; accepted codes 0, 1638, 3010.
void step_vcredist(const Options& o, Runner& r, const VcredistDeps& deps = {});

}  // namespace orvane::install::windows_steps
