// Owners, signatures and protected folders over the real Win32 calls, run under Wine.
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <system_error>

#include "orvane/platform/winapi.hpp"

namespace fs = std::filesystem;
using namespace orvane::platform;

namespace {

// Tries the owner, signature, protected-folder and path calls of system_winapi() on real files.
// The wrapper takes UTF-8 text, which text_of makes from a path, while dacl_of and token_user_sid
// ask Win32 directly, so the protected-folder test has something independent to judge by. That
// test gathers the access list and owner first, removes the folder, and only then compares, so a
// skip leaves no folder behind.
std::string text_of(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

fs::path test_program() {
    wchar_t buf[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return fs::path(std::wstring(buf, n));
}

// The folder's access list in SDDL form.
std::string dacl_of(const fs::path& p) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The list points into the descriptor, so only the descriptor is freed. A failure gives an
    // empty string, in which the searches for granted entries find nothing.
    if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                &sd) != ERROR_SUCCESS)
        return {};
    LPWSTR text = nullptr;
    std::string out;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                               nullptr)) {
        const std::wstring w(text);
        // Narrowing character by character loses nothing here, since the SDDL codes and SIDs are
        // ASCII.
        out.assign(w.begin(), w.end());
        ::LocalFree(text);
    }
    ::LocalFree(sd);
    return out;
}

// The SID of the account the test runs as.
std::string token_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The first call had no buffer and served only to learn the size. The SID lies in this same
    // buffer behind the TOKEN_USER, so the buffer must live until the SID has been turned into
    // text.
    std::string buf(size, '\0');
    const BOOL ok = ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    ::CloseHandle(token);
    LPWSTR text = nullptr;
    if (!ok || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return {};
    const std::wstring w(text);
    ::LocalFree(text);
    return std::string(w.begin(), w.end());
}

}  // namespace

TEST(Win32Files, OwnerSidOrThrowNamesTheFailingCall) {
    auto api = system_winapi();
    // Searching backwards from position 0 can match only at the start, so this means "begins with
    // S-1-".
    EXPECT_EQ(api->owner_sid_or_throw(text_of(test_program())).rfind("S-1-", 0), 0u);
    try {
        api->owner_sid_or_throw("C:\\no\\such\\folder\\here");
        FAIL() << "no error for a missing path";
    } catch (const std::system_error& e) {
        EXPECT_NE(e.code().value(), 0);
        EXPECT_EQ(std::string(e.what()).rfind("GetNamedSecurityInfoW failed", 0), 0u) << e.what();
    }
}

TEST(Win32Files, AnUnsignedProgramIsNotValid) {
    const FileSignature sig = system_winapi()->file_signature(text_of(test_program()));
    EXPECT_FALSE(sig.valid);
    EXPECT_NE(sig.status, 0u);
    EXPECT_TRUE(sig.signer.empty());
    const FileSignature missing = system_winapi()->file_signature("C:\\no\\such\\file.exe");
    EXPECT_FALSE(missing.valid);
}

TEST(Win32Files, ProtectedFolderGrantsAdministratorsAndSystemOnly) {
    auto api = system_winapi();
    const fs::path dir = fs::temp_directory_path() / "orvane-protected-test";
    // A folder left by an earlier run would make the first creation fail as already existing.
    fs::remove_all(dir);
    api->create_protected_folder(text_of(dir));
    ASSERT_TRUE(fs::is_directory(dir));
    const std::string dacl = dacl_of(dir);
    const std::string owner = api->owner_sid_or_throw(text_of(dir));
    try {
        // A folder already there has an owner and access list of its own, so the call must fail
        // rather than report it as protected.
        api->create_protected_folder(text_of(dir));
        ADD_FAILURE() << "an existing folder was accepted";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ERROR_ALREADY_EXISTS);
    }
    fs::remove_all(dir);
    EXPECT_THROW(api->create_protected_folder("C:\\no\\such\\parent\\x"), std::system_error);
    EXPECT_NE(dacl.find(";;;SY)"), std::string::npos) << dacl;
    // "D:P" opens a list that is protected, that is, takes no entries from the parent folder. It
    // serves as the sign that the system kept the descriptor; a list beginning "D:AI" would count
    // as not kept.
    const bool kept = dacl.rfind("D:P", 0) == 0;
    // The owner given at creation where the descriptor is kept; where it is not (Wine), the account that
    // made the folder, and never anyone else.
    EXPECT_EQ(owner, kept ? std::string("S-1-5-32-544") : token_user_sid()) << dacl;
    // The skip returns from the test, so the checks below run only where the descriptor was kept.
    if (!kept)
        GTEST_SKIP() << "Wine does not keep the owner and protected list given to CreateDirectoryW (got owner " << owner
                     << ", " << dacl << ")";
    EXPECT_NE(dacl.find(";;;BA)"), std::string::npos) << dacl;
    // An entry ends with its account: BA is the administrators, WD everyone, BU the built-in users
    // and AU authenticated users. The last three must not appear at all.
    EXPECT_EQ(dacl.find(";;;WD)"), std::string::npos) << dacl;
    EXPECT_EQ(dacl.find(";;;BU)"), std::string::npos) << dacl;
    EXPECT_EQ(dacl.find(";;;AU)"), std::string::npos) << dacl;
}

TEST(Win32Files, LocalPathIsThePathItself) {
    EXPECT_EQ(system_winapi()->local_path("C:\\ProgramData\\Orvane"), fs::path(L"C:\\ProgramData\\Orvane"));
}
