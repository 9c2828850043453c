/*
 * Checks how installer files are fetched and when they may run. The first tests download from a
 * test TLS server into a temporary folder and look at the bytes, the error and any files left
 * behind. The rest drive the Visual C++ runtime step through VcredistRun, which bundles a fake
 * registry, HTTP client, command runner and sandbox and lends them to the step. Registry values,
 * signatures and exit codes are scripted before the step is called, and the recorded requests,
 * commands and lines are compared afterwards.
 */
#include "orvane/install/windows_steps/download.hpp"

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "orvane/text/text.hpp"
#include "support/fake_exec.hpp"
#include "support/fake_http.hpp"
#include "support/fake_winapi.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "support/win_sandbox.hpp"

namespace fs = std::filesystem;
using namespace orvane::install::windows_steps;
using namespace orvane::testing;
using orvane::platform::FetchOptions;
using orvane::platform::RegistryRoot;
using orvane::platform::RegistryValue;

namespace {

// The length of 8 is needed because a plain C string would end at the first zero byte, after three
// bytes. With the filler the body is 5008 bytes, and its zeros show that it is handled as binary
// data.
const std::string BODY = std::string("MZ\x90\0\x03\0\0\0", 8) + std::string(5000, 'w');
// sha256 of BODY, worked out once by the test itself.
std::string body_digest() { return orvane::platform::sha256_hex(BODY); }

std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
}

class Download : public ::testing::Test {
protected:
    void SetUp() override { server.on("/WinSW-x64.exe", {200, BODY, "", false}); }
    FetchOptions trusting() const {
        FetchOptions o;
        // The test server's certificate comes from its own authority, which the default options do
        // not know. Without this file the transfer fails, as a later test shows.
        o.ca_file = server.ca_file();
        return o;
    }
    TlsServer server;
    TempDir dir;
};

}  // namespace

TEST_F(Download, WritesTheExactBytesOnlyWhenTheDigestMatches) {
    const fs::path dest = dir / "OrvaneService.exe";
    write_file(dest, "old copy");
    std::string one_digit_off = body_digest();
    // Swapping to 1 or 0 depending on the current character guarantees a different digest of the
    // same length.
    one_digit_off[10] = one_digit_off[10] == '0' ? '1' : '0';
    std::string upper = body_digest();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A digest without letters would look the same in upper case, and that row would then test
    // nothing.
    ASSERT_NE(upper, body_digest());
    // An upper-case digest is refused too: the comparison is exact text, so callers must pass
    // lower-case hex.
    for (const auto& [name, digest] : {std::pair{"one digit off", one_digit_off}, std::pair{"upper case", upper}}) {
        SCOPED_TRACE(name);
        try {
            _download(server.url("/WinSW-x64.exe"), dest, digest, {}, trusting());
            ADD_FAILURE() << name << ": no error";
        } catch (const orvane::InstallError& e) {
            EXPECT_EQ(e.what(),
                      orvane::t("installer.windows.checksum_mismatch", {{"url", server.url("/WinSW-x64.exe")}}))
                << name;
        }
        EXPECT_EQ(read_file(dest), "old copy") << name;
        // The old copy being the sole entry shows that a refused download leaves no partial or
        // temporary file beside it.
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"OrvaneService.exe"}) << name;
    }
    // With the right digest the same call replaces the old file, so an existing destination is no
    // obstacle.
    _download(server.url("/WinSW-x64.exe"), dest, body_digest(), {}, trusting());
    EXPECT_EQ(read_file(dest), BODY);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"OrvaneService.exe"});
}

TEST_F(Download, WithoutADigestWritesWhatArrived) {
    // Empty text means the same as no digest: no comparison is made and the file is kept.
    for (const auto& digest : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        SCOPED_TRACE(digest ? "empty digest" : "no digest");
        const fs::path dest = dir / (digest ? "empty.exe" : "none.exe");
        _download(server.url("/WinSW-x64.exe"), dest, digest, {}, trusting());
        EXPECT_EQ(read_file(dest), BODY);
    }
}

TEST_F(Download, ATransferFailureWritesNothing) {
    const fs::path dest = dir / "x.exe";
    EXPECT_THROW(_download(server.url("/missing"), dest, {}, {}, trusting()), orvane::platform::TransferError);
    // The digest is right, but the options lack the test authority, so the connection fails before
    // there is anything to compare.
    EXPECT_THROW(_download(server.url("/WinSW-x64.exe"), dest, body_digest()), orvane::platform::TransferError)
        << "a certificate nobody trusts";
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(VcredistInstalled, OnlyTheInteger1Counts) {
    const std::string key(VCREDIST_KEY);
    struct Row {
        const char* name;
        std::optional<RegistryValue> value;
        bool key_exists;
        bool want;
    } rows[] = {
        {"installed", RegistryValue::dword(1), true, true},  {"zero", RegistryValue::dword(0), true, false},
        {"text 1", RegistryValue::string("1"), true, false}, {"value missing", std::nullopt, true, false},
        {"key missing", std::nullopt, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto api = std::make_shared<FakeWinApi>();
        if (r.key_exists) api->add_key(RegistryRoot::local_machine, key);
        if (r.value) api->set_value(RegistryRoot::local_machine, key, "Installed", *r.value);
        EXPECT_EQ(vcredist_installed(api), r.want) << r.name;
        // The reader returns the value with its type and gives nothing for a missing value or key
        // alike. Judging it is left to vcredist_installed.
        EXPECT_EQ(_reg_value(key, "Installed", api), r.value) << r.name;
    }
}

TEST(SignedByVendor, ValidAndTheVendorsName) {
    EXPECT_TRUE(signed_by_vendor(FakeWinApi::vendor_signature()));
    // The right names do not make up for a failed check; in the next case a valid signature fails
    // because its name merely begins with the vendor's.
    EXPECT_FALSE(signed_by_vendor({false, 0x80096010u, "Microsoft Corporation", "Microsoft Corporation"}));
    EXPECT_FALSE(signed_by_vendor({true, 0, "Microsoft Corporation Ltd", "Someone Else"}));
    EXPECT_FALSE(signed_by_vendor({false, orvane::platform::UNSIGNED_STATUS, "", ""}));
}

namespace {

// A temporary folder in the sandbox that records whether it was removed.
class SandboxTemp final : public StepTempFolder {
public:
    // The folder borrows the sandbox and the flag, so both must outlive it. The class is final, so
    // calling the virtual path() in the constructor reaches this version.
    SandboxTemp(const WinSandbox& box, bool& removed) : box_(box), removed_(removed) { box_.mkdirs(path()); }
    ~SandboxTemp() override {
        // The files go before the flag is set. Since this runs in the destructor, the flag also
        // shows cleanup when the step leaves by an exception.
        fs::remove_all(box_.local(path()));
        removed_ = true;
    }
    std::string path() const override { return "C:\\Temp\\orvane-vcredist-1"; }

private:
    const WinSandbox& box_;
    bool& removed_;
};

struct VcredistRun {
    // The sandbox is declared first and so destroyed last, after the fakes that were handed a
    // reference to it.
    WinSandbox box;
    std::shared_ptr<FakeWinApi> api = std::make_shared<FakeWinApi>();
    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    FakeExec exec;
    std::vector<std::string> lines;
    bool temp_removed = false;
    // The folder must equal SandboxTemp::path(), or signatures and commands scripted for this path
    // would not match the step's file.
    const std::string downloaded = "C:\\Temp\\orvane-vcredist-1\\vc_redist.x64.exe";

    VcredistRun() {
        api->sandbox(box);
        http->serve(std::string(VCREDIST_URL), "the installer");
    }
    VcredistDeps deps() {
        // The step receives a factory, not a folder, so it decides when the folder is made and
        // owns it afterwards. The lambdas here and in runner() keep a pointer to this object,
        // which must not move while they are in use.
        return {api, http, [this] { return std::make_unique<SandboxTemp>(box, temp_removed); }};
    }
    Runner runner(bool dry_run) {
        return Runner(
            dry_run, [this](const std::string& s) { lines.push_back(s); }, exec.execute());
    }
    void installed() {
        api->set_value(RegistryRoot::local_machine, std::string(VCREDIST_KEY), "Installed", RegistryValue::dword(1));
    }
};

}  // namespace

TEST(StepVcredist, PresentRuntimeRunsNothingEvenWithALocalFile) {
    VcredistRun t;
    t.installed();
    Options o;
    // Naming a local installer does not force it to run: an installed runtime is checked first and
    // ends the step.
    o.vcredist = "D:\\vc_redist.x64.exe";
    Runner r = t.runner(false);
    step_vcredist(o, r, t.deps());
    EXPECT_EQ(t.lines, std::vector<std::string>{orvane::t("installer.windows.vcredist_present")});
    EXPECT_TRUE(t.exec.calls().empty());
    EXPECT_TRUE(t.http->requests().empty());
}

TEST(StepVcredist, DryRunReadsNoRegistryAndDownloadsNothing) {
    VcredistRun t;
    t.installed();  // not consulted
    Options o;
    Runner r = t.runner(true);
    step_vcredist(o, r, t.deps());
    EXPECT_EQ(t.lines, std::vector<std::string>{
                           "  > C:\\Temp\\orvane-vcredist-1\\vc_redist.x64.exe /install /quiet /norestart"});
    // The runtime is marked as installed, yet the command is still printed, because a dry run does
    // not ask the registry.
    EXPECT_TRUE(t.api->calls().empty());
    EXPECT_TRUE(t.http->requests().empty());
    EXPECT_TRUE(t.exec.calls().empty());
    // Even a dry run makes the temporary folder, since its path appears in the printed command,
    // and must clean it up.
    EXPECT_TRUE(t.temp_removed);

    o.vcredist = "D:\\My Files\\vc.exe";
    t.lines.clear();
    step_vcredist(o, r, t.deps());
    EXPECT_EQ(t.lines, std::vector<std::string>{"  > \"D:\\My Files\\vc.exe\" /install /quiet /norestart"});
}

TEST(StepVcredist, SignedDownloadRunsAndARestartCodeSucceeds) {
    // 1638 means another version of the product is already installed, and 3010 means success with
    // a restart pending. Both count as success, like 0.
    for (int code : {0, 1638, 3010}) {
        SCOPED_TRACE(code);
        VcredistRun t;
        t.api->signature(t.downloaded, FakeWinApi::vendor_signature());
        t.exec.on({t.downloaded, "/install", "/quiet", "/norestart"}).returns(code);
        Options o;
        Runner r = t.runner(false);
        step_vcredist(o, r, t.deps());
        EXPECT_EQ(t.http->requests(), std::vector<std::string>{std::string(VCREDIST_URL)}) << code;
        EXPECT_EQ(t.exec.lines(), std::vector<std::string>{t.downloaded + " /install /quiet /norestart"}) << code;
        EXPECT_TRUE(t.temp_removed) << code;
    }
}

TEST(StepVcredist, ABadSignatureIsNeverRun) {
    struct Row {
        const char* name;
        std::optional<orvane::platform::FileSignature> sig;
    } rows[] = {
        {"unsigned", std::nullopt},
        {"bad digest",
         orvane::platform::FileSignature{false, 0x80096010u, "Microsoft Corporation", "Microsoft Corporation"}},
        {"someone else", orvane::platform::FileSignature{true, 0, "Mallory", "Mallory Ltd"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VcredistRun t;
        // The unsigned row scripts nothing, so the fake has no signature for the downloaded file.
        if (row.sig) t.api->signature(t.downloaded, *row.sig);
        Options o;
        Runner r = t.runner(false);
        try {
            step_vcredist(o, r, t.deps());
            ADD_FAILURE() << row.name << ": no error";
        } catch (const orvane::InstallError& e) {
            // A refused signature is reported with the same text as a digest mismatch, naming the
            // download address.
            EXPECT_EQ(e.what(), orvane::t("installer.windows.checksum_mismatch", {{"url", VCREDIST_URL}})) << row.name;
        }
        EXPECT_TRUE(t.exec.calls().empty()) << row.name;
        EXPECT_TRUE(t.temp_removed) << row.name;
        // The rejected installer disappears with its folder, so it cannot be started by hand
        // later.
        EXPECT_FALSE(t.box.exists(t.downloaded)) << row.name;
    }
}

TEST(StepVcredist, ALocalFileRunsAsGivenAndAFailingCodeRaises) {
    VcredistRun t;
    // No signature is scripted for this file, yet it runs: the check applies to downloads, not to
    // a file the user names. 1603 is the installer's fatal error and is not among the accepted
    // codes.
    t.exec.on_prefix({"D:\\vc.exe"}).returns(1603, "", "fatal error during installation");
    Options o;
    o.vcredist = "D:\\vc.exe";
    Runner r = t.runner(false);
    EXPECT_THROW(step_vcredist(o, r, t.deps()), orvane::InstallError);
    EXPECT_TRUE(t.http->requests().empty());
    EXPECT_EQ(t.exec.lines(), std::vector<std::string>{"D:\\vc.exe /install /quiet /norestart"});
    EXPECT_TRUE(t.temp_removed);
}
