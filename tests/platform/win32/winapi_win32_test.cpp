// The real Win32 calls, run under Wine in the Windows build.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "orvane/platform/win_path.hpp"
#include "orvane/platform/winapi.hpp"

using namespace orvane::platform;

namespace {

// Raises a to z only, which is enough for the folder names compared below; bytes outside ASCII
// pass through unchanged.
std::string upper_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

TEST(Win32Api, SystemFolder) {
    const std::string dir = system_winapi()->system_folder();
    // The drive letter is cut off before comparing, so the test does not depend on Windows being
    // on C:.
    EXPECT_EQ(upper_ascii(dir).substr(1), ":\\WINDOWS\\SYSTEM32") << dir;
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(dir)));
}

TEST(Win32Api, KnownFolders) {
    auto api = system_winapi();
    auto data = api->known_folder(KnownFolder::program_data);
    ASSERT_TRUE(data);
    EXPECT_EQ(upper_ascii(*data).substr(1), ":\\PROGRAMDATA") << *data;
    auto files = api->known_folder(KnownFolder::program_files);
    ASSERT_TRUE(files);
    // The comparison covers the whole rest of the path, so "Program Files (x86)" would fail here.
    EXPECT_EQ(upper_ascii(*files).substr(1), ":\\PROGRAM FILES") << *files;
    auto system = api->known_folder(KnownFolder::system);
    ASSERT_TRUE(system);
    // The two calls may spell the same folder in different letter case, hence both sides are
    // raised first.
    EXPECT_EQ(upper_ascii(*system), upper_ascii(api->system_folder()));
    for (auto f : {KnownFolder::local_app_data, KnownFolder::roaming_app_data, KnownFolder::windows,
                   KnownFolder::start_menu_programs_common})
        EXPECT_TRUE(api->known_folder(f)) << static_cast<int>(f);
}

TEST(Win32Api, AdministratorTestAnswers) {
    // Wine runs every program with an administrator's token, and the answer says so; it agrees with the
    // token's own membership of the Administrators group.
    const bool admin = system_winapi()->is_user_an_admin();
    EXPECT_TRUE(admin);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // Builds the SID S-1-5-32-544: authority 5, then the built-in domain 32 and the Administrators
    // alias 544. The 2 says how many of the eight sub-authority arguments count; the zeros are
    // ignored.
    ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                           0, &admins));
    BOOL member = FALSE;
    // A null token means the one the calling thread runs under. The return value only says whether
    // the check worked, and the answer itself is in member. It is kept in a variable so that the
    // SID is freed before an assertion can leave the test.
    const BOOL checked = ::CheckTokenMembership(nullptr, admins, &member);
    ::FreeSid(admins);
    ASSERT_TRUE(checked);
    EXPECT_EQ(admin, member != FALSE);
}

TEST(Win32Api, OwnerSidOfAPath) {
    auto api = system_winapi();
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "orvane-owner-test.txt";
    {
        // CREATE_ALWAYS also replaces a file left by an earlier run. The share mode of 0 locks
        // others out, so the handle is closed before the owner is read and the file removed.
        HANDLE h =
            ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ::CloseHandle(h);
    }
    // u8string yields char8_t text in C++20, which does not convert to std::string, so the bytes
    // are copied over one by one.
    const std::u8string text = file.u8string();
    auto sid = api->owner_sid(std::string(text.begin(), text.end()));
    // Removed before the assertions, so a failed one leaves no file behind.
    std::filesystem::remove(file);
    ASSERT_TRUE(sid);
    EXPECT_EQ(sid->rfind("S-1-", 0), 0u) << *sid;
    EXPECT_EQ(api->owner_sid("C:\\no\\such\\folder\\here"), std::nullopt);
}

TEST(Win32Api, RegistryReadsOfPresentAndMissingValues) {
    auto api = system_winapi();
    const std::string key = "Software\\Microsoft\\Windows NT\\CurrentVersion";
    auto name = api->registry_value(RegistryRoot::local_machine, key, "ProductName");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->kind, RegistryValue::Kind::string);
    EXPECT_FALSE(name->text.empty());
    // A missing value in an existing key and a value in a missing key give the same nullopt.
    EXPECT_EQ(api->registry_value(RegistryRoot::local_machine, key, "OrvaneNoSuchValue"), std::nullopt);
    EXPECT_EQ(api->registry_value(RegistryRoot::local_machine, "Software\\OrvaneNoSuchKey", "x"), std::nullopt);

    // A value of each kind, written by the test under the current user and read back.
    HKEY k = nullptr;
    // The registry calls return their error code directly instead of setting the last error. An
    // existing key is opened rather than refused, so leftovers of an aborted run do no harm.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\OrvaneTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                nullptr),
              ERROR_SUCCESS);
    DWORD dw = 3010;
    ::RegSetValueExW(k, L"Code", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), sizeof dw);
    // REG_MULTI_SZ ends with an empty string, that is, two nulls in a row. The second comes from
    // the literal's own terminator: 9 characters, 18 bytes, all counted by sizeof.
    const wchar_t multi[] = L"one\0two\0";
    ::RegSetValueExW(k, L"List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi);
    // sizeof includes the terminating null, which the registry expects to be part of the stored
    // string's size.
    const wchar_t expand[] = L"%ProgramData%\\Orvane";
    ::RegSetValueExW(k, L"Folder", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expand), sizeof expand);
    HKEY sub = nullptr;
    ::RegCreateKeyExW(k, L"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
    ::RegCloseKey(sub);
    ::RegCloseKey(k);

    EXPECT_EQ(api->registry_value(RegistryRoot::current_user, "Software\\OrvaneTest", "Code"),
              RegistryValue::dword(3010));
    auto list = api->registry_value(RegistryRoot::current_user, "Software\\OrvaneTest", "List");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->texts, (std::vector<std::string>{"one", "two"}));
    auto folder = api->registry_value(RegistryRoot::current_user, "Software\\OrvaneTest", "Folder");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->kind, RegistryValue::Kind::expand_string);
    EXPECT_EQ(folder->text, "%ProgramData%\\Orvane");  // not expanded
    // Only the child key's name comes back; the three values set beside it are not subkeys.
    EXPECT_EQ(api->registry_subkeys(RegistryRoot::current_user, "Software\\OrvaneTest"),
              (std::vector<std::string>{"Child"}));
    // A missing key is nullopt, not an empty list.
    EXPECT_EQ(api->registry_subkeys(RegistryRoot::current_user, "Software\\OrvaneNoSuchKey"), std::nullopt);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\OrvaneTest");
}

TEST(Win32Api, PathNamesCompareAsWindowsUpperCasesThem) {
    // C3 A9 is é and C3 89 is É in UTF-8, so raising only ASCII letters would not make these names
    // equal.
    EXPECT_TRUE(win_names_equal("c:\\program files\\\xC3\xA9t\xC3\xA9", "C:\\PROGRAM FILES\\\xC3\x89T\xC3\x89"));
    // The argument is the outer folder; its spelling may differ in case from the path tested.
    EXPECT_TRUE(WinPath("C:\\PROGRAMDATA\\Orvane\\logs").same_or_inside(WinPath("c:\\ProgramData\\orvane")));
    EXPECT_FALSE(win_names_equal("Orvane", "Orvane2"));
    EXPECT_EQ(win_upper("\xFF"), "\xFF");  // not UTF-8: as it stands
}
