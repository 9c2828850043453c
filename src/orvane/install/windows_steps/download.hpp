#pragma once
// The development install's Visual C++ runtime step and what it reads: one registry value under
// HKEY_LOCAL_MACHINE and the vendor's installer, fetched through the shared download.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvane/install/routine/commands.hpp"
#include "orvane/install/routine/windows/download.hpp"
#include "orvane/install/windows_steps/options.hpp"
#include "orvane/platform/download.hpp"
#include "orvane/platform/winapi.hpp"

namespace orvane::install::windows_steps {

using routine::Runner;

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
