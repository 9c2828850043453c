/*
 * Sees to it that the x64 Visual C++ runtime is installed, asking the registry first and otherwise
 * running an installer that was given or fetched. A fetched file lands in a temporary folder and
 * must pass the signature check before it is run. Registry, signature, HTTP and folder come from
 * the dependencies, with the system's own as default.
 */
#include "orvane/install/windows_steps/download.hpp"

#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/platform/files.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::windows_steps {

namespace fs = std::filesystem;

namespace {

class SystemTempFolder final : public StepTempFolder {
public:
    SystemTempFolder() : dir_(platform::make_private_temp_dir("orvane-vcredist-")) {}
    ~SystemTempFolder() override {
        // The error code keeps a file still in use from throwing out of the destructor, which
        // would end the process.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path() const override {
        const std::u8string text = dir_.u8string();
        return std::string(text.begin(), text.end());
    }

private:
    fs::path dir_;
};

}  // namespace

std::optional<platform::RegistryValue> _reg_value(const std::string& key, const std::string& name,
                                                  platform::WinApiPtr api) {
    try {
        return platform::or_system(std::move(api))
            ->registry_value(platform::RegistryRoot::local_machine, key, name, platform::RegistryView::native);
    } catch (const std::system_error&) {
        return std::nullopt;  // access refused and the like: as good as missing
    }
}

bool vcredist_installed(platform::WinApiPtr api) {
    const auto v = _reg_value(std::string(VCREDIST_KEY), "Installed", std::move(api));
    // The type counts as well: a text value "1" is not taken as installed.
    return v && v->kind == platform::RegistryValue::Kind::dword && v->number == 1;
}

bool signed_by_vendor(const platform::FileSignature& sig) {
    return sig.valid && sig.status == 0 && sig.signer == "Microsoft Corporation" &&
           sig.signer_organization == "Microsoft Corporation";
}

void step_vcredist(const Options& o, Runner& r, const VcredistDeps& deps) {
    const platform::WinApiPtr api = platform::or_system(deps.api);
    // A dry run skips the lookup, so the command is shown even where the runtime is present.
    if (!r.dry_run && vcredist_installed(api)) {
        if (r.out) r.out(t("installer.windows.vcredist_present"));
        return;
    }
    // Held until the function returns, because the installer runs from this folder.
    const std::unique_ptr<StepTempFolder> tmp =
        deps.temp_folder ? deps.temp_folder() : std::make_unique<SystemTempFolder>();
    std::string installer = o.vcredist.value_or((platform::WinPath(tmp->path()) / "vc_redist.x64.exe").str());
    if (!o.vcredist && !r.dry_run) {
        _download(std::string(VCREDIST_URL), api->local_path(installer), std::nullopt, deps.http);
        if (!signed_by_vendor(api->file_signature(installer)))
            throw InstallError(t("installer.windows.checksum_mismatch", {{"url", VCREDIST_URL}}));
    }
    // 1638 means another version is already installed, 3010 that a restart is needed.
    r.run({installer, "/install", "/quiet", "/norestart"}, {0, 1638, 3010});
}

}  // namespace orvane::install::windows_steps
