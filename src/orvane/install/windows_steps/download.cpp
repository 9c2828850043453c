#include "orvane/install/windows_steps/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/file_replace.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::windows_steps {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
    static constexpr char CHARS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(CHARS[rd() % (sizeof CHARS - 1)]);
    return s;
}

// Writes the bytes to a new temporary file beside `dest` (made exclusively, never through a link) and
// renames it over `dest`; the temporary file is gone again on any failure.
void write_beside_and_rename(const fs::path& dest, const std::string& body) {
    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = dest.parent_path() / ("." + dest.filename().string() + "." + random_suffix() + ".part");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
        if (fd < 0 && (errno != EEXIST || attempt > 16))
            throw std::system_error(errno, std::generic_category(), tmp.string());
    }
    try {
        std::size_t done = 0;
        while (done < body.size()) {
            const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), tmp.string());
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), tmp.string());
        const int rc = ::close(fd);
        fd = -1;
        if (rc != 0) throw std::system_error(errno, std::generic_category(), tmp.string());
        file_replace::replace_with_retry(tmp, dest);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
}

class SystemTempFolder final : public StepTempFolder {
public:
    SystemTempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "orvane-vcredist-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), tmpl);
        dir_ = tmpl;
    }
    ~SystemTempFolder() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path() const override { return dir_.string(); }

private:
    fs::path dir_;
};

}  // namespace

void _download(const std::string& url, const fs::path& dest, const std::optional<std::string>& sha256,
               platform::HttpClientPtr http, const platform::FetchOptions& options) {
    const std::string body = platform::or_system(std::move(http))->get(url, options);
    // An exact comparison: the expected digest is written in lower case.
    if (sha256 && !sha256->empty() && platform::sha256_hex(body) != *sha256)
        throw InstallError(t("installer.windows.checksum_mismatch", {{"url", url}}));
    write_beside_and_rename(dest, body);
}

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
    return v && v->kind == platform::RegistryValue::Kind::dword && v->number == 1;
}

bool signed_by_vendor(const platform::FileSignature& sig) {
    return sig.valid && sig.status == 0 && sig.signer == "Microsoft Corporation" &&
           sig.signer_organization == "Microsoft Corporation";
}

void step_vcredist(const Options& o, Runner& r, const VcredistDeps& deps) {
    const platform::WinApiPtr api = platform::or_system(deps.api);
    if (!r.dry_run && vcredist_installed(api)) {
        if (r.out) r.out(t("installer.windows.vcredist_present"));
        return;
    }
    const std::unique_ptr<StepTempFolder> tmp =
        deps.temp_folder ? deps.temp_folder() : std::make_unique<SystemTempFolder>();
    std::string installer = o.vcredist.value_or((platform::WinPath(tmp->path()) / "vc_redist.x64.exe").str());
    if (!o.vcredist && !r.dry_run) {
        _download(std::string(VCREDIST_URL), api->local_path(installer), std::nullopt, deps.http);
        if (!signed_by_vendor(api->file_signature(installer)))
            throw InstallError(t("installer.windows.checksum_mismatch", {{"url", VCREDIST_URL}}));
    }
    r.run({installer, "/install", "/quiet", "/norestart"}, {0, 1638, 3010});
}

}  // namespace orvane::install::windows_steps
